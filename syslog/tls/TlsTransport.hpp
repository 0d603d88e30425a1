#pragma once

#include <cstddef>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace syslog {

// The socket under a TLS session's engine, non-blocking. The session decrypts the records that have
// already arrived with synchronous reads, and while it reads, the engine may have something to send
// (an answer to a key update, an alert). The engine counts what it hands over as sent, so a
// synchronous write that finds the socket full must not stop half way with would_block, which the
// session takes for "no more input": the stream to the client would go on with a hole in it. Such a
// write fails with no_buffer_space instead, and the session ends: a client that asks for answers and
// reads none of them until the socket is full is not served further. Asynchronous writes are the
// socket's own and wait for room as usual.
class TlsTransport : public boost::asio::ip::tcp::socket {
public:
    explicit TlsTransport(boost::asio::ip::tcp::socket socket)
        : boost::asio::ip::tcp::socket(std::move(socket)) {}

    template <typename ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& error) {
        const std::size_t written = boost::asio::ip::tcp::socket::write_some(buffers, error);
        if (error == boost::asio::error::would_block) error = make_error_code(boost::system::errc::no_buffer_space);
        return written;
    }
};

} // namespace syslog
