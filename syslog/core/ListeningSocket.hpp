#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/system_error.hpp>

namespace syslog {

// How every interface opens the socket it listens on: a UDP socket or a TCP (and TLS) acceptor.

// Opens `socket` for `endpoint` and binds it; throws boost::system::system_error naming the step
// ("open", "set_option", "bind"). An IPv6 socket takes IPv6 peers only, whatever the system's default,
// so that :: and 0.0.0.0 with one port are two interfaces side by side. A stream listener reuses its
// address, so that a restarted receiver binds while the connections of its predecessor linger in
// TIME_WAIT (Linux still refuses a second listener on the same address and port); a datagram socket
// binds without it, which is exclusive.
template <typename Socket> void openAndBind(Socket& socket, const typename Socket::endpoint_type& endpoint) {
    const auto check = [](const boost::system::error_code& error, const char* step) {
        if (error) throw boost::system::system_error(error, step);
    };
    boost::system::error_code error;
    socket.open(endpoint.protocol(), error);
    check(error, "open");
    if constexpr (std::is_same_v<Socket, boost::asio::ip::tcp::acceptor>) {
        socket.set_option(boost::asio::socket_base::reuse_address(true), error);
        check(error, "set_option");
    }
    if (endpoint.address().is_v6()) {
        socket.set_option(boost::asio::ip::v6_only(true), error);
        check(error, "set_option");
    }
    socket.bind(endpoint, error);
    check(error, "bind");
}

enum class ListenerKind { Datagram, Stream };

// Asks for a receive buffer of `requested` octets on `socket` (a stream listener's accepted sockets
// inherit it) and logs the outcome under `label`: the failure, the size granted, or the smaller size
// the system's limit kept. Each kind of interface has its own wording of these lines.
void applyReceiveBufferSize(int socket, std::uint32_t requested, std::string_view label, ListenerKind kind);

} // namespace syslog
