#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "support/LogCapture.hpp"
#include "support/TestCertificates.hpp"
#include "support/WaitUntil.hpp"
#include "syslog/core/TlsConfig.hpp"

namespace tls_testing {

using boost::asio::ip::tcp;
namespace ssl = boost::asio::ssl;

// One set of certificates per test process, made on first use and removed at exit.
inline testing_support::TestCertificates& certificates() {
    static testing_support::TestCertificates set("tls");
    return set;
}

// A TLS record for loopback on a port the system picks, with the server's certificate and key.
inline syslog::TlsConfig serverConfig() {
    syslog::TlsConfig config;
    config.localAddress = "127.0.0.1";
    config.port = 0;
    config.socketBufferSize = 0;
    config.tlsSettings.certFilePath = certificates().serverCert;
    config.tlsSettings.keyFilePath = certificates().serverKey;
    return config;
}

inline void writeFile(const std::filesystem::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A TLS client on its own I/O context. Every operation runs that context for a bounded time, so a
// server that does not answer makes the operation fail with timed_out instead of hanging the test.
class TlsClient {
public:
    struct Options {
        std::optional<std::filesystem::path> certificate; // chain file, leaf first; its key is keyOf(leaf)
        std::optional<std::filesystem::path> key;         // defaults to keyOf(certificate)
        std::optional<int> maxVersion;                    // e.g. TLS1_1_VERSION
        std::string localAddress = "127.0.0.1";
    };

    TlsClient(const tcp::endpoint& server, const Options& options)
        : context(ssl::context::tls_client)
        , stream(io, prepare(context, options)) {
        auto& socket = stream.lowest_layer();
        socket.open(server.protocol());
        socket.bind(tcp::endpoint(boost::asio::ip::make_address(options.localAddress), 0));
        socket.connect(server);
        local = socket.local_endpoint();
    }
    explicit TlsClient(const tcp::endpoint& server)
        : TlsClient(server, Options{}) {}

    // The label the server gives this client: TLS/127.0.0.1:port.
    std::string label() const { return "TLS/" + local.address().to_string() + ":" + std::to_string(local.port()); }

    tcp::endpoint localEndpoint() const { return local; }

    // Writes `octets` to the socket itself, ahead of the handshake: what a load balancer puts in front.
    void sendRaw(std::string_view octets) { boost::asio::write(stream.next_layer(), boost::asio::buffer(octets)); }

    boost::system::error_code handshake() {
        return bounded([&](auto done) { stream.async_handshake(ssl::stream_base::client, done); });
    }
    boost::system::error_code send(std::string_view octets) {
        return bounded([&](auto done) {
            boost::asio::async_write(stream, boost::asio::buffer(octets),
                                     [done](const boost::system::error_code& error, std::size_t) { done(error); });
        });
    }
    // Reads until the server ends the connection and returns what ended it: eof after the server's
    // close alert, another error otherwise, timed_out when nothing ends it within `timeout`.
    boost::system::error_code waitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (int reads = 0; reads < 100; ++reads) {
            char octets[256];
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const auto error = bounded(
                [&](auto done) {
                    stream.async_read_some(boost::asio::buffer(octets),
                                           [done](const boost::system::error_code& e, std::size_t) { done(e); });
                },
                std::max(left, std::chrono::milliseconds(1)));
            if (error) return error;
        }
        return boost::asio::error::timed_out;
    }
    // Sends our close alert and waits for the server's.
    boost::system::error_code shutdown() {
        return bounded([&](auto done) { stream.async_shutdown(done); });
    }
    // Ends the connection without a close alert.
    void closeSocket() {
        boost::system::error_code ignored;
        stream.lowest_layer().close(ignored);
    }
    // Ends the sending side without a close alert. Only the sending side: closing the socket with data
    // still unread (the server's session tickets) would reset the connection instead.
    void endWithoutCloseAlert() {
        boost::system::error_code ignored;
        stream.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
    }

private:
    static ssl::context& prepare(ssl::context& context, const Options& options) {
        if (options.certificate) {
            context.use_certificate_chain_file(options.certificate->string());
            const auto key =
                options.key ? *options.key : testing_support::TestCertificates::keyOf(*options.certificate);
            context.use_private_key_file(key.string(), ssl::context::pem);
        }
        if (options.maxVersion) {
            SSL_CTX_set_max_proto_version(context.native_handle(), *options.maxVersion);
            // Lets this client offer versions the library's default security level would hold back, so
            // that the refusal seen is the server's.
            SSL_CTX_set_security_level(context.native_handle(), 0);
            SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_VERSION);
        }
        return context;
    }

    template <typename Start>
    boost::system::error_code bounded(Start start, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::optional<boost::system::error_code> result;
        start([&result](const boost::system::error_code& error) { result = error; });
        io.restart();
        io.run_for(timeout);
        if (result) return *result;
        boost::system::error_code ignored;
        stream.lowest_layer().cancel(ignored);
        io.restart();
        io.run_for(std::chrono::seconds(1));
        return boost::asio::error::timed_out;
    }

    boost::asio::io_context io;
    ssl::context context;
    ssl::stream<tcp::socket> stream;
    tcp::endpoint local;
};

// How the server ended a client's handshake, read from its log lines.
enum class Handshake { Connected, Failed, Undecided };

inline Handshake serverVerdict(const testing_support::LogCapture& log, const std::string& clientLabel,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto connected = "[Receiver] (Client " + clientLabel + ") Client has been connected.";
    const auto failed = "[Receiver] (Client " + clientLabel + ") TLS handshake has been failed. Error (";
    Handshake verdict = Handshake::Undecided;
    testing_support::waitUntil(
        [&] {
            for (const auto& text : log.texts()) {
                if (text == connected) verdict = Handshake::Connected;
                if (text.rfind(failed, 0) == 0) verdict = Handshake::Failed;
            }
            return verdict != Handshake::Undecided;
        },
        timeout);
    return verdict;
}

// The first logged line that starts with `prefix`, or nothing.
inline std::optional<std::string> lineStartingWith(const testing_support::LogCapture& log, const std::string& prefix) {
    for (const auto& text : log.texts())
        if (text.rfind(prefix, 0) == 0) return text;
    return std::nullopt;
}

} // namespace tls_testing
