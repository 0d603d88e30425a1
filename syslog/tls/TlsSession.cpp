#include "syslog/tls/TlsSession.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <spdlog/spdlog.h>

#include "syslog/tls/FingerprintVerification.hpp"

namespace syslog {

TlsSession::TlsSession(boost::asio::io_context& io, boost::asio::ssl::context& context,
                       boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& peer,
                       const TcpConfig& config, std::uint32_t tlsTimeoutMs, FingerprintsFile& fingerprints,
                       const std::string& expectedHostName, const TrafficLimit& limit, SessionHandler onMessage,
                       DiscardHandler onDiscarded, LogThrottle* logThrottle)
    : StreamSession(io, "TLS", peer, config, limit, std::move(onMessage), std::move(onDiscarded), logThrottle)
    , strand(boost::asio::make_strand(io))
    , stream(std::move(socket), context)
    , tlsTimeout(std::chrono::milliseconds(tlsTimeoutMs)) {
    spdlog::trace("[Receiver] (Client {}) Session has been created. Maxumim message size = {}.", label,
                  config.maxMessageSize);

    // The engine keeps the verify mode it inherited from the interface's context; only the callback is ours.
    if (!expectedHostName.empty()) {
        spdlog::trace("[Receiver] (Client {}) The client certificate will be verified against: {}", label,
                      expectedHostName);
        stream.set_verify_callback(boost::asio::ssl::host_name_verification(expectedHostName));
    } else {
        stream.set_verify_callback(FingerprintVerification(fingerprints, label, record.peer.address, logThrottle));
    }

    std::lock_guard lock(mutex);
    spdlog::trace("[Receiver] (Client {}) TLS handshake has been initiated (timeout = {} ms).", label,
                  std::chrono::duration_cast<std::chrono::milliseconds>(tlsTimeout).count());
    armTimer(tlsTimeout);
    ++pendingOperations;
    stream.async_handshake(
        boost::asio::ssl::stream_base::server,
        boost::asio::bind_executor(strand, [this](const boost::system::error_code& error) { onHandshake(error); }));
}

TlsSession::~TlsSession() {
    {
        std::lock_guard lock(mutex);
        requestShutdown();
    }
    waitForPendingOperations();
    spdlog::trace("[Receiver] (Client {}) Session has been destroyed.", label);
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
}

void TlsSession::disconnect() {
    std::lock_guard lock(mutex);
    requestShutdown();
}

void TlsSession::cancel() {
    spdlog::trace("[Receiver] (Client {}) Canceling the current operation...", label);
    // Aborts whichever TLS step is waiting on the socket: handshake, read or shutdown.
    boost::system::error_code error;
    stream.lowest_layer().cancel(error);
    if (error && mayLog())
        spdlog::error("[Receiver] (Client {}) Error ({}) has occured while canceling the operation: {}", label,
                      error.value(), error.message());
    // The TLS layer may start a fresh socket read for a step whose read was just aborted (a shutdown
    // waiting for a client that never answers, for one). Closing our receiving side ends any such read
    // at once, so that the step completes now and not when the client chooses to speak.
    boost::system::error_code ignored;
    stream.lowest_layer().shutdown(boost::asio::socket_base::shutdown_receive, ignored);
    timedOut = true;
    record.state = Disconnecting;
}

void TlsSession::requestShutdown() {
    if (record.state != Connected) return;
    // Counted now, so that a destructor waiting for the session also waits for the posted step.
    ++pendingOperations;
    boost::asio::post(strand, [this] {
        std::lock_guard lock(mutex);
        startShutdown();
        --pendingOperations;
    });
}

void TlsSession::onHandshake(const boost::system::error_code& error) {
    std::lock_guard lock(mutex);
    cancelTimer();
    if (!error && record.state == Connecting) {
        onConnected();
        startRead();
    } else {
        // A handshake that its timeout aborted has already been reported by the timeout's lines, and one
        // that succeeded just after its timeout cancelled the session did not fail.
        if (error && error != boost::asio::error::operation_aborted && !timedOut && mayLog())
            spdlog::warn("[Receiver] (Client {}) TLS handshake has been failed. Error ({}): {}", label, error.value(),
                         error.message());
        finishDisconnect(stream.lowest_layer());
    }
    --pendingOperations;
}

void TlsSession::startRead() {
    // Armed anew before every read: the idle timeout measures time without any received octet.
    if (idleTimeout.count() != 0) armTimer(idleTimeout);
    ++pendingOperations;
    stream.async_read_some(freeSpace(),
                           boost::asio::bind_executor(strand, [this](const boost::system::error_code& error,
                                                                     std::size_t octets) { onRead(error, octets); }));
}

void TlsSession::onRead(const boost::system::error_code& error, std::size_t octets) {
    std::lock_guard lock(mutex);
    // Once a shutdown is under way the timer times the shutdown, not this read.
    if (!shutdownStarted) cancelTimer();
    if (record.state == Connected && onReadComplete(error, octets))
        startRead();
    else if (record.state == Connected)
        startShutdown(); // end of stream, read error or truncation
    else if (record.state == Disconnecting && !shutdownStarted)
        finishDisconnect(stream.lowest_layer()); // the idle timeout cancelled this read
    // Otherwise the shutdown's completion finishes the disconnection, or already has.
    --pendingOperations;
}

void TlsSession::startShutdown() {
    if (record.state != Connected) return;
    record.state = Disconnecting;
    shutdownStarted = true;
    spdlog::trace("[Receiver] (Client {}) Disconnecting...", label);
    armTimer(tlsTimeout);
    ++pendingOperations;
    // Sends our close alert and waits for the client's; the read may still be outstanding meanwhile.
    stream.async_shutdown(
        boost::asio::bind_executor(strand, [this](const boost::system::error_code& error) { onShutdown(error); }));
}

void TlsSession::onShutdown(boost::system::error_code error) {
    // The client closed its side after its close alert: a clean end.
    if (error == boost::asio::error::eof) error = {};
    std::lock_guard lock(mutex);
    cancelTimer();
    // A shutdown that its timeout ended has been reported by the timeout's lines.
    if (error && error != boost::asio::error::operation_aborted && !timedOut && mayLog())
        spdlog::warn("[Receiver] (Client {}) Error ({}) has occured during shutdown: {}", label, error.value(),
                     error.message());
    finishDisconnect(stream.lowest_layer());
    --pendingOperations;
}

} // namespace syslog
