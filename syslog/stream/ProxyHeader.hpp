#pragma once

#include <cstddef>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace syslog {

// What the first octets of a connection from a load balancer say about the client behind it. A
// balancer that speaks the PROXY protocol sends one header ahead of its client's own octets, either
// as a line of text (version 1: "PROXY TCP4 198.51.100.7 192.0.2.1 40112 514\r\n", at most 107
// octets) or in binary (version 2: a 12-octet signature, version and command, family and transport,
// a 16-bit length, the addresses and ports, then type-length-value records, which are skipped).
struct ProxyHeader {
    enum class Outcome {
        NeedMore,  // what has arrived can still become a header: read more and ask again
        Header,    // a whole header of `length` octets
        NotHeader, // what has arrived can never become a header: `reason` says why
    };
    Outcome outcome = Outcome::NeedMore;
    std::size_t length = 0; // Header: the octets the header takes; the client's own start behind them
    // Header: the balancer speaks for itself (version 1 UNKNOWN, version 2 LOCAL, or version 2 PROXY
    // with no address family), as its health checks do: the connection's own address stands.
    bool ownAddress = false;
    boost::asio::ip::tcp::endpoint source; // Header, unless `ownAddress`: the client's address and port
    std::string_view reason;               // NotHeader: a static text, "the signature ..."
};

// The largest header read: version 2's 16 octets and a body of up to 4 KiB. A balancer that sends more
// type-length-value records than that is refused rather than buffered.
constexpr std::size_t maxProxyHeaderBody = 4096;
constexpr std::size_t maxProxyHeaderSize = 16 + maxProxyHeaderBody;

// Reads the header at the start of `octets`, the first octets the connection has brought so far. The
// outcome never depends on how those octets were cut into reads: NeedMore is returned only while every
// octet seen so far can still belong to a valid header, so a caller may consume them all; anything
// that cannot become a header is refused as soon as its first wrong octet arrives. NeedMore is never
// returned for `maxProxyHeaderSize` octets or more. Never throws, never reads past the end, allocates
// nothing.
ProxyHeader parseProxyHeader(std::string_view octets) noexcept;

} // namespace syslog
