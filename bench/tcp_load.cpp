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
//            [--count 1000000] [--write-size 65536] [--timeout-s 120] [--sources N]
//            [--connect-rate (--seconds S | --connections C | both)]
//            [--drain-file PATH [--drain-idle-ms 500] [--drain-timeout-s 60]]
//
// --sources N makes the receiver see N senders: connection (or connection-rate client) i binds to 127.0.0.(2 + i % N)
// before it connects, so it needs a loopback --host (N is 1-253: 127.0.0.2 to 127.0.0.254). Without it every
// connection comes from whatever address the routing picks (127.0.0.1 on loopback).
//
// With --drain-file it watches that file (a receiver's output) from the first send until the sending has ended
// and the file has then stopped growing for the idle period, and reports when it last grew, counted from the
// first send: the receiver's "drained" time (see DrainOptions in bench_common.hpp).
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
// Built alone with g++ (bench_common.hpp and stream_client.hpp sit next to it):
//   g++ -O2 -std=c++20 -pthread tcp_load.cpp -o tcp_load -lssl -lcrypto

#include "bench_common.hpp"
#include "stream_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using bench::after;
using bench::Clock;
using bench::Connection;
using bench::ioTimeoutSeconds;
using bench::seconds;

constexpr bench::Tool tool{"tcp_load", "--port N [--host ADDR] [--conns K] [--framing lf|octet] [--size OCTETS] "
                                       "[--tls [--tls-version 1.2|1.3]] [--count N] [--write-size OCTETS] "
                                       "[--timeout-s S] [--sources N] [--connect-rate (--seconds S | --connections C)] "
                                       "[--drain-file PATH [--drain-idle-ms MS] [--drain-timeout-s S]]"};

enum class Framing { Lf, Octet };

struct Options : bench::LoadOptions {
    unsigned conns = 1;
    Framing framing = Framing::Lf;
    bool tls = false;
    std::string tlsVersion; // empty: the highest both sides have
    std::size_t writeSize = 65536;
    bool connectRate = false;
    double seconds = 0;            // connection rate: stop after this long (0: no time limit)
    std::uint64_t connections = 0; // connection rate: stop after this many completed (0: no count limit)
    unsigned sources = 0;          // loopback source addresses to connect from (0: the routing's choice)

    bool parse(bench::CommandLine& args) {
        const std::string_view name = args.name();
        if (name == "--tls")
            tls = true;
        else if (name == "--connect-rate")
            connectRate = true;
        else if (name == "--conns")
            conns = args.number<unsigned>();
        else if (name == "--framing") {
            const std::string_view value = args.text();
            if (value == "lf")
                framing = Framing::Lf;
            else if (value == "octet")
                framing = Framing::Octet;
            else
                tool.usage("--framing must be lf or octet");
        } else if (name == "--tls-version")
            tlsVersion = args.text();
        else if (name == "--write-size")
            writeSize = args.number<std::size_t>();
        else if (name == "--seconds")
            seconds = args.number<double>();
        else if (name == "--connections")
            connections = args.number<std::uint64_t>();
        else if (name == "--sources")
            sources = args.number<unsigned>();
        else
            return LoadOptions::parse(args);
        return true;
    }

    void check(const bench::Tool& tool) {
        LoadOptions::check(tool);
        if (conns < 1 || conns > 1000) tool.usage("--conns must be 1-1000");
        if (size < 8 || size > 99999) tool.usage("--size must be 8-99999");
        if (writeSize < 1) tool.usage("--write-size must be positive");
        if (!tlsVersion.empty() && tlsVersion != "1.2" && tlsVersion != "1.3")
            tool.usage("--tls-version must be 1.2 or 1.3");
        if (connectRate && seconds <= 0 && connections == 0)
            tool.usage("--connect-rate needs --seconds or --connections");
        if (!connectRate && count < conns) tool.usage("--count must be at least --conns");
        if (sources > 253) tool.usage("--sources must be 0-253");
        // A source on 127/8 reaches only a destination on loopback.
        if (sources && (ntohl(to.sin_addr.s_addr) >> 24) != 127) tool.usage("--sources needs a loopback --host");
    }

    // The address that connection `index` binds before connecting: 127.0.0.(2 + index % sources), any port.
    sockaddr_in source(unsigned index) const {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl((127u << 24) | (2 + index % sources));
        return from;
    }
};

// Frames of the benchmark message (bench::MessageText), each ending with LF or starting with its length. A chunk
// holds as many frames as fit in one write; the sequence numbers are rewritten before every write.
class FrameChunk {
public:
    FrameChunk(const Options& o, std::size_t framesPerChunk)
        : message(o.size, o.connectRate ? 999999 : (o.count ? o.count - 1 : 0)) {
        std::string frame;
        if (o.framing == Framing::Octet) frame = std::to_string(o.size) + " ";
        messageAt = frame.size();
        frame += message.text;
        if (o.framing == Framing::Lf) frame += '\n';
        frameSize = frame.size();
        frames = std::max<std::size_t>(1, framesPerChunk);
        buffer.reserve(frames * frameSize);
        for (std::size_t i = 0; i < frames; ++i)
            buffer += frame;
    }

    // Numbers the first n frames first .. first+n-1 and returns their octets.
    std::string_view fill(std::uint64_t first, std::size_t n) {
        n = std::min(n, frames);
        for (std::size_t i = 0; i < n; ++i)
            message.number(&buffer[i * frameSize + messageAt], first + i);
        return std::string_view(buffer.data(), n * frameSize);
    }

    std::size_t framesPerChunk() const { return frames; }
    std::size_t octetsPerFrame() const { return frameSize; }

private:
    bench::MessageText message;
    std::string buffer;
    std::size_t frameSize = 0;
    std::size_t frames = 1;
    std::size_t messageAt = 0; // where the message starts in a frame, after an octet count
};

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
    const auto hardDeadline = Clock::now() + after(o.timeoutSeconds + o.drain.timeoutSeconds);

    auto sender = [&](unsigned index, std::uint64_t first, std::uint64_t count) {
        Connection connection;
        const sockaddr_in from = o.sources ? o.source(index) : sockaddr_in{};
        bool ok = connection.open(to, context, o.sources ? &from : nullptr);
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
        if (ok && connection.finish(Clock::now() + after(o.drain.timeoutSeconds))) ++progress.closed;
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
    const bench::DrainWatch drain = bench::watchDrain(
        o.drain, start, hardDeadline, [&] { return progress.finishedSending == o.conns; },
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
    if (!o.drain.file.empty()) bench::printDrain(drain, start, progress.lastSendEnd);
    std::printf("closed=%u load_cpu_s=%.2f protocol=%s cipher=%s\n", progress.closed.load(), bench::processCpuSeconds(),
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

    auto client = [&](unsigned index) {
        FrameChunk chunk(o, 1);
        const sockaddr_in from = o.sources ? o.source(index) : sockaddr_in{};
        while (Clock::now() < end) {
            // A ticket per connection keeps the total at --connections however the threads interleave.
            if (o.connections && claimed.fetch_add(1) >= o.connections) break;
            Connection connection;
            const auto began = Clock::now();
            const auto deadline = began + std::chrono::seconds(ioTimeoutSeconds * 2);
            bool ok = connection.open(to, context, o.sources ? &from : nullptr);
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
        threads.emplace_back(client, i);
    const auto hardDeadline = end + std::chrono::seconds(ioTimeoutSeconds * 2) + after(o.drain.timeoutSeconds);
    const bench::DrainWatch drain = bench::watchDrain(
        o.drain, start, hardDeadline, [&] { return finished == o.conns; },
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
    if (!o.drain.file.empty()) bench::printDrain(drain, start, lastEnd);
    std::printf("load_cpu_s=%.2f protocol=%s cipher=%s\n", bench::processCpuSeconds(),
                protocol.empty() ? "none" : protocol.c_str(), cipher.empty() ? "none" : cipher.c_str());
    return completed == 0 ? 3 : 0;
}

} // namespace

int main(int argc, char** argv) {
    const Options o = bench::readOptions<Options>(argc, argv, tool);
    ::signal(SIGPIPE, SIG_IGN); // a receiver that goes away shows as a failed write, not as our death

    SSL_CTX* context = o.tls ? bench::makeClientContext(o.tlsVersion, tool) : nullptr;
    const int status = o.connectRate ? runConnectRate(o, o.to, context) : runBulk(o, o.to, context);
    if (context) SSL_CTX_free(context);
    return status;
}
