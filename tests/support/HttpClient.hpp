#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace testing_support {

// An HTTP/1.1 client for the tests, one connection, whose every wait ends within its timeout: a server
// that does not answer fails the test instead of hanging it.
class HttpClient {
public:
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    explicit HttpClient(const boost::asio::ip::tcp::endpoint& server);

    // Writes raw octets, a request or a part of one.
    void send(std::string_view text);
    // The next response, read whole within 5 s; nothing otherwise. The response to HEAD has no body.
    std::optional<Response> receive(bool head = false);
    // Sends `method target` with a Host field, keeping the connection alive, and reads the response.
    std::optional<Response> request(std::string_view method, std::string_view target);
    // True when the server ends the connection (end of stream or reset) within `timeout`, sending
    // nothing more.
    bool closedWithin(std::chrono::milliseconds timeout);

private:
    void run();

    boost::asio::io_context io;
    boost::beast::tcp_stream stream;
    boost::beast::flat_buffer buffer;
};

} // namespace testing_support
