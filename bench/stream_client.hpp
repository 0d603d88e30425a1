// The client side of a TCP or TLS connection for the stream load generators (tcp_load, soak_load): a blocking
// socket with TLS on top when a context is given, every blocked call bounded, and the three ways to end it
// (polite close that waits for the receiver, plain close, reset). Needs -lssl -lcrypto.

#pragma once

#include "bench_common.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace bench {

// The user and system CPU time of this process so far: what a load generator itself cost.
inline double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// How long one blocked read or write may wait before the loop around it looks at its deadline again.
inline constexpr int ioTimeoutSeconds = 5;

// One client connection: a blocking TCP socket, with TLS on top when a context is given.
class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(); }

    // Connects (and shakes hands), from address `from` (any port) when given, else from whatever address the
    // routing picks; on failure returns false with `error` set.
    bool open(const sockaddr_in& to, SSL_CTX* context, const sockaddr_in* from = nullptr) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return fail("socket", errno);
        if (from) {
            // The port is left to connect(), which picks it for the pair of addresses: a port chosen at bind()
            // would have to be free for every destination.
            int one = 1;
            ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(from), sizeof *from) != 0) return fail("bind", errno);
        }
        // A blocked call returns after a while, so that every loop can look at its deadline.
        timeval tv{ioTimeoutSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        // Small writes (the handshake's last flight, a lone message, close_notify) go out at once instead of
        // waiting for the receiver's acknowledgement: the rate then shows the receiver, not Nagle's algorithm.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return fail("connect", errno);
        if (!context) return true;
        ssl = SSL_new(context);
        if (!ssl || SSL_set_fd(ssl, fd) != 1) return failSsl("SSL_new");
        if (SSL_connect(ssl) != 1) return failSsl("TLS handshake");
        return true;
    }

    // Writes all of `data` unless the deadline passes or the connection fails.
    bool writeAll(std::string_view data, Clock::time_point deadline) {
        while (!data.empty()) {
            if (Clock::now() >= deadline) return fail("write", ETIMEDOUT);
            if (ssl) {
                int n = SSL_write(ssl, data.data(), int(std::min<std::size_t>(data.size(), 1 << 30)));
                if (n > 0) {
                    data.remove_prefix(std::size_t(n));
                    continue;
                }
                const int why = SSL_get_error(ssl, n);
                if (why == SSL_ERROR_WANT_WRITE || why == SSL_ERROR_WANT_READ) continue; // timed out: look again
                return failSsl("SSL_write");
            }
            ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n > 0) {
                data.remove_prefix(std::size_t(n));
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            return fail("send", n < 0 ? errno : EPIPE);
        }
        return true;
    }

    // Ends our side (close_notify, then the TCP write side) and reads until the receiver has closed its side
    // or the deadline passes. Returns true when the receiver closed.
    bool finish(Clock::time_point deadline) {
        if (ssl) SSL_shutdown(ssl); // sends our close_notify; the answer is read below
        ::shutdown(fd, SHUT_WR);
        char sink[16384];
        while (Clock::now() < deadline) {
            if (ssl) {
                int n = SSL_read(ssl, sink, sizeof sink);
                if (n > 0) continue;
                const int why = SSL_get_error(ssl, n);
                if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) continue; // timed out
                // close_notify, a plain end of stream, or a reset: the receiver is gone either way.
                ERR_clear_error();
                return true;
            }
            ssize_t n = ::recv(fd, sink, sizeof sink, 0);
            if (n > 0) continue;
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            return true;
        }
        return false;
    }

    void close() {
        if (ssl) {
            SSL_free(ssl);
            ssl = nullptr;
        }
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    // Ends the connection with a TCP reset instead of a close: SO_LINGER with a zero timeout makes close() drop
    // whatever is still in the send buffer and send RST. No close_notify either.
    void reset() {
        if (fd >= 0) {
            linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        close();
    }

    // The connection's own port, which the receiver shows on its "From" line.
    unsigned localPort() const {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
        return ntohs(local.sin_port);
    }

    std::string protocol() const { return ssl ? SSL_get_version(ssl) : "TCP"; }
    std::string cipher() const { return ssl ? SSL_get_cipher_name(ssl) : "none"; }

    std::string error;

private:
    bool fail(const char* what, int code) {
        error = std::string(what) + ": " + std::strerror(code);
        return false;
    }
    bool failSsl(const char* what) {
        char text[256] = "";
        unsigned long code = ERR_get_error();
        if (code)
            ERR_error_string_n(code, text, sizeof text);
        else
            std::snprintf(text, sizeof text, "%s", std::strerror(errno));
        ERR_clear_error();
        error = std::string(what) + ": " + text;
        return false;
    }

    int fd = -1;
    SSL* ssl = nullptr;
};

// A TLS client context that verifies nothing and offers no certificate (the benchmarks measure the receiver,
// not the PKI), for TLS 1.2 or 1.3 ("1.2" or "1.3" fixes the version; empty: the highest both sides have), with
// no session cache: every connection gets a full handshake, as a new client does.
inline SSL_CTX* makeClientContext(const std::string& tlsVersion, const Tool& tool) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context) {
        std::fprintf(stderr, "%s: SSL_CTX_new failed\n", tool.name);
        std::exit(1);
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    if (tlsVersion == "1.2") SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    if (tlsVersion == "1.3") SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    return context;
}

} // namespace bench
