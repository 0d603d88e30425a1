#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "syslog/core/AddressKey.hpp"
#include "syslog/core/HistoryRecord.hpp"

namespace kestrun {

// One peer of an interface as the report and the metrics show it: every record of its address added up
// (a stream interface keeps one record per connection).
struct PeerTotal {
    syslog::AddressKey address;
    std::uint64_t messages = 0;
    std::uint64_t octets = 0;
    std::uint32_t peakPerSecond = 0; // the largest count of one second, the current second included
};

// The `limit` peers of `records` with the most messages, most first; of peers with as many, the lower
// address comes first, so that the order does not depend on the order of the records.
std::vector<PeerTotal> busiestPeers(const std::vector<syslog::HistoryRecord>& records, std::size_t limit);

} // namespace kestrun
