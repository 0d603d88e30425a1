#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "syslog/core/AddressKey.hpp"
#include "syslog/core/WallClock.hpp"

namespace syslog {

// One address that the access rules refused: how often, and when last.
struct RefusedPeer {
    AddressKey address;
    std::uint64_t refusals = 0;
    TimePoint last{};
};

// The addresses an interface's access rules refused, for the live view and the reception report: the
// rules refuse before any peer record is made, so these have no record of their own. Bounded: once
// full, a new address takes the place of the one refused least recently. Guarded by the lock under
// which the interface counts its denials.
class RefusedPeers {
public:
    static constexpr std::size_t capacity = 64;

    void add(const AddressKey& address, TimePoint now);
    const std::vector<RefusedPeer>& entries() const { return peers; } // in no particular order

private:
    std::vector<RefusedPeer> peers; // at most `capacity`
};

} // namespace syslog
