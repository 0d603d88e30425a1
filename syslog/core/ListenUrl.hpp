#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace syslog {

enum class ListenProtocol { Udp, Tcp, Tls };

// Where one interface listens, as udp://ADDR:PORT, tcp://ADDR:PORT or tls://ADDR:PORT says it; a
// stream listener behind a load balancer takes "?proxy" after the port.
struct ListenUrl {
    ListenProtocol protocol = ListenProtocol::Udp;
    std::string address; // IPv4 or IPv6 in its standard text form, without brackets
    std::uint16_t port = 0;
    bool proxy = false; // every connection starts with a PROXY protocol header

    // The URL in standard form ("tcp://[::1]:601", "tls://0.0.0.0:6514?proxy"), the same for every text
    // of one listener.
    std::string text() const;

    friend bool operator==(const ListenUrl&, const ListenUrl&) = default;
};

// Reads a listener URL: the scheme in any case, an IPv4 address or an IPv6 address in brackets
// (without a zone index), a port of 1 to 65535 in decimal digits, and for tcp and tls an optional
// "?proxy". Throws std::invalid_argument,
// whose text says what is wrong.
ListenUrl parseListenUrl(std::string_view text);

} // namespace syslog
