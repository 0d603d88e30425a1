/*
 * Asks for a receive buffer size on a socket and logs the outcome. The wording and level depend on
 * whether the socket belongs to a datagram interface or a stream client.
 */
#include "syslog/core/ListeningSocket.hpp"

#include <spdlog/spdlog.h>

#include "syslog/core/ReceiveBufferSize.hpp"

namespace syslog {

void applyReceiveBufferSize(int socket, std::uint32_t requested, std::string_view label, ListenerKind kind) {
    const auto outcome = setReceiveBufferSize(socket, requested);
    const bool datagram = kind == ListenerKind::Datagram;
    // A failure is logged at error level with the system's error number and text. The function
    // returns normally in that case.
    if (outcome.error) {
        if (datagram)
            spdlog::error(
                "[Receiver] (Interface {}) Failed to change socket buffer size to {}. Error ({}) has occured: {}",
                label, requested, outcome.error.value(), outcome.error.message());
        else
            spdlog::error("[Receiver] (Client {}) Failed to change socket buffer size to {}. Error ({}): {}", label,
                          requested, outcome.error.value(), outcome.error.message());
    } else if (outcome.effective >= requested) {
        // A granted size at or above the request counts as success. A datagram interface logs it
        // at debug and a stream client at trace.
        if (datagram)
            spdlog::debug("[Receiver] (Interface {}) Socket buffer size has been changed to {}.", label, requested);
        else
            spdlog::trace("[Receiver] (Client {}) Socket buffer size has been changed to {}.", label, requested);
    } else {
        // The request went through but was capped; saying it changed would hide the smaller buffer.
        spdlog::warn("[Receiver] ({} {}) Socket buffer size is {} instead of {}: the system limit "
                     "net.core.rmem_max applies.",
                     datagram ? "Interface" : "Client", label, outcome.effective, requested);
    }
}

} // namespace syslog
