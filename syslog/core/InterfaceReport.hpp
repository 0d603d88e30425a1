#pragma once

#include <vector>

#include "syslog/core/AddressTotals.hpp"
#include "syslog/core/HistoryRecord.hpp"
#include "syslog/core/InterfaceStatus.hpp"
#include "syslog/core/RefusedPeers.hpp"
#include "syslog/core/WallClock.hpp"

namespace syslog {

// What the reception report shows of one interface: a copy of its counters, the records of its peers
// (stream interfaces: one per connection, departed and connected), the running totals of the addresses
// it accepted messages from, the addresses refused by the access rules, and when the copy was taken.
struct InterfaceReport {
    bool available = true; // false: the figures could not be had in time, and only `status.label` is set
    InterfaceStatus status;
    std::vector<HistoryRecord> peers;
    std::vector<AddressTotal> totals; // per address, most recent first (bounded, see AddressTotals)
    std::vector<RefusedPeer> refused; // the addresses the access rules refused (bounded, see RefusedPeers)
    TimePoint taken{};
};

} // namespace syslog
