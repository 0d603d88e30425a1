#include "syslog/tls/ReadAheadStream.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace {

using boost::asio::ip::tcp;

// The TLS engine hands its output to a synchronous write and counts it as sent. On a socket that is
// full, the write must fail for good, not stop with would_block, which the session would take for
// "nothing more to read" and go on past the lost octets.
TEST(ReadAheadStream, SynchronousWriteOnAFullSocketFailsInsteadOfWouldBlock) {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket reader(io); // never reads
    reader.open(tcp::v4());
    reader.set_option(tcp::socket::receive_buffer_size(4096));
    reader.connect(acceptor.local_endpoint());
    syslog::ReadAheadStream transport(acceptor.accept());
    transport.lowest_layer().set_option(tcp::socket::send_buffer_size(4096));
    transport.lowest_layer().non_blocking(true);

    // Far more than both buffers hold, however the system rounds them.
    const std::string output(64 * 1024 * 1024, 'x');
    boost::system::error_code error;
    const auto written = boost::asio::write(transport, boost::asio::buffer(output), error);

    EXPECT_EQ(error, boost::system::errc::no_buffer_space);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, output.size());
}

// A connected pair on loopback: `sender` is a plain socket, `transport` the receiving side.
struct LoopbackPair {
    boost::asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
    tcp::socket sender{io};
    syslog::ReadAheadStream transport{accept()};

    tcp::socket accept() {
        sender.connect(acceptor.local_endpoint());
        return acceptor.accept();
    }
};

std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

// The engine asks for 17 KiB at a time; what a read brings beyond that is handed over by the reads
// that follow, synchronous or not, in order, with nothing lost at the end of the stream.
TEST(ReadAheadStream, ReadsHandOverEverythingInOrderWhateverSizeTheEngineAsksFor) {
    LoopbackPair pair;
    const std::string sent = pattern(3 * syslog::ReadAheadStream::readSize + 12345);
    std::thread writer([&] {
        boost::asio::write(pair.sender, boost::asio::buffer(sent));
        pair.sender.shutdown(tcp::socket::shutdown_send);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // lets the first reads find a full socket

    std::string received;
    std::vector<char> engineBuffer(17 * 1024);
    boost::system::error_code error;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int read = 0; read < 10000 && !error && std::chrono::steady_clock::now() < deadline; ++read) {
        std::size_t octets = 0;
        if (read % 2 == 0) {
            octets = pair.transport.read_some(boost::asio::buffer(engineBuffer), error);
        } else {
            pair.transport.async_read_some(boost::asio::buffer(engineBuffer),
                                           [&](const boost::system::error_code& e, std::size_t n) {
                                               error = e;
                                               octets = n;
                                           });
            pair.io.restart();
            pair.io.run_for(std::chrono::seconds(5));
        }
        received.append(engineBuffer.data(), octets);
    }
    writer.join();

    EXPECT_EQ(error, boost::asio::error::eof);
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
}

// The engine completes some operations with a read of nothing. Wherever the stream is (nothing read
// yet, octets waiting in the spare buffer, the end reached), such a read, synchronous or not,
// completes at once with nothing and takes nothing from the socket.
TEST(ReadAheadStream, ReadsOfNothingCompleteAtOnceAndTakeNothing) {
    LoopbackPair pair;
    const std::string sent = pattern(64 * 1024);
    boost::asio::write(pair.sender, boost::asio::buffer(sent));
    pair.sender.shutdown(tcp::socket::shutdown_send); // a lost octet ends the reads with eof, not a wait
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<char> engineBuffer(17 * 1024);

    int readsOfNothing = 0;
    int sound = 0; // completed with success and nothing, the socket's octets left where they were
    const auto readNothing = [&] {
        readsOfNothing += 2;
        boost::system::error_code error;
        const auto waiting = pair.transport.lowest_layer().available(error);
        if (pair.transport.read_some(boost::asio::buffer(engineBuffer.data(), 0), error) == 0 && !error &&
            pair.transport.lowest_layer().available(error) == waiting)
            ++sound;
        pair.transport.async_read_some(boost::asio::buffer(engineBuffer.data(), 0),
                                       [&](const boost::system::error_code& e, std::size_t octets) {
                                           if (!e && octets == 0) ++sound;
                                       });
        pair.io.restart();
        pair.io.run_for(std::chrono::seconds(2));
    };

    std::string received;
    boost::system::error_code error;
    readNothing();
    for (int read = 0; read < 1000 && !error; ++read) {
        const auto octets = pair.transport.read_some(boost::asio::buffer(engineBuffer), error);
        received.append(engineBuffer.data(), octets);
        readNothing(); // after the second read, octets wait in the spare buffer
    }

    EXPECT_EQ(error, boost::asio::error::eof);
    EXPECT_TRUE(received == sent);
    EXPECT_EQ(sound, readsOfNothing);
}

} // namespace
