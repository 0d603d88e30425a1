#include "syslog/stream/TcpSession.hpp"

#include <boost/asio/error.hpp>
#include <spdlog/spdlog.h>

namespace syslog {
namespace {

// Reads go into a window of the running thread, not into one of the session's own: an idle client
// holds no read buffer, and a busy one hands over hundreds of messages per system call. Once the
// socket is readable, up to 8 reads are made in a row before the other clients get their turn; a
// read that leaves room in the window has emptied the socket.
constexpr std::size_t readSize = 64 * 1024;
constexpr int maxReadsPerTurn = 8;

} // namespace

TcpSession::TcpSession(boost::asio::io_context& io, boost::asio::ip::tcp::socket socket, const ClientEndpoints& peer,
                       const TcpConfig& config, const TrafficLimit& limit, SessionHandler onMessage,
                       DiscardHandler onDiscarded, LogThrottle* logThrottle, SessionEventHandler onEvent)
    : StreamSession(io, "TCP", peer, config, {UnframedOctets::Window::PerThread, readSize, maxReadsPerTurn, true},
                    limit, std::move(onMessage), std::move(onDiscarded), logThrottle, std::move(onEvent))
    , socket(std::move(socket)) {
    // Reads are made only once the socket is readable; non-blocking, a spurious wake-up cannot stall the loop.
    boost::system::error_code ignored;
    this->socket.non_blocking(true, ignored);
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
    // Armed anew before every wait: the idle timeout measures time without any received octet.
    if (idleTimeout.count() != 0) armTimer(idleTimeout);
    ++pendingOperations;
    socket.async_wait(boost::asio::ip::tcp::socket::wait_read,
                      [this](const boost::system::error_code& error) { onReadable(error); });
}

void TcpSession::onReadable(const boost::system::error_code& error) {
    std::lock_guard lock(mutex);
    cancelTimer();
    if (record.state == Connected && drain(error, std::nullopt)) {
        startRead();
    } else {
        // Ended by kestrun itself (idle timeout, eviction, stop): what the client sent before that is
        // delivered first.
        if (record.state == Disconnecting) deliverWhatArrived();
        finishDisconnect(socket);
    }
    --pendingOperations;
}

void TcpSession::deliverWhatArrived() {
    // What the socket already holds is read without waiting, as in any turn; the last pass then takes
    // an incomplete frame. A stream that ends or fails meanwhile has had its last pass already.
    if (drain({}, std::nullopt)) deliverKept();
}

std::size_t TcpSession::readSome(std::span<char> room, boost::system::error_code& error) {
    return socket.read_some(boost::asio::buffer(room.data(), room.size()), error);
}

} // namespace syslog
