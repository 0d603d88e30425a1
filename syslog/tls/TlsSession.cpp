#include "syslog/tls/TlsSession.hpp"

#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include "syslog/tls/CertificateText.hpp"
#include "syslog/tls/FingerprintVerification.hpp"
#include "syslog/tls/HostNameVerification.hpp"

namespace syslog {
namespace {

// The plaintext of the largest TLS record.
constexpr std::size_t maxRecordSize = 16 * 1024;
// Records taken in one turn of the event loop at most (512 KiB of plaintext): a fast sender's
// messages then reach the output in large pieces, while other clients still get their turns.
constexpr int maxRecordsPerTurn = 32;

} // namespace

TlsSession::TlsSession(boost::asio::io_context& io, boost::asio::ssl::context& context,
                       boost::asio::ip::tcp::socket socket, const ClientEndpoints& peer, const TcpConfig& config,
                       std::uint32_t tlsTimeoutMs, const TlsClientCheck& check, const TrafficLimit& limit,
                       SessionHandler onMessage, DiscardHandler onDiscarded, LogThrottle* logThrottle,
                       SessionEventHandler onEvent)
    : StreamSession(io, "TLS", peer, config,
                    // The window is the session's own: the asynchronous read that starts a turn is
                    // outstanding between turns. It has room for a whole record behind the kept octets.
                    {UnframedOctets::Window::Owned, maxRecordSize, maxRecordsPerTurn, false}, limit,
                    std::move(onMessage), std::move(onDiscarded), logThrottle, std::move(onEvent))
    , strand(boost::asio::make_strand(io))
    , stream(std::move(socket), context)
    , tlsTimeout(std::chrono::milliseconds(tlsTimeoutMs))
    , detailLog{logThrottle, check.repeats} {
    spdlog::trace("[Receiver] (Client {}) Session has been created. Maxumim message size = {}.", label,
                  config.maxMessageSize);
    // The records that follow a completed read are taken without waiting: a read that finds none
    // ends with would_block instead of blocking the thread.
    boost::system::error_code failed;
    stream.lowest_layer().non_blocking(true, failed);
    if (failed) reads.perTurn = 1; // otherwise a read could wait, holding the thread and `mutex`

    // The engine keeps the verify mode it inherited from the interface's context; only the callback is ours.
    if (!check.expectedHostName.empty()) {
        spdlog::trace("[Receiver] (Client {}) The client certificate will be verified against: {}", label,
                      check.expectedHostName);
        expectedName = check.expectedHostName + (check.nameFromHostsFile
                                                     ? " (from the hosts file)"
                                                     : " (no entry for this address: checked against the address "
                                                       "itself)");
        stream.set_verify_callback(HostNameVerification(check.expectedHostName, refusal));
    } else {
        stream.set_verify_callback(FingerprintVerification(check.fingerprints, label, record.peer.address, detailLog));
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
    finish();
    spdlog::trace("[Receiver] (Client {}) Session has been destroyed.", label);
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
}

void TlsSession::finish() {
    {
        std::lock_guard lock(mutex);
        requestShutdown();
    }
    waitForPendingOperations();
}

void TlsSession::disconnect() {
    std::lock_guard lock(mutex);
    requestShutdown();
}

bool TlsSession::evict() {
    std::lock_guard lock(mutex);
    if (evicted || (record.state != Connecting && record.state != Connected)) return false;
    evicted = true;
    if (record.state == Connected) {
        requestShutdown();
        return true;
    }
    // A handshake would hold its place until it ends or times out: it is cut short instead.
    spdlog::trace("[Receiver] (Client {}) Disconnecting...", label);
    leaving = true;
    cancel();
    return true;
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
    // A handshake still running when the client is asked to leave is shut down as soon as it succeeds.
    leaving = true;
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
        if (spdlog::should_log(spdlog::level::debug)) logHandshakeDetails();
        if (leaving)
            startShutdown();
        else
            startRead();
    } else {
        // A handshake that its timeout aborted has already been reported by the timeout's lines, and one
        // that succeeded just after its timeout cancelled the session did not fail.
        if (error && error != boost::asio::error::operation_aborted && !timedOut) {
            if (mayLog())
                spdlog::warn("[Receiver] (Client {}) TLS handshake has been failed. Error ({}): {}", label,
                             error.value(), error.message());
            explainRefusal(error);
            countFailure(error);
        }
        finishDisconnect(stream.lowest_layer());
    }
    --pendingOperations;
}

void TlsSession::logHandshakeDetails() {
    SSL* engine = stream.native_handle();
    std::string certificate = "no client certificate";
    if (const X509* presented = SSL_get0_peer_certificate(engine)) {
        const auto fingerprint = sha1Of(presented);
        certificate = fmt::format("client certificate subject \"{}\", issuer \"{}\", sha1:{}", subjectText(presented),
                                  issuerText(presented), fingerprint ? fingerprint->text() : std::string("?"));
    }
    spdlog::debug("[Receiver] (Client {}) TLS handshake has been completed: {}, cipher {}; {}.", label,
                  SSL_get_version(engine), SSL_get_cipher_name(engine), certificate);
}

void TlsSession::explainRefusal(const boost::system::error_code& error) {
    if (refusal.recorded()) {
        detailLog.warn(record.peer.address, label,
                       "Client certificate refused: " + refusal.describe() + ". Expected name: " + expectedName + ".");
        return;
    }
    if (error.category() == boost::asio::error::get_ssl_category() &&
        ERR_GET_REASON(static_cast<unsigned long>(error.value())) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE)
        detailLog.warn(record.peer.address, label,
                       "Client certificate refused: the client sent no certificate, and one is required.");
}

void TlsSession::countFailure(const boost::system::error_code& error) {
    const bool fromTls = error.category() == boost::asio::error::get_ssl_category();
    const auto reason = fromTls ? ERR_GET_REASON(static_cast<unsigned long>(error.value())) : 0;
    if (reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE)
        report(SessionEvent::HandshakeWithoutCertificate);
    else if (refusal.recorded() || reason == SSL_R_CERTIFICATE_VERIFY_FAILED)
        report(SessionEvent::HandshakeCertificateRefused);
    else
        report(SessionEvent::HandshakeFailedOtherwise);
}

void TlsSession::startRead() {
    // Armed anew before every read: the idle timeout measures time without any received octet.
    if (idleTimeout.count() != 0) armTimer(idleTimeout);
    // Room for a whole TLS record behind the kept octets: one read hands over a record's messages.
    unframed.open();
    const auto room = unframed.room();
    ++pendingOperations;
    reading = true;
    stream.async_read_some(boost::asio::buffer(room.data(), room.size()),
                           boost::asio::bind_executor(strand, [this](const boost::system::error_code& error,
                                                                     std::size_t octets) { onRead(error, octets); }));
}

void TlsSession::onRead(const boost::system::error_code& error, std::size_t octets) {
    std::lock_guard lock(mutex);
    reading = false;
    // Once a shutdown is under way the timer times the shutdown, not this read.
    if (!shutdownStarted) cancelTimer();
    // The read that completed brought one record. The records that arrived with it are decrypted in
    // the same turn: going round the event loop for each would cost a wait and a write per 16 KiB.
    if (record.state == Connected && drain(error, octets)) {
        startRead();
        --pendingOperations;
        return;
    }
    if (record.state == Connected) {
        startShutdown(); // end of stream, read error or truncation
        --pendingOperations;
        return;
    }
    if (std::exchange(closeAfterRead, false)) {
        // Evicted: what this read brought and what the socket already holds are read without waiting; the
        // last pass then takes an incomplete message, as for a TCP client.
        const bool aborted = error == boost::asio::error::operation_aborted;
        if (drain(aborted ? boost::system::error_code() : error,
                  octets != 0 ? std::optional<std::size_t>(octets) : std::nullopt))
            deliverKept();
        sendCloseAlert();
        --pendingOperations;
        return;
    }
    // Ended by kestrun itself (idle timeout, eviction, stop): an incomplete message kept from earlier
    // records, and what this read brought, are delivered by the last pass.
    onReadComplete(boost::asio::error::operation_aborted, octets);
    if (record.state == Disconnecting && !shutdownStarted)
        finishDisconnect(stream.lowest_layer()); // the idle timeout cancelled this read
    // Otherwise the shutdown's completion finishes the disconnection, or already has.
    --pendingOperations;
}

std::size_t TlsSession::readSome(std::span<char> room, boost::system::error_code& error) {
    return stream.read_some(boost::asio::buffer(room.data(), room.size()), error);
}

void TlsSession::startShutdown() {
    if (record.state != Connected) return;
    record.state = Disconnecting;
    shutdownStarted = true;
    spdlog::trace("[Receiver] (Client {}) Disconnecting...", label);
    armTimer(tlsTimeout);
    if (!evicted) {
        // Sends our close alert and waits for the client's; the read may still be outstanding meanwhile.
        shutDown();
        return;
    }
    // An evicted client's place goes to a newcomer at once, and syslog clients never answer a close alert.
    // What the client sent before is delivered first, as a TCP client's is: the read outstanding is ended,
    // and its completion reads what has arrived, then sends the alert.
    if (reading) {
        closeAfterRead = true;
        boost::system::error_code ignored;
        stream.lowest_layer().cancel(ignored);
        return;
    }
    sendCloseAlert();
}

void TlsSession::sendCloseAlert() {
    // As if the client's alert had come already: the shutdown ends once ours has gone.
    SSL* engine = stream.native_handle();
    SSL_set_shutdown(engine, SSL_get_shutdown(engine) | SSL_RECEIVED_SHUTDOWN);
    shutDown();
}

void TlsSession::shutDown() {
    ++pendingOperations;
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
