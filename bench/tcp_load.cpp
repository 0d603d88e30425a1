// TCP and TLS syslog load generator for the benchmarks. Two modes:
//
// Bulk (the default): opens --conns connections (one thread each, blocking sockets), waits until every one is
// connected (and has finished its TLS handshake), then sends --count messages in all, shared out evenly, each
// connection writing its share in large writes as fast as the receiver takes them. Framing is LF ("<13>...\n")
// or octet counting ("120 <13>..."). Every connection then closes politely (TLS close_notify, then the TCP
// write side) and reads until the receiver closes its side too, so that nothing the receiver has not read yet is
// thrown away by a reset.
//
// Connection rate (--connect-rate): --conns threads each repeat, as fast as they can, until --seconds have
// passed or --connections connections have been completed in all: connect, TLS handshake (a full one every
// time: no session is resumed), send one message, close as above, wait for the receiver to close. A connection
// counts as completed once the receiver has closed its side after the message; the rate is the completed
// connections over the time from the start to the end of the last completed one.
//
//   tcp_load --port N [--host 127.0.0.1] [--conns 1] [--framing lf|octet] [--size 120] [--tls [--tls-version 1.2|1.3]]
//            [--count 1000000] [--write-size 65536] [--timeout-s 120]
//            [--connect-rate (--seconds S | --connections C | both)]
//            [--drain-file PATH [--drain-idle-ms 500] [--drain-timeout-s 60]]
//
// With --drain-file it watches that file (a receiver's output) from the first send until the sending has ended
// and the file has then stopped growing for the idle period, and reports when it last grew, counted from the
// first send: the receiver's "drained" time. One clock serves both ends of the measurement.
//
// The TLS client verifies nothing and offers no certificate: the benchmark measures the receiver, not the PKI.
//
// Output, key=value so that scripts can read it, for bulk:
//   connections=20 connect_s=0.004 sent=1000000 size=120 framing=lf send_s=0.812 send_rate=1231003 timed_out=0
//   drain_s=1.234567 output_octets=160000000 drain_timed_out=0
//   closed=20 load_cpu_s=0.31 protocol=TLSv1.3 cipher=TLS_AES_256_GCM_SHA384
// and for the connection rate:
//   completed=5123 failed=0 seconds=5.000 conn_rate=1024.6 open_ms=1.8 close_ms=0.3 timed_out=0
//   (open_ms: mean time to connect and shake hands; close_ms: mean time from the message written until the
//   receiver closed; completed connections only)
//   drain_s=... output_octets=... drain_timed_out=0
//   load_cpu_s=2.10 protocol=TLSv1.3 cipher=TLS_AES_256_GCM_SHA384
//
// Built alone with g++: g++ -O2 -std=c++20 -pthread tcp_load.cpp -o tcp_load -lssl -lcrypto

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

enum class Framing { Lf, Octet };

struct Options {
    std::string host = "127.0.0.1";
    unsigned port = 0;
    unsigned conns = 1;
    Framing framing = Framing::Lf;
    std::size_t size = 120;
    bool tls = false;
    std::string tlsVersion; // empty: the highest both sides have
    std::uint64_t count = 1'000'000;
    std::size_t writeSize = 65536;
    double timeoutSeconds = 120;
    bool connectRate = false;
    double seconds = 0;            // connection rate: stop after this long (0: no time limit)
    std::uint64_t connections = 0; // connection rate: stop after this many completed (0: no count limit)
    std::string drainFile;
    unsigned drainIdleMs = 500;
    double drainTimeoutSeconds = 60;
};

// How long one blocked read or write may wait before the loop around it looks at its deadline again.
constexpr int ioTimeoutSeconds = 5;

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "tcp_load: %s\n"
                 "usage: tcp_load --port N [--host ADDR] [--conns K] [--framing lf|octet] [--size OCTETS] "
                 "[--tls [--tls-version 1.2|1.3]] [--count N] [--write-size OCTETS] [--timeout-s S] "
                 "[--connect-rate (--seconds S | --connections C)] "
                 "[--drain-file PATH [--drain-idle-ms MS] [--drain-timeout-s S]]\n",
                 why);
    std::exit(2);
}

template <typename T> T number(std::string_view name, const char* text) {
    T value{};
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || ptr != end) usage((std::string("bad value for ") + std::string(name)).c_str());
    return value;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view name = argv[i];
        if (name == "--tls") {
            o.tls = true;
            continue;
        }
        if (name == "--connect-rate") {
            o.connectRate = true;
            continue;
        }
        if (i + 1 >= argc) usage("option without its value");
        const char* value = argv[++i];
        if (name == "--host")
            o.host = value;
        else if (name == "--port")
            o.port = number<unsigned>(name, value);
        else if (name == "--conns")
            o.conns = number<unsigned>(name, value);
        else if (name == "--framing") {
            if (std::string_view(value) == "lf")
                o.framing = Framing::Lf;
            else if (std::string_view(value) == "octet")
                o.framing = Framing::Octet;
            else
                usage("--framing must be lf or octet");
        } else if (name == "--size")
            o.size = number<std::size_t>(name, value);
        else if (name == "--tls-version")
            o.tlsVersion = value;
        else if (name == "--count")
            o.count = number<std::uint64_t>(name, value);
        else if (name == "--write-size")
            o.writeSize = number<std::size_t>(name, value);
        else if (name == "--timeout-s")
            o.timeoutSeconds = number<double>(name, value);
        else if (name == "--seconds")
            o.seconds = number<double>(name, value);
        else if (name == "--connections")
            o.connections = number<std::uint64_t>(name, value);
        else if (name == "--drain-file")
            o.drainFile = value;
        else if (name == "--drain-idle-ms")
            o.drainIdleMs = number<unsigned>(name, value);
        else if (name == "--drain-timeout-s")
            o.drainTimeoutSeconds = number<double>(name, value);
        else
            usage(("unknown option " + std::string(name)).c_str());
    }
    if (o.port == 0 || o.port > 65535) usage("--port must be 1-65535");
    if (o.conns < 1 || o.conns > 1000) usage("--conns must be 1-1000");
    if (o.size < 8 || o.size > 99999) usage("--size must be 8-99999");
    if (o.writeSize < 1) usage("--write-size must be positive");
    if (!o.tlsVersion.empty() && o.tlsVersion != "1.2" && o.tlsVersion != "1.3")
        usage("--tls-version must be 1.2 or 1.3");
    if (o.connectRate && o.seconds <= 0 && o.connections == 0) usage("--connect-rate needs --seconds or --connections");
    if (!o.connectRate && o.count < o.conns) usage("--count must be at least --conns");
    return o;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

Clock::duration after(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

off_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Frames of "<13>MMM DD HH:MM:SS host app: message NNNNNN " with filler up to the size, so that receivers parse
// an ordinary RFC 3164 message and a lost one can be found by its sequence number; each frame ends with LF or
// starts with its length. A chunk holds as many frames as fit in one write; the sequence numbers are rewritten
// before every write.
class FrameChunk {
public:
    FrameChunk(const Options& o, std::size_t framesPerChunk) {
        char stamp[32];
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
        std::string prefix = std::string("<13>") + stamp + " host app: message ";
        const std::uint64_t highest = o.connectRate ? 999999 : (o.count ? o.count - 1 : 0);
        digits = std::max<std::size_t>(6, std::to_string(highest).size());
        std::string message = prefix + std::string(digits, '0') + " ";
        static constexpr std::string_view filler = "abcdefghijklmnopqrstuvwxyz0123456789 ";
        while (message.size() < o.size)
            message += filler.substr(0, std::min(filler.size(), o.size - message.size()));
        message.resize(o.size);
        std::string frame;
        if (o.framing == Framing::Octet) frame = std::to_string(o.size) + " ";
        sequenceAt = frame.size() + prefix.size();
        frame += message;
        if (o.framing == Framing::Lf) frame += '\n';
        if (sequenceAt + digits > frame.size()) digits = 0; // a tiny size has no room for the number
        frameSize = frame.size();
        frames = std::max<std::size_t>(1, framesPerChunk);
        buffer.reserve(frames * frameSize);
        for (std::size_t i = 0; i < frames; ++i)
            buffer += frame;
    }

    // Numbers the first n frames first .. first+n-1 and returns their octets.
    std::string_view fill(std::uint64_t first, std::size_t n) {
        n = std::min(n, frames);
        for (std::size_t i = 0; i < n && digits; ++i) {
            char* at = &buffer[i * frameSize + sequenceAt];
            std::uint64_t value = first + i;
            for (std::size_t d = digits; d-- > 0; value /= 10)
                at[d] = char('0' + value % 10);
        }
        return std::string_view(buffer.data(), n * frameSize);
    }

    std::size_t framesPerChunk() const { return frames; }
    std::size_t octetsPerFrame() const { return frameSize; }

private:
    std::string buffer;
    std::size_t frameSize = 0;
    std::size_t frames = 1;
    std::size_t sequenceAt = 0;
    std::size_t digits = 6;
};

// One client connection: a blocking TCP socket, with TLS on top when a context is given.
class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(); }

    // Connects (and shakes hands); on failure returns false with `error` set.
    bool open(const sockaddr_in& to, SSL_CTX* context) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return fail("socket", errno);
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

SSL_CTX* makeClientContext(const Options& o) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context) {
        std::fprintf(stderr, "tcp_load: SSL_CTX_new failed\n");
        std::exit(1);
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    if (o.tlsVersion == "1.2") SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    if (o.tlsVersion == "1.3") SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    // Every connection gets a full handshake: the connection rate is meant to cost what a new client costs.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    return context;
}

double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Watches the drain file until the senders are done and it has not grown for the idle period (or the drain
// timeout has passed since the senders finished). `sendersDone` tells whether they are, `sendEnd` when.
struct DrainWatch {
    off_t last = 0;
    Clock::time_point lastChange;
    bool timedOut = false;
};

template <typename Done, typename EndTime>
DrainWatch watchDrain(const Options& o, Clock::time_point start, Clock::time_point hardDeadline, Done sendersDone,
                      EndTime sendEnd) {
    DrainWatch w;
    w.lastChange = start;
    w.last = o.drainFile.empty() ? 0 : fileSize(o.drainFile);
    const auto idle = std::chrono::milliseconds(o.drainIdleMs);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto now = Clock::now();
        if (!o.drainFile.empty()) {
            const off_t size = fileSize(o.drainFile);
            if (size != w.last) {
                w.last = size;
                w.lastChange = now;
            }
        }
        if (sendersDone()) {
            const auto end = sendEnd();
            if (o.drainFile.empty()) break;
            if (now - std::max(w.lastChange, end) >= idle) break;
            if (now >= end + after(o.drainTimeoutSeconds)) {
                w.timedOut = true;
                break;
            }
        }
        if (now >= hardDeadline) {
            w.timedOut = true;
            break;
        }
    }
    return w;
}

// Shared by the sending threads.
struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned connected = 0; // threads that have their connection (or gave up on it)
    bool go = false;        // every thread may start sending
    Clock::time_point start;
    std::atomic<unsigned> finishedSending{0};
    std::atomic<std::uint64_t> sent{0};
    std::atomic<unsigned> closed{0};
    std::atomic<bool> failed{false};
    Clock::time_point lastSendEnd; // guarded by mutex
    std::string protocol, cipher;  // guarded by mutex
};

int runBulk(const Options& o, const sockaddr_in& to, SSL_CTX* context) {
    Progress progress;
    const auto hardDeadline = Clock::now() + after(o.timeoutSeconds + o.drainTimeoutSeconds);

    auto sender = [&](unsigned index, std::uint64_t first, std::uint64_t count) {
        Connection connection;
        bool ok = connection.open(to, context);
        if (!ok) {
            std::fprintf(stderr, "tcp_load: connection %u: %s\n", index, connection.error.c_str());
            progress.failed = true;
        }
        Clock::time_point deadline;
        {
            std::unique_lock lock(progress.mutex);
            if (ok && index == 0) {
                progress.protocol = connection.protocol();
                progress.cipher = connection.cipher();
            }
            ++progress.connected;
            progress.changed.notify_all();
            progress.changed.wait(lock, [&] { return progress.go; });
            deadline = progress.start + after(o.timeoutSeconds);
        }
        FrameChunk chunk(o, o.writeSize / (o.size + 8));
        std::uint64_t done = 0;
        while (ok && done < count) {
            const std::size_t n = std::size_t(std::min<std::uint64_t>(count - done, chunk.framesPerChunk()));
            if (!connection.writeAll(chunk.fill(first + done, n), deadline)) {
                std::fprintf(stderr, "tcp_load: connection %u: %s after %llu messages\n", index,
                             connection.error.c_str(), (unsigned long long)done);
                progress.failed = true;
                break;
            }
            done += n;
            progress.sent += n;
        }
        {
            std::lock_guard lock(progress.mutex);
            progress.lastSendEnd = std::max(progress.lastSendEnd, Clock::now());
        }
        ++progress.finishedSending;
        if (ok && connection.finish(Clock::now() + after(o.drainTimeoutSeconds))) ++progress.closed;
    };

    const auto connectStart = Clock::now();
    std::vector<std::thread> threads;
    std::uint64_t first = 0;
    for (unsigned i = 0; i < o.conns; ++i) {
        const std::uint64_t share = o.count / o.conns + (i < o.count % o.conns ? 1 : 0);
        threads.emplace_back(sender, i, first, share);
        first += share;
    }
    {
        std::unique_lock lock(progress.mutex);
        progress.changed.wait(lock, [&] { return progress.connected == o.conns; });
        progress.start = Clock::now();
        progress.go = true;
        progress.changed.notify_all();
    }
    const auto start = progress.start;
    const DrainWatch drain = watchDrain(
        o, start, hardDeadline, [&] { return progress.finishedSending == o.conns; },
        [&] {
            std::lock_guard lock(progress.mutex);
            return progress.lastSendEnd;
        });
    for (auto& t : threads)
        t.join();

    const double sendSeconds = seconds(progress.lastSendEnd - start);
    const std::uint64_t sent = progress.sent;
    std::printf("connections=%u connect_s=%.6f sent=%llu size=%zu framing=%s send_s=%.6f send_rate=%.0f "
                "timed_out=%d\n",
                o.conns, seconds(start - connectStart), (unsigned long long)sent, o.size,
                o.framing == Framing::Lf ? "lf" : "octet", sendSeconds,
                sendSeconds > 0 ? double(sent) / sendSeconds : 0.0, sent < o.count ? 1 : 0);
    if (!o.drainFile.empty())
        std::printf("drain_s=%.6f output_octets=%lld drain_timed_out=%d\n",
                    seconds(std::max(drain.lastChange, progress.lastSendEnd) - start), (long long)drain.last,
                    drain.timedOut ? 1 : 0);
    std::printf("closed=%u load_cpu_s=%.2f protocol=%s cipher=%s\n", progress.closed.load(), processCpuSeconds(),
                progress.protocol.empty() ? "none" : progress.protocol.c_str(),
                progress.cipher.empty() ? "none" : progress.cipher.c_str());
    return progress.failed || sent < o.count ? 3 : 0;
}

int runConnectRate(const Options& o, const sockaddr_in& to, SSL_CTX* context) {
    const auto start = Clock::now();
    // Without a time limit the count decides, but never later than the overall timeout.
    const double limit = o.seconds > 0 ? std::min(o.seconds, o.timeoutSeconds) : o.timeoutSeconds;
    const auto end = start + after(limit);
    std::atomic<std::uint64_t> claimed{0}, completed{0}, failed{0}, sequence{0}, openNanos{0}, closeNanos{0};
    std::atomic<unsigned> finished{0};
    std::mutex mutex;
    Clock::time_point lastEnd = start;        // when the last client stopped
    Clock::time_point lastCompletion = start; // when the last completed connection ended
    std::string protocol, cipher, firstError;

    auto client = [&] {
        FrameChunk chunk(o, 1);
        while (Clock::now() < end) {
            // A ticket per connection keeps the total at --connections however the threads interleave.
            if (o.connections && claimed.fetch_add(1) >= o.connections) break;
            Connection connection;
            const auto began = Clock::now();
            const auto deadline = began + std::chrono::seconds(ioTimeoutSeconds * 2);
            bool ok = connection.open(to, context);
            const auto opened = Clock::now();
            ok = ok && connection.writeAll(chunk.fill(sequence.fetch_add(1) % 1000000, 1), deadline);
            const auto written = Clock::now();
            ok = ok && connection.finish(deadline);
            if (ok) {
                // Where a connection's time goes: connect and handshake, then the close until the receiver's end.
                openNanos += std::uint64_t(std::chrono::nanoseconds(opened - began).count());
                const auto closed = Clock::now();
                closeNanos += std::uint64_t(std::chrono::nanoseconds(closed - written).count());
                std::lock_guard lock(mutex);
                lastCompletion = std::max(lastCompletion, closed);
                if (completed++ == 0) {
                    protocol = connection.protocol();
                    cipher = connection.cipher();
                }
            } else {
                ++failed;
                {
                    std::lock_guard lock(mutex);
                    if (firstError.empty()) firstError = connection.error.empty() ? "no close" : connection.error;
                }
                // A receiver that refuses us would otherwise be hammered tens of thousands of times a second.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        std::lock_guard lock(mutex);
        lastEnd = std::max(lastEnd, Clock::now());
        ++finished;
    };

    std::vector<std::thread> threads;
    for (unsigned i = 0; i < o.conns; ++i)
        threads.emplace_back(client);
    const auto hardDeadline = end + std::chrono::seconds(ioTimeoutSeconds * 2) + after(o.drainTimeoutSeconds);
    const DrainWatch drain = watchDrain(
        o, start, hardDeadline, [&] { return finished == o.conns; },
        [&] {
            std::lock_guard lock(mutex);
            return lastEnd;
        });
    for (auto& t : threads)
        t.join();

    // The rate's time runs to the end of the last completed connection: a connection that the receiver never
    // closes holds its client until the deadline, and that wait would otherwise count as the receiver's time.
    const double elapsed = seconds(lastCompletion - start);
    if (!firstError.empty())
        std::fprintf(stderr, "tcp_load: %llu connection(s) failed; the first: %s\n", (unsigned long long)failed.load(),
                     firstError.c_str());
    const double n = completed ? double(completed) : 1.0;
    std::printf("completed=%llu failed=%llu seconds=%.3f conn_rate=%.1f open_ms=%.3f close_ms=%.3f timed_out=%d\n",
                (unsigned long long)completed.load(), (unsigned long long)failed.load(), elapsed,
                elapsed > 0 ? double(completed) / elapsed : 0.0, double(openNanos) / n / 1e6,
                double(closeNanos) / n / 1e6, o.connections && completed + failed < o.connections ? 1 : 0);
    if (!o.drainFile.empty())
        std::printf("drain_s=%.6f output_octets=%lld drain_timed_out=%d\n",
                    seconds(std::max(drain.lastChange, lastEnd) - start), (long long)drain.last,
                    drain.timedOut ? 1 : 0);
    std::printf("load_cpu_s=%.2f protocol=%s cipher=%s\n", processCpuSeconds(),
                protocol.empty() ? "none" : protocol.c_str(), cipher.empty() ? "none" : cipher.c_str());
    return completed == 0 ? 3 : 0;
}

} // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    ::signal(SIGPIPE, SIG_IGN); // a receiver that goes away shows as a failed write, not as our death

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(o.port));
    if (::inet_pton(AF_INET, o.host.c_str(), &to.sin_addr) != 1) usage("--host must be an IPv4 address");

    SSL_CTX* context = o.tls ? makeClientContext(o) : nullptr;
    const int status = o.connectRate ? runConnectRate(o, to, context) : runBulk(o, to, context);
    if (context) SSL_CTX_free(context);
    return status;
}
