#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <utility>

#include "syslog/core/AddrPort.hpp"
#include "syslog/core/WallClock.hpp"

namespace syslog {

// Called for every accepted message of every interface. The label, the peer and the message are
// valid only during the call; a handler that keeps anything copies it. It runs while the delivering
// interface holds a mutex of its own, so it must not call back into that interface.
//
// `truncated` says that the message is only the start of a longer one: the first maxMessageSize octets
// of an oversized stream frame or datagram, or a frame that the end of its stream cut short. A handler
// that has no use for it may take the first four arguments alone.
class MessageHandler {
public:
    using Function = std::function<void(TimePoint time, std::string_view label, const AddrPort& peer,
                                        std::string_view message, bool truncated)>;

    MessageHandler() = default;

    template <typename Callable>
    requires(!std::same_as<Callable, MessageHandler>) &&
        std::invocable<Callable&, TimePoint, std::string_view, const AddrPort&, std::string_view, bool> MessageHandler(
            Callable callable)
        : function(std::move(callable)) {}

    template <typename Callable>
    requires std::invocable<Callable&, TimePoint, std::string_view, const AddrPort&, std::string_view> &&
        (!std::invocable<Callable&, TimePoint, std::string_view, const AddrPort&, std::string_view, bool>)
            MessageHandler(Callable callable)
        : function([callable = std::move(callable)](TimePoint time, std::string_view label, const AddrPort& peer,
                                                    std::string_view message,
                                                    bool) mutable { callable(time, label, peer, message); }) {}

    void operator()(TimePoint time, std::string_view label, const AddrPort& peer, std::string_view message,
                    bool truncated = false) const {
        function(time, label, peer, message, truncated);
    }

    explicit operator bool() const { return static_cast<bool>(function); }

private:
    Function function;
};

// One message of a stream read: a view into the session's read buffer, and whether it was cut.
struct StreamMessage {
    std::string_view text;
    bool truncated = false;
};

// A stream session's delivery to its interface of the messages that one read brought, in order. They
// share their peer and their reception time; the views are valid only during the call.
using SessionHandler =
    std::function<void(TimePoint time, const AddrPort& peer, std::span<const StreamMessage> messages)>;

// A stream session's report of a message (its octet count) that its traffic limit refused.
using DiscardHandler = std::function<void(std::uint64_t octets)>;

// What a stream session tells its interface for the counts of the reception report.
enum class SessionEvent {
    IdleTimeout,
    Truncation, // a message cut to the maximum message size, delivered or refused
    HandshakeWithoutCertificate,
    HandshakeCertificateRefused,
    HandshakeFailedOtherwise,
};
using SessionEventHandler = std::function<void(SessionEvent event)>;

} // namespace syslog
