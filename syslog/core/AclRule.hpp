#pragma once

#include <cstdint>

#include "syslog/core/AddressKey.hpp"

namespace syslog {

// Messages and octets a peer may deliver within one calendar second; 0 means no limit.
struct TrafficLimit {
    std::uint32_t messagesPerSecond = 0;
    std::uint32_t octetsPerSecond = 0;

    friend bool operator==(const TrafficLimit&, const TrafficLimit&) = default;
};

// One access-control rule: an inclusive range of address keys that is allowed (with a limit) or denied.
struct AclRule {
    AddressKey low;
    AddressKey high;
    TrafficLimit limit; // ignored in a deny rule
    bool allow = false;

    friend bool operator==(const AclRule&, const AclRule&) = default;
};

} // namespace syslog
