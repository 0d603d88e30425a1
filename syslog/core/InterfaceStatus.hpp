#pragma once

#include <cstdint>
#include <string>

#include "syslog/core/WallClock.hpp"

namespace syslog {

// The counters and run state of one interface; also the record of a failed creation.
struct InterfaceStatus {
    std::uint64_t messagesAccepted = 0;
    std::uint64_t octetsAccepted = 0;
    std::uint64_t messagesDenied = 0; // refused by the access rules
    std::uint64_t octetsDenied = 0;
    std::uint64_t messagesDropped = 0; // refused by the traffic limit
    std::uint64_t octetsDropped = 0;
    TimePoint lastMessageTime{};
    std::uint16_t maxMessageSize = 0;
    std::uint16_t maxClients = 0; // streams only
    std::int32_t state = 0;       // see the interface's own State
    std::string label;
    std::string lastErrorText;
};

} // namespace syslog
