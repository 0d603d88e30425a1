#pragma once

#include <cstdint>

#include "syslog/core/AclRule.hpp"
#include "syslog/core/AddrPort.hpp"
#include "syslog/core/WallClock.hpp"

namespace syslog {

// The traffic record of one peer: when it came and went, what it delivered, and the state of its
// per-second limiter. Trivially copyable and created all zero.
struct HistoryRecord {
    TimePoint started{};       // UDP: the datagram that made the record; stream: connection established
    TimePoint firstAccepted{}; // first message that admit() let pass
    TimePoint lastAccepted{};  // last message that admit() let pass
    TimePoint ended{};         // stream: session ended; UDP: stays 0
    std::uint64_t octetsAccepted = 0;
    std::uint64_t octetsRefused = 0;
    std::uint64_t messagesAccepted = 0;
    std::uint64_t messagesRefused = 0;
    std::uint32_t octetsThisSecond = 0;
    std::uint32_t messagesThisSecond = 0;
    std::uint32_t peakOctetsPerSecond = 0;   // largest octetsThisSecond of a finished second
    std::uint32_t peakMessagesPerSecond = 0; // largest messagesThisSecond of a finished second
    std::uint32_t octetsLastSecond = 0;      // of the last finished second that had traffic
    std::uint32_t messagesLastSecond = 0;
    TrafficLimit limit;
    AddrPort peer;
    std::int32_t state = 0; // UDP: 1 once made; stream: the session state
};

// The limiter: lets a message of `length` octets pass within the record's limit for the calendar
// second of `now`, and counts it either way.
bool admit(HistoryRecord& record, TimePoint now, std::uint32_t length);

} // namespace syslog
