#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "syslog/core/AddressKey.hpp"

namespace syslog {

// The identity of a peer: its address key and port (host byte order).
struct AddrPort {
    AddressKey address;
    std::uint16_t port = 0;

    friend auto operator<=>(const AddrPort&, const AddrPort&) = default;
    friend bool operator==(const AddrPort&, const AddrPort&) = default;

    // Dotted decimal for an IPv4 key, the IPv6 text of the 16 octets for every other key; empty if the
    // conversion fails.
    std::string addressText() const;
    // The same text appended to `out`, without allocating once `out` has room.
    void appendAddressText(std::string& out) const;
};

} // namespace syslog
