#pragma once

#include <cstdint>
#include <string_view>

namespace syslog {

// What kind of interface a message came in on, set where the interface is made. Readers of a message
// or a report take it from here rather than from the label's text.
enum class InterfaceKind : std::uint8_t { Udp, Tcp, Tls };

// "UDP", "TCP" or "TLS": the head of every label of that kind (UDP/0.0.0.0:514) and the kind's name in
// the log lines.
constexpr std::string_view kindName(InterfaceKind kind) {
    switch (kind) {
    case InterfaceKind::Udp:
        return "UDP";
    case InterfaceKind::Tcp:
        return "TCP";
    case InterfaceKind::Tls:
        return "TLS";
    }
    return {};
}

// "udp", "tcp" or "tls": the kind as the JSON lines, the metrics and the paths of --output write it.
constexpr std::string_view protoName(InterfaceKind kind) {
    switch (kind) {
    case InterfaceKind::Udp:
        return "udp";
    case InterfaceKind::Tcp:
        return "tcp";
    case InterfaceKind::Tls:
        return "tls";
    }
    return {};
}

} // namespace syslog
