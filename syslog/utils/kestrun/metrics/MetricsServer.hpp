#pragma once

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "syslog/core/AcceptShortage.hpp"
#include "syslog/utils/kestrun/metrics/MetricsConnection.hpp"

namespace kestrun {

// The HTTP server of the metrics: one listening socket and its connections, on an event loop and a
// thread of its own, so that a scrape never runs on a thread that receives messages, and a slow or
// hostile client delays nothing but other scrapes. At most limits.maxConnections connections are open
// at once; one more is closed as soon as it is accepted.
class MetricsServer {
public:
    // Binds and listens on `endpoint` (port 0: one the system picks; the IPv6 address "::" takes IPv4
    // connections too), then starts the thread. Throws
    // boost::system::system_error naming the operation that failed ("bind: Address already in use").
    MetricsServer(const boost::asio::ip::tcp::endpoint& endpoint, MetricsScrape scrape, MetricsLimits limits = {});
    // Stops the loop, joins the thread and closes every connection, whatever it was doing.
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    boost::asio::ip::tcp::endpoint localEndpoint() const { return local; }

private:
    void run(); // the thread's loop
    void startAccept();
    void onAccept(const boost::system::error_code& error, boost::asio::ip::tcp::socket socket);

    // Declared before the loop, so that it outlives the connections that the loop's handlers still hold
    // when the loop is destroyed.
    MetricsConnection::Shared shared;
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer retryTimer; // an accept that failed (no descriptor left) is tried again later
    syslog::AcceptShortage shortage;      // what is said of a want of descriptors; the loop's thread only
    boost::asio::ip::tcp::endpoint local;
    std::thread thread; // runs `io`
};

} // namespace kestrun
