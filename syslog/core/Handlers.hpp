#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "syslog/core/AddrPort.hpp"
#include "syslog/core/WallClock.hpp"

namespace syslog {

// Called for every accepted message of every interface. The label, the peer and the message are
// valid only during the call; a handler that keeps anything copies it. It runs while the delivering
// interface holds a mutex of its own, so it must not call back into that interface.
using MessageHandler =
    std::function<void(TimePoint time, std::string_view label, const AddrPort& peer, std::string_view message)>;

// A stream session's delivery to its interface of the messages that one read brought, in order. They
// share their peer and their reception time; the views are valid only during the call.
using SessionHandler =
    std::function<void(TimePoint time, const AddrPort& peer, std::span<const std::string_view> messages)>;

// A stream session's report of a message (its octet count) that its traffic limit refused.
using DiscardHandler = std::function<void(std::uint64_t octets)>;

// What a stream session tells its interface for the counts of the reception report.
enum class SessionEvent {
    IdleTimeout,
    Truncation,
    HandshakeWithoutCertificate,
    HandshakeCertificateRefused,
    HandshakeFailedOtherwise,
};
using SessionEventHandler = std::function<void(SessionEvent event)>;

} // namespace syslog
