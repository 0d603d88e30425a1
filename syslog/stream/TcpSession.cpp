#include "syslog/stream/TcpSession.hpp"

#include <spdlog/spdlog.h>

namespace syslog {

TcpSession::TcpSession(boost::asio::io_context& io, boost::asio::ip::tcp::socket socket,
                       const boost::asio::ip::tcp::endpoint& peer, const TcpConfig& config, const TrafficLimit& limit,
                       SessionHandler onMessage, DiscardHandler onDiscarded, LogThrottle* logThrottle,
                       SessionEventHandler onEvent)
    : StreamSession(io, "TCP", peer, config, limit, std::move(onMessage), std::move(onDiscarded), logThrottle,
                    std::move(onEvent))
    , socket(std::move(socket)) {
    spdlog::trace("[Receiver] (Client {}) Session has been created. Maxumim message size = {}.", label,
                  config.maxMessageSize);
    std::lock_guard lock(mutex);
    onConnected();
    startRead();
}

TcpSession::~TcpSession() {
    finish();
    spdlog::trace("[Receiver] (Client {}) Session has been destroyed.", label);
    boost::system::error_code ignored;
    socket.close(ignored);
}

void TcpSession::finish() {
    {
        std::lock_guard lock(mutex);
        if (record.state == Connected) {
            spdlog::trace("[Receiver] (Client {}) Disconnecting...", label);
            cancel();
        }
    }
    waitForPendingOperations();
}

void TcpSession::disconnect() {
    std::lock_guard lock(mutex);
    if (record.state != Connected) return;
    spdlog::trace("[Receiver] (Client {}) Disconnecting...", label);
    cancel();
}

void TcpSession::cancel() {
    spdlog::trace("[Receiver] (Client {}) Canceling the current operation...", label);
    boost::system::error_code error;
    socket.cancel(error);
    if (error && mayLog())
        spdlog::error("[Receiver] (Client {}) Error ({}) has occured while canceling the operation: {}", label,
                      error.value(), error.message());
    // The aborted read completes and finishes the disconnection, whether or not the cancel succeeded.
    record.state = Disconnecting;
}

void TcpSession::startRead() {
    // Armed anew before every read: the idle timeout measures time without any received octet.
    if (idleTimeout.count() != 0) armTimer(idleTimeout);
    ++pendingOperations;
    socket.async_read_some(
        freeSpace(), [this](const boost::system::error_code& error, std::size_t octets) { onRead(error, octets); });
}

void TcpSession::onRead(const boost::system::error_code& error, std::size_t octets) {
    std::lock_guard lock(mutex);
    cancelTimer();
    // A cancelled session drops whatever it has buffered: no last pass.
    if (record.state == Connected && onReadComplete(error, octets))
        startRead();
    else
        finishDisconnect(socket);
    --pendingOperations;
}

} // namespace syslog
