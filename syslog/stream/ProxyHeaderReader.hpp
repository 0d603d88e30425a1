#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "syslog/core/LogThrottle.hpp"
#include "syslog/stream/ProxyHeader.hpp"

namespace syslog {

// Waits for the PROXY protocol header of one connection from a load balancer, before the connection
// becomes a client of its interface: it reads the header and nothing behind it, so that the client's
// own octets (syslog frames, or a TLS handshake) are still in the socket for the session that follows.
//
// The octets are first looked at without taking them from the socket. While they can still become a
// header, all of them are header and are taken; once the header is whole, exactly its octets are
// taken. A header that cannot be, a connection that ends first, or one that sends none within the
// timeout is refused with a warning that says why.
//
// A header in which the balancer speaks for itself (LOCAL, UNKNOWN, or its own address) is what its
// health checks send: such a connection becomes a client only once it sends more or the timeout
// passes. One that ends first was a check, and is closed without a line.
//
// Made shared: its pending waits hold it, so that it outlives a completion that drops the interface's
// reference. Every step runs on its strand.
class ProxyHeaderReader : public std::enable_shared_from_this<ProxyHeaderReader> {
public:
    enum class Arrival {
        Client,      // the header has been taken: connection() is the client's, named by client()
        Refused,     // no valid header: the connection has been closed, a line says why
        Cancelled,   // cancel(): the connection has been closed without a line
        HealthCheck, // the balancer ended its own connection after the header: closed without a line
    };
    // Runs once, on the strand, without any lock of the reader's.
    using Completion = std::function<void(ProxyHeaderReader& reader, Arrival arrival)>;

    // `label` names the interface in the lines; `logThrottle` (the interface's, which outlives the
    // reader's completion) limits them and may be null.
    ProxyHeaderReader(boost::asio::io_context& io, boost::asio::ip::tcp::socket socket,
                      const boost::asio::ip::tcp::endpoint& balancer, std::chrono::milliseconds timeout,
                      std::string label, LogThrottle* logThrottle, Completion done);

    void start();  // arms the timeout and waits for the first octets
    void cancel(); // ends the wait and closes the connection; nothing if it has ended. Any thread.

    // For the completion of a Client arrival: the connection, to be taken; the client's endpoint (the
    // balancer's own when it speaks for itself); whether the header named a client.
    boost::asio::ip::tcp::socket& connection() { return socket; }
    const boost::asio::ip::tcp::endpoint& client() const { return clientEndpoint; }
    const boost::asio::ip::tcp::endpoint& balancer() const { return balancerEndpoint; }
    bool named() const { return clientNamed; }
    // When the connection was accepted: the reader is made at once for it. Any thread.
    std::chrono::steady_clock::time_point acceptedAt() const { return accepted; }

private:
    void startWait();
    void onReadable(const boost::system::error_code& error);
    void onTimer(const boost::system::error_code& error);
    // Looks at what has arrived; false once the reader has finished.
    bool look();
    // The same once the balancer has spoken for itself: a check ends, a connection of its own sends.
    bool lookBehindOwnHeader();
    // Takes `octets` octets, all of them known to be there, behind the `taken` ones.
    bool take(std::size_t octets);
    void refuse();
    void finish(Arrival arrival);
    bool mayLog() { return logThrottle == nullptr || logThrottle->admit(); }

    const std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    boost::asio::ip::tcp::socket socket;
    boost::asio::ip::tcp::endpoint balancerEndpoint;
    boost::asio::ip::tcp::endpoint clientEndpoint; // set with a Client arrival
    bool clientNamed = false;
    bool ownHeaderTaken = false; // the balancer has spoken for itself: a health check, or its own connection
    std::chrono::milliseconds timeout;
    boost::asio::deadline_timer timer;
    std::string label;
    LogThrottle* logThrottle;
    Completion done;
    bool finished = false;                       // the completion has run, or is running
    std::array<char, maxProxyHeaderSize> octets; // what has arrived: [0, taken) has been taken
    std::size_t taken = 0;
};

} // namespace syslog
