#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace syslog {

// The socket under a TLS session's engine, non-blocking, read ahead.
//
// Reading: the engine asks for at most one record's worth of octets (17 KiB) per read, so a fast
// sender would cost a system call, and the acknowledgement it sends, per record. Once a read fills
// the engine's buffer, more is probably waiting: the synchronous reads that follow (the session's
// read-ahead) also fill a spare buffer behind the engine's in the same system call, and the next
// reads are served from it. The spare buffer is let go before an asynchronous read from the socket,
// so a session that waits for its client keeps none. The engine reads into one buffer at a time: only
// the first buffer of a sequence is read into.
//
// Writing: the session decrypts the records that have already arrived with synchronous reads, and
// while it reads, the engine may have something to send (an answer to a key update, an alert). The
// engine counts what it hands over as sent, so a synchronous write that finds the socket full must
// not stop half way with would_block, which the session takes for "no more input": the stream to
// the client would go on with a hole in it. Such a write fails with no_buffer_space instead, and the
// session ends: a client that asks for answers and reads none of them until the socket is full is not
// served further. Asynchronous writes are the socket's own and wait for room as usual.
//
// It wraps the socket rather than deriving from it, so that every read and write of the session goes
// through it: the socket itself is reached as next_layer() or lowest_layer(), for what is not a read
// or a write (options, cancel, shutdown, close).
class ReadAheadStream {
public:
    using next_layer_type = boost::asio::ip::tcp::socket;
    using lowest_layer_type = next_layer_type::lowest_layer_type;
    using executor_type = next_layer_type::executor_type;

    // Octets one read takes from the system at most, the engine's share included.
    static constexpr std::size_t readSize = 256 * 1024;

    explicit ReadAheadStream(boost::asio::ip::tcp::socket socket)
        : socket(std::move(socket)) {}

    next_layer_type& next_layer() { return socket; }
    lowest_layer_type& lowest_layer() { return socket.lowest_layer(); }
    const lowest_layer_type& lowest_layer() const { return socket.lowest_layer(); }
    executor_type get_executor() { return socket.get_executor(); }

    template <typename MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& error) {
        const boost::asio::mutable_buffer wanted = *boost::asio::buffer_sequence_begin(buffers);
        error = {};
        if (hasSpare()) return takeSpare(wanted);
        const std::size_t octets = socket.read_some(withSpare(wanted), error);
        return keepBeyond(wanted, octets);
    }

    template <typename MutableBufferSequence, typename ReadHandler>
    void async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
        const boost::asio::mutable_buffer wanted = *boost::asio::buffer_sequence_begin(buffers);
        const auto executor = boost::asio::get_associated_executor(handler, socket.get_executor());
        if (hasSpare()) {
            const std::size_t octets = takeSpare(wanted);
            boost::asio::post(
                boost::asio::bind_executor(executor, [handler = std::forward<ReadHandler>(handler), octets]() mutable {
                    handler(boost::system::error_code(), octets);
                }));
            return;
        }
        spare.reset(); // this read may wait for the client, and a session that waits holds no spare buffer
        socket.async_read_some(boost::asio::buffer(wanted),
                               boost::asio::bind_executor(
                                   executor, [this, wanted, handler = std::forward<ReadHandler>(handler)](
                                                 const boost::system::error_code& error, std::size_t octets) mutable {
                                       handler(error, keepBeyond(wanted, octets));
                                   }));
    }

    template <typename ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& error) {
        const std::size_t written = socket.write_some(buffers, error);
        if (error == boost::asio::error::would_block) error = make_error_code(boost::system::errc::no_buffer_space);
        return written;
    }

    template <typename ConstBufferSequence, typename WriteHandler>
    void async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
        socket.async_write_some(buffers, std::forward<WriteHandler>(handler));
    }

private:
    bool hasSpare() const { return spareBegin != spareEnd; }
    // The engine's buffer, followed by the spare one (made now if need be) while the sender is ahead.
    std::array<boost::asio::mutable_buffer, 2> withSpare(boost::asio::mutable_buffer wanted);
    // Of `octets` read into the engine's buffer and perhaps the spare one: how many the engine gets;
    // the rest stays in the spare buffer.
    std::size_t keepBeyond(boost::asio::mutable_buffer wanted, std::size_t octets);
    std::size_t takeSpare(boost::asio::mutable_buffer wanted);

    boost::asio::ip::tcp::socket socket;
    bool senderAhead = false;      // the last read from the socket filled the engine's buffer
    std::unique_ptr<char[]> spare; // made by the first synchronous read while the sender is ahead
    std::size_t spareSize = 0;
    std::size_t spareBegin = 0; // the octets not yet handed over: [spareBegin, spareEnd)
    std::size_t spareEnd = 0;
};

} // namespace syslog
