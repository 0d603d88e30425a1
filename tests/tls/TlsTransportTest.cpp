#include "syslog/tls/TlsTransport.hpp"

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace {

using boost::asio::ip::tcp;

// The TLS engine hands its output to a synchronous write and counts it as sent. On a socket that is
// full, the write must fail for good, not stop with would_block, which the session would take for
// "nothing more to read" and go on past the lost octets.
TEST(TlsTransport, SynchronousWriteOnAFullSocketFailsInsteadOfWouldBlock) {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket reader(io); // never reads
    reader.open(tcp::v4());
    reader.set_option(tcp::socket::receive_buffer_size(4096));
    reader.connect(acceptor.local_endpoint());
    syslog::TlsTransport transport(acceptor.accept());
    transport.set_option(tcp::socket::send_buffer_size(4096));
    transport.non_blocking(true);

    // Far more than both buffers hold, however the system rounds them.
    const std::string output(64 * 1024 * 1024, 'x');
    boost::system::error_code error;
    const auto written = boost::asio::write(transport, boost::asio::buffer(output), error);

    EXPECT_EQ(error, boost::system::errc::no_buffer_space);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, output.size());
}

} // namespace
