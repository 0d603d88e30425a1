/*
 * Implements the test client. The constructor resolves the target with socketAddress, binds to a
 * source address when one is given, and connects. For TLS it then builds a context and a session
 * on the connected socket, and runs the handshake at once only for Security::Tls. send writes
 * through the session when one exists and otherwise loops over plain send calls. close, reset and
 * readToEnd each close the descriptor and set fd to -1, so later calls see fd < 0 and return
 * early. Session tickets reach countTicket through the app data, which points at the tickets
 * field.
 */
#include "StreamClient.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "ChildProcess.hpp"

namespace e2e {

namespace {

// Called by OpenSSL for every session ticket read; the session itself is not kept.
int countTicket(SSL* tls, SSL_SESSION*) {
    // The app data is the client's tickets counter, attached right after SSL_new. Returning 0
    // tells OpenSSL the callback kept no reference to the session, so OpenSSL frees it.
    ++*static_cast<int*>(SSL_get_app_data(tls));
    return 0;
}

} // namespace

StreamClient::StreamClient(const std::string& address, unsigned short port, Security security,
                           const std::string& source) {
    sockaddr_storage target;
    // The family of the resolved target picks the socket's family, so an address such as ::1 gets
    // an IPv6 socket.
    const socklen_t length = socketAddress(address, port, target);
    fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool bound = true;
    if (fd >= 0 && !source.empty()) {
        sockaddr_storage local;
        // Port 0 lets the system choose the local port; only the local address is fixed before
        // connect.
        const socklen_t localLength = socketAddress(source, 0, local);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&local), localLength) == 0;
    }
    // connected stays false if the socket, the bind or the connect failed. A plain client stops
    // here in either case.
    connected = fd >= 0 && bound && ::connect(fd, reinterpret_cast<sockaddr*>(&target), length) == 0;
    if (!connected || security == Security::Plain) return;

    context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) return;
    // Tickets reach the callback only with a client-side session cache.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT);
    SSL_CTX_sess_set_new_cb(context, countTicket);
    tls = SSL_new(context);
    // The app data must be in place before any handshake, because countTicket dereferences it for
    // every ticket read.
    if (tls != nullptr) SSL_set_app_data(tls, &tickets);
    connected = tls != nullptr && SSL_set_fd(tls, fd) == 1;
    // For TlsLater the handshake waits for handshake(), so connected only tells that the socket
    // and the session were set up.
    if (security == Security::Tls) connected = connected && SSL_connect(tls) == 1;
}

StreamClient::~StreamClient() {
    close();
    SSL_free(tls);
    SSL_CTX_free(context);
}

bool StreamClient::handshake() {
    return tls != nullptr && SSL_connect(tls) == 1;
}

bool StreamClient::send(const std::string& data) const {
    if (tls) {
        std::size_t written = 0;
        // An empty string counts as sent without calling SSL_write_ex. Otherwise success needs
        // every octet accepted in one call.
        return data.empty() || (SSL_write_ex(tls, data.data(), data.size(), &written) == 1 && written == data.size());
    }
    for (std::size_t written = 0; written < data.size();) {
        // MSG_NOSIGNAL turns a send on a connection the receiver has closed into an error return
        // instead of a SIGPIPE. Partial sends resume from the count already written.
        const auto result = ::send(fd, data.data() + written, data.size() - written, MSG_NOSIGNAL);
        // Zero and an error both end with false, so an interrupted send is not retried.
        if (result <= 0) return false;
        written += static_cast<std::size_t>(result);
    }
    return true;
}

void StreamClient::close() {
    if (fd < 0) return;
    // The close alert is sent without waiting for the peer's answer, and only when the connection
    // was reported made.
    if (tls && connected) SSL_shutdown(tls);
    ::close(fd);
    fd = -1;
}

void StreamClient::reset() {
    if (fd < 0) return;
    // Linger on with zero seconds makes close discard unsent data and send a reset instead of a
    // normal end of stream.
    const linger immediately{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &immediately, sizeof immediately);
    ::close(fd);
    fd = -1;
}

bool StreamClient::closeAndReadToEnd(int timeoutSeconds) {
    if (tls == nullptr || fd < 0) return false;
    // Our close alert goes first; readToEnd then reads the receiver's answering alert and any
    // tickets it sent before it.
    SSL_shutdown(tls);
    return readToEnd(timeoutSeconds);
}

bool StreamClient::readToEnd(int timeoutSeconds) {
    if (tls == nullptr || fd < 0) return false;
    // The receive timeout bounds each blocking read inside SSL_read, not the loop as a whole.
    const timeval timeout{timeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Each read takes at least one record or ends: bounded by what the receiver sends and the timeout.
    char sink[4096];
    int result = 0;
    while ((result = SSL_read(tls, sink, sizeof sink)) > 0) {
    }
    // Only a clean close alert counts. A timeout, a reset, or an end of stream without an alert
    // gives false, and the socket is closed in every case.
    const bool closedByReceiver = SSL_get_error(tls, result) == SSL_ERROR_ZERO_RETURN;
    ::close(fd);
    fd = -1;
    return closedByReceiver;
}

bool StreamClient::closedByReceiver(int timeoutSeconds) {
    // A TLS client gets false here, and so does one already closed.
    if (tls != nullptr || fd < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    char sink[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{fd, POLLIN, 0};
        // The wait shrinks to what is left of the deadline, clamped at zero. A poll timeout or a
        // poll error means the connection is taken as still open.
        if (::poll(&readable, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) return false;
        // MSG_DONTWAIT keeps recv from blocking when no data is behind the readiness poll
        // reported. Received data is dropped and the loop waits again.
        const auto received = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        // End of stream, or any error other than would-block or interruption (for example a
        // reset), means the receiver ended the connection.
        if (received == 0 || (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
    }
}

std::string StreamClient::protocol() const {
    return tls ? SSL_get_version(tls) : "";
}

} // namespace e2e
