#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <utility>

#include "syslog/core/AddrPort.hpp"
#include "syslog/core/InterfaceId.hpp"
#include "syslog/core/InterfaceKind.hpp"
#include "syslog/core/WallClock.hpp"

namespace syslog {

// The interface a message came in on: its kind, its label (UDP/0.0.0.0:514), which is valid only
// during the call that passes it, and its id, by which counts kept per interface are joined to its figures.
struct InterfaceSource {
    InterfaceKind kind;
    std::string_view label;
    InterfaceId id = InterfaceId::None;
};

// One message of a stream read: a view into the session's read buffer, and whether it was cut.
struct StreamMessage {
    std::string_view text;
    bool truncated = false;
};

// Called for every accepted message of every interface. The label, the peer and the message are
// valid only during the call; a handler that keeps anything copies it. It runs while the delivering
// interface holds a mutex of its own, so it must not call back into that interface.
//
// `truncated` says that the message is only the start of a longer one: the first maxMessageSize octets
// of an oversized stream frame or datagram, or a frame that the end of its stream cut short.
//
// A handler takes the source whole (kind and label) or, when it has no use for the kind, the label
// alone in its place; one that has no use for `truncated` may leave it out. A generic parameter in
// the second place is given the source.
//
// A stream interface hands over the messages of one read together, in order, with their peer and time.
// A handler that also takes that form (ReadCallable) is called once for the read, so that it can do
// once what it would otherwise do per message; any other is called for each message in turn.
template <typename Callable>
concept MessageCallable =
    std::invocable<Callable&, TimePoint, const InterfaceSource&, const AddrPort&, std::string_view, bool> ||
    std::invocable<Callable&, TimePoint, const InterfaceSource&, const AddrPort&, std::string_view> ||
    std::invocable<Callable&, TimePoint, std::string_view, const AddrPort&, std::string_view, bool> ||
    std::invocable<Callable&, TimePoint, std::string_view, const AddrPort&, std::string_view>;

template <typename Callable>
concept ReadCallable =
    std::invocable<Callable&, TimePoint, const InterfaceSource&, const AddrPort&, std::span<const StreamMessage>>;

class MessageHandler {
public:
    using Function = std::function<void(TimePoint time, const InterfaceSource& source, const AddrPort& peer,
                                        std::string_view message, bool truncated)>;
    using ReadFunction = std::function<void(TimePoint time, const InterfaceSource& source, const AddrPort& peer,
                                            std::span<const StreamMessage> messages)>;

    MessageHandler() = default;

    template <typename Callable>
    requires(!std::same_as<Callable, MessageHandler>) && MessageCallable<Callable> MessageHandler(Callable callable)
        : readFunction(readForm(callable))
    , function(fullForm(std::move(callable))) {}

    void operator()(TimePoint time, const InterfaceSource& source, const AddrPort& peer, std::string_view message,
                    bool truncated = false) const {
        function(time, source, peer, message, truncated);
    }

    // The messages of one stream read, in order.
    void operator()(TimePoint time, const InterfaceSource& source, const AddrPort& peer,
                    std::span<const StreamMessage> messages) const {
        if (readFunction) {
            readFunction(time, source, peer, messages);
            return;
        }
        for (const auto& message : messages)
            function(time, source, peer, message.text, message.truncated);
    }

    explicit operator bool() const { return static_cast<bool>(function); }

private:
    // The callable is copied into both forms: one that takes both keeps its state behind what it refers
    // to, so that the two copies share it.
    template <typename Callable> static ReadFunction readForm(const Callable& callable) {
        if constexpr (ReadCallable<Callable>)
            return callable;
        else
            return {};
    }

    template <typename Callable> static Function fullForm(Callable callable) {
        if constexpr (std::invocable<Callable&, TimePoint, const InterfaceSource&, const AddrPort&, std::string_view,
                                     bool>) {
            return callable;
        } else {
            return [callable = std::move(callable)](TimePoint time, const InterfaceSource& source, const AddrPort& peer,
                                                    std::string_view message, bool truncated) mutable {
                if constexpr (std::invocable<Callable&, TimePoint, const InterfaceSource&, const AddrPort&,
                                             std::string_view>)
                    callable(time, source, peer, message);
                else if constexpr (std::invocable<Callable&, TimePoint, std::string_view, const AddrPort&,
                                                  std::string_view, bool>)
                    callable(time, source.label, peer, message, truncated);
                else
                    callable(time, source.label, peer, message);
            };
        }
    }

    ReadFunction readFunction; // empty for a callable that takes one message at a time
    Function function;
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
