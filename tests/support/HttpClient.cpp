/*
 * A blocking HTTP client built on one private io_context. Each wait starts a single asynchronous
 * operation under a deadline on the tcp_stream, then runs the context until that operation's
 * handler has run.
 */
#include "support/HttpClient.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

namespace testing_support {
namespace {

namespace http = boost::beast::http;

constexpr std::chrono::seconds responseTimeout{5};

} // namespace

HttpClient::HttpClient(const boost::asio::ip::tcp::endpoint& server)
    : stream(io) {
    stream.socket().connect(server);
}

void HttpClient::send(std::string_view text) {
    boost::asio::write(stream.socket(), boost::asio::buffer(text));
}

std::optional<HttpClient::Response> HttpClient::receive(bool head) {
    http::response_parser<http::string_body> parser;
    // For a HEAD response, the parser must not wait for the body that Content-Length announces.
    parser.skip(head);
    parser.body_limit(16 * 1024 * 1024);
    boost::system::error_code error;
    stream.expires_after(responseTimeout);
    // The handler writes to a local by reference; this works because run() returns only after the
    // handler has run.
    http::async_read(stream, buffer, parser, [&](const boost::system::error_code& e, std::size_t) { error = e; });
    run();
    if (error) return std::nullopt;
    return parser.release();
}

std::optional<HttpClient::Response> HttpClient::request(std::string_view method, std::string_view target) {
    send(std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    return receive(method == "HEAD");
}

bool HttpClient::closedWithin(std::chrono::milliseconds timeout) {
    boost::system::error_code error;
    std::size_t octets = 0;
    char octet;
    stream.expires_after(timeout);
    stream.async_read_some(boost::asio::buffer(&octet, 1), [&](const boost::system::error_code& e, std::size_t n) {
        error = e;
        octets = n;
    });
    run();
    // One octet read means the server sent more, and a deadline expiry gives neither eof nor
    // reset; both yield false.
    return octets == 0 && (error == boost::asio::error::eof || error == boost::asio::error::connection_reset);
}

void HttpClient::run() {
    // restart is needed because the previous run() stopped when it ran out of work.
    io.restart();
    io.run();
}

} // namespace testing_support
