#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "support/WaitUntil.hpp"
#include "syslog/core/AddrPort.hpp"
#include "syslog/core/Handlers.hpp"

namespace stream_testing {

using boost::asio::ip::tcp;

// Runs an I/O context on a few threads for the life of a test, as the receiver's workers do.
class IoThreads {
public:
    explicit IoThreads(boost::asio::io_context& io, int count = 1)
        : io(io)
        , work(io.get_executor()) {
        for (int i = 0; i < count; ++i)
            threads.emplace_back([&io] { io.run(); });
    }
    ~IoThreads() {
        work.reset();
        io.stop();
        for (auto& thread : threads)
            thread.join();
    }

private:
    boost::asio::io_context& io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::vector<std::thread> threads;
};

struct Delivery {
    syslog::InterfaceKind kind{}; // as the interface gave it; a session's own handler gives none
    std::string label;
    syslog::AddrPort peer;
    std::string message;
};

// Collects what a handler is given, from any thread.
class Inbox {
public:
    void add(std::string_view label, const syslog::AddrPort& peer, std::string_view message) {
        std::lock_guard lock(mutex);
        deliveries.push_back({{}, std::string(label), peer, std::string(message)});
    }
    void add(const syslog::InterfaceSource& source, const syslog::AddrPort& peer, std::string_view message) {
        std::lock_guard lock(mutex);
        deliveries.push_back({source.kind, std::string(source.label), peer, std::string(message)});
    }
    std::vector<Delivery> all() {
        std::lock_guard lock(mutex);
        return deliveries;
    }
    std::vector<std::string> messages() {
        std::vector<std::string> texts;
        for (auto& delivery : all())
            texts.push_back(delivery.message);
        return texts;
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return deliveries.size();
    }
    bool waitForSize(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return testing_support::waitUntil([&] { return size() >= count; }, timeout);
    }

private:
    std::mutex mutex;
    std::vector<Delivery> deliveries;
};

// A blocking client socket on its own context; never run, since every call on it is synchronous.
class Client {
public:
    explicit Client(const tcp::endpoint& server, std::optional<std::string> localAddress = std::nullopt)
        : socket(io) {
        socket.open(server.protocol());
        if (localAddress) socket.bind(tcp::endpoint(boost::asio::ip::make_address(*localAddress), 0));
        boundReads();
        socket.connect(server);
        local = socket.local_endpoint();
    }

    // Opens the socket now and connects later, so that connecting needs no new descriptor.
    struct Unconnected {};
    Client(Unconnected, tcp::endpoint server)
        : socket(io)
        , server(server) {
        socket.open(server.protocol());
        boundReads();
    }
    void connect() {
        socket.connect(server);
        local = socket.local_endpoint();
    }

    void send(std::string_view octets) { boost::asio::write(socket, boost::asio::buffer(octets)); }

    // True when the server has closed the connection: the read ends (EOF or reset) instead of timing out.
    bool closedByServer() {
        char octet;
        boost::system::error_code error;
        socket.read_some(boost::asio::buffer(&octet, 1), error);
        return error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
    }

    void close() {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    std::uint16_t port() const { return local.port(); }
    tcp::endpoint endpoint() const { return local; } // stays known after close()

private:
    // Bounds every read: closedByServer() gives up after 5 seconds.
    void boundReads() {
        timeval timeout{5, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }

    boost::asio::io_context io;
    tcp::socket socket;
    tcp::endpoint server;
    tcp::endpoint local;
};

} // namespace stream_testing
