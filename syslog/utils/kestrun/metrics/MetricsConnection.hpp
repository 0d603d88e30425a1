#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace kestrun {

// The bounds every connection of the metrics server keeps to.
struct MetricsLimits {
    std::size_t maxConnections = 8;
    std::size_t maxHeaderOctets = 8 * 1024;        // request line and header fields; a body is never accepted
    std::chrono::milliseconds idleTimeout{10'000}; // for a request to arrive, and for a response to be taken
};

// Makes the exposition text of one scrape. Runs on the server's thread.
using MetricsScrape = std::function<std::string()>;

// One HTTP/1.1 connection to the metrics server, from accept to close, all of it on the server's
// thread: reads a request, answers it, and reads the next while the client keeps the connection alive.
// GET and HEAD of /metrics are answered with the scrape; another path is 404, another method 405. A
// request whose header is too long, or that has a body, is answered 431 or 400, and the connection is
// closed. A connection that sends no request within the idle timeout is closed.
class MetricsConnection : public std::enable_shared_from_this<MetricsConnection> {
public:
    // What the connections of one server share. It outlives them all.
    struct Shared {
        MetricsScrape scrape;
        MetricsLimits limits;
        std::size_t open = 0; // connections alive now
    };

    MetricsConnection(boost::asio::ip::tcp::socket socket, Shared& shared);
    ~MetricsConnection();
    MetricsConnection(const MetricsConnection&) = delete;
    MetricsConnection& operator=(const MetricsConnection&) = delete;

    void start();

private:
    using Request = boost::beast::http::request<boost::beast::http::empty_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    void readRequest();
    void onRead(const boost::system::error_code& error);
    void writeResponse();
    void onWrite(const boost::system::error_code& error);
    // Ends our side, then reads and drops what the client still sends for a moment, so that a response
    // sent before it is not lost to a reset.
    void closeAfterResponse();
    void onDrain(const boost::system::error_code& error);

    static Response answer(const Request& request, const MetricsScrape& scrape);
    static Response refusal(boost::beast::http::status status, unsigned version);

    boost::beast::tcp_stream stream;
    boost::beast::flat_buffer buffer; // at most limits.maxHeaderOctets
    std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser; // a new one per request
    Response response; // kept until its write completes
    bool closeAfterWrite = false;
    char drained[512];
    Shared& shared;
};

} // namespace kestrun
