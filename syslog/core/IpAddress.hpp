#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include "syslog/core/AddressKey.hpp"

namespace syslog {

// Reads address text as IPv6 first, then as IPv4. When neither fits, `error` holds the IPv4 attempt's
// error. A zone index is accepted.
boost::asio::ip::address parseIpAddress(const std::string& text, boost::system::error_code& error);

// The key of an address text in a hosts or fingerprints file, or nothing when the text is no IP
// address. Both IPv6 forms that carry an IPv4 address name that IPv4 client: the mapped ::ffff:a.b.c.d
// and the IPv4-compatible ::a.b.c.d from ::1.0.0.0 up (below it lie ::1 and ::, which stay IPv6).
std::optional<AddressKey> parseAddressKey(std::string_view text);

// The one form in which a peer's address is known: an IPv4-mapped IPv6 address (::ffff:a.b.c.d), as a
// dual-stack socket or a balancer gives an IPv4 client, is that IPv4 address; any other address is
// itself. Applied where a peer's address comes in (accept, receive, PROXY header), so that labels and
// log lines show the client as it is, not as the socket saw it.
boost::asio::ip::address canonicalAddress(const boost::asio::ip::address& address) noexcept;

template <typename Endpoint> Endpoint canonicalEndpoint(const Endpoint& endpoint) {
    return Endpoint(canonicalAddress(endpoint.address()), endpoint.port());
}

} // namespace syslog
