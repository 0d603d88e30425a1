// Soak load generator: one phase of bench/soak.sh. Opens --conns connections (one thread each, blocking sockets,
// TLS with --tls), waits until every one is connected (and has shaken hands), then each sends its share of
// --count sequence-numbered messages (soak_message.hpp) as fast as the receiver takes them, in writes of up to
// --write-size octets. Even connections frame with LF, odd ones with an octet count.
//
// --reset-percent R picks R % of the connections, spread evenly (every fifth for 20), to stop at a point between
// 10 % and 90 % of their share that depends on the connection, write part of the next frame (one octet at least,
// all but its last octet at most) and end with a TCP reset (SO_LINGER 0, then close: what is still in the send
// buffer is dropped, no FIN, no close_notify), as a client that dies in the middle of a write. Every other
// connection closes politely (close_notify, the TCP write side, then reads until the receiver has closed), so
// that nothing it sent is lost on its side.
//
//   soak_load --port N --phase P --manifest PATH [--host 127.0.0.1] [--conns 100] [--count 1000000] [--size 120]
//             [--reset-percent 0] [--tls [--tls-version 1.2|1.3]] [--write-size 65536] [--timeout-s 300]
//             [--drain-file PATH [--drain-idle-ms 500] [--drain-timeout-s 60]]
//
// The manifest gets one line per connection, "conn port sent reset": its own port (as the receiver's "From" line
// shows it; 0 if it never connected), how many messages it wrote in full before it closed or reset (the part of
// a frame before a reset does not count), and 1 when it was reset. soak_check compares the receiver's output with it. On standard output, key=value:
//   connections=100 connect_s=0.021 sent=1000000 reset_conns=20 reset_sent=98765 send_s=1.9 send_rate=520000
//   drain_s=2.1 output_octets=... drain_timed_out=0
//   closed=80 failed=0 load_cpu_s=1.2 protocol=TCP cipher=none
// closed: polite connections that saw the receiver close after their last message; failed: connections that
// could not connect or whose writes failed (the status is then 3).
//
// Built alone with g++ (bench_common.hpp, stream_client.hpp and soak_message.hpp sit next to it):
//   g++ -O2 -std=c++20 -pthread soak_load.cpp -o soak_load -lssl -lcrypto

#include "bench_common.hpp"
#include "soak_message.hpp"
#include "stream_client.hpp"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::after;
using bench::Clock;
using bench::Connection;
using bench::seconds;

constexpr bench::Tool tool{"soak_load", "--port N --phase P --manifest PATH [--host ADDR] [--conns K] [--count N] "
                                        "[--size OCTETS] [--reset-percent R] [--tls [--tls-version 1.2|1.3]] "
                                        "[--write-size OCTETS] [--timeout-s S] "
                                        "[--drain-file PATH [--drain-idle-ms MS] [--drain-timeout-s S]]"};

struct Options : bench::LoadOptions {
    unsigned phase = 0;
    unsigned conns = 100;
    unsigned resetPercent = 0;
    bool tls = false;
    std::string tlsVersion;
    std::size_t writeSize = 65536;
    std::string manifest;

    Options() { timeoutSeconds = 300; }

    bool parse(bench::CommandLine& args) {
        const std::string_view name = args.name();
        if (name == "--phase")
            phase = args.number<unsigned>();
        else if (name == "--conns")
            conns = args.number<unsigned>();
        else if (name == "--reset-percent")
            resetPercent = args.number<unsigned>();
        else if (name == "--tls")
            tls = true;
        else if (name == "--tls-version")
            tlsVersion = args.text();
        else if (name == "--write-size")
            writeSize = args.number<std::size_t>();
        else if (name == "--manifest")
            manifest = args.text();
        else
            return LoadOptions::parse(args);
        return true;
    }

    void check(const bench::Tool& tool) {
        LoadOptions::check(tool);
        if (phase < 1 || phase > 9) tool.usage("--phase must be 1-9");
        if (conns < 1 || conns > 1000) tool.usage("--conns must be 1-1000");
        if (resetPercent > 100) tool.usage("--reset-percent must be 0-100");
        if (size < 64 || size > 1300) tool.usage("--size must be 64-1300 (messages are size/2 to size*3/2 octets)");
        if (count < 10 * conns) tool.usage("--count must be at least 10 messages per connection");
        if (writeSize < 1) tool.usage("--write-size must be positive");
        if (!tlsVersion.empty() && tlsVersion != "1.2" && tlsVersion != "1.3")
            tool.usage("--tls-version must be 1.2 or 1.3");
        if (manifest.empty()) tool.usage("--manifest is required");
    }
};

// What one connection is asked to do.
struct Plan {
    unsigned conn = 0;
    std::uint64_t share = 0;   // messages it has to send
    bool octetCounted = false; // else LF-framed
    bool resets = false;
    std::uint64_t resetAt = 0; // with `resets`: the messages it writes in full before the reset
};

// What it did.
struct Outcome {
    unsigned port = 0;
    std::uint64_t sent = 0; // messages written in full
    bool closed = false;    // polite close, and the receiver closed too
    bool failed = false;
};

std::vector<Plan> makePlans(const Options& o) {
    std::vector<Plan> plans(o.conns);
    for (unsigned c = 0; c < o.conns; ++c) {
        Plan& p = plans[c];
        p.conn = c;
        p.share = o.count / o.conns + (c < o.count % o.conns ? 1 : 0);
        p.octetCounted = c % 2 == 1;
        // Exactly conns * percent / 100 connections reset, evenly spread: c is picked when the running total of
        // resets steps up between c and c + 1.
        p.resets = (std::uint64_t(c + 1) * o.resetPercent) / 100 != (std::uint64_t(c) * o.resetPercent) / 100;
        if (p.resets) p.resetAt = p.share / 10 + soak::mix((std::uint64_t(o.phase) << 32) | c) % (p.share * 8 / 10);
    }
    return plans;
}

// Frames messages first.. of one connection into one write of about `writeSize` octets (at least one message),
// stopping at `end`. Returns the number of messages framed.
std::size_t frameChunk(std::string& chunk, std::string& text, const Options& o, const Plan& p, std::uint64_t first,
                       std::uint64_t end) {
    chunk.clear();
    std::size_t n = 0;
    for (std::uint64_t s = first; s < end && (n == 0 || chunk.size() < o.writeSize); ++s, ++n) {
        soak::messageText(text, o.phase, p.conn, s, o.size);
        if (p.octetCounted) {
            chunk += std::to_string(text.size());
            chunk += ' ';
            chunk += text;
        } else {
            chunk += text;
            chunk += '\n';
        }
    }
    return n;
}

// Shared by the sending threads.
struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned connected = 0; // threads that have their connection (or gave up on it)
    bool go = false;        // every thread may start sending
    Clock::time_point start;
    unsigned finishedSending = 0;  // guarded by mutex
    Clock::time_point lastSendEnd; // guarded by mutex
    std::string protocol = "none", cipher = "none"; // guarded by mutex
};

int run(const Options& o, SSL_CTX* context) {
    const std::vector<Plan> plans = makePlans(o);
    std::vector<Outcome> outcomes(o.conns);
    Progress progress;
    const auto hardDeadline = Clock::now() + after(o.timeoutSeconds + o.drain.timeoutSeconds);

    auto sender = [&](const Plan& plan, Outcome& out) {
        Connection connection;
        bool ok = connection.open(o.to, context);
        if (!ok) std::fprintf(stderr, "soak_load: connection %u: %s\n", plan.conn, connection.error.c_str());
        out.port = ok ? connection.localPort() : 0;
        Clock::time_point deadline;
        {
            std::unique_lock lock(progress.mutex);
            if (ok && plan.conn == 0) {
                progress.protocol = connection.protocol();
                progress.cipher = connection.cipher();
            }
            ++progress.connected;
            progress.changed.notify_all();
            progress.changed.wait(lock, [&] { return progress.go; });
            deadline = progress.start + after(o.timeoutSeconds);
        }
        const std::uint64_t end = plan.resets ? plan.resetAt : plan.share;
        std::string chunk, text;
        chunk.reserve(o.writeSize + 2 * o.size + 16);
        while (ok && out.sent < end) {
            const std::size_t n = frameChunk(chunk, text, o, plan, out.sent, end);
            if (!connection.writeAll(chunk, deadline)) {
                std::fprintf(stderr, "soak_load: connection %u: %s after %llu messages\n", plan.conn,
                             connection.error.c_str(), (unsigned long long)out.sent);
                ok = false;
                break;
            }
            out.sent += n;
        }
        out.failed = !ok;
        {
            std::lock_guard lock(progress.mutex);
            progress.lastSendEnd = std::max(progress.lastSendEnd, Clock::now());
            ++progress.finishedSending;
        }
        if (!ok) return;
        if (plan.resets) {
            // A client that dies in the middle of a write: part of the next frame, then the reset.
            frameChunk(chunk, text, o, plan, plan.resetAt, plan.resetAt + 1);
            const std::size_t part = 1 + std::size_t(soak::mix(plan.resetAt) % (chunk.size() - 1));
            if (!connection.writeAll(std::string_view(chunk).substr(0, part), deadline)) {
                std::fprintf(stderr, "soak_load: connection %u: %s before its reset\n", plan.conn,
                             connection.error.c_str());
                out.failed = true;
            }
            connection.reset();
        } else {
            out.closed = connection.finish(Clock::now() + after(o.drain.timeoutSeconds));
        }
    };

    const auto connectStart = Clock::now();
    std::vector<std::thread> threads;
    for (unsigned c = 0; c < o.conns; ++c)
        threads.emplace_back(sender, std::cref(plans[c]), std::ref(outcomes[c]));
    {
        std::unique_lock lock(progress.mutex);
        progress.changed.wait(lock, [&] { return progress.connected == o.conns; });
        progress.start = Clock::now();
        progress.go = true;
        progress.changed.notify_all();
    }
    const auto start = progress.start;
    const bench::DrainWatch drain = bench::watchDrain(
        o.drain, start, hardDeadline,
        [&] {
            std::lock_guard lock(progress.mutex);
            return progress.finishedSending == o.conns;
        },
        [&] {
            std::lock_guard lock(progress.mutex);
            return progress.lastSendEnd;
        });
    for (auto& t : threads)
        t.join();

    std::FILE* manifest = std::fopen(o.manifest.c_str(), "w");
    if (!manifest) {
        std::fprintf(stderr, "soak_load: cannot write %s: %s\n", o.manifest.c_str(), std::strerror(errno));
        return 1;
    }
    std::uint64_t sent = 0, resetSent = 0;
    unsigned resetConns = 0, closed = 0, failed = 0;
    for (unsigned c = 0; c < o.conns; ++c) {
        const Outcome& out = outcomes[c];
        std::fprintf(manifest, "%u %u %llu %d\n", c, out.port, (unsigned long long)out.sent,
                     plans[c].resets && !out.failed ? 1 : 0);
        sent += out.sent;
        if (plans[c].resets && !out.failed) {
            ++resetConns;
            resetSent += out.sent;
        }
        closed += out.closed ? 1 : 0;
        failed += out.failed ? 1 : 0;
    }
    if (std::fclose(manifest) != 0) {
        std::fprintf(stderr, "soak_load: cannot write %s\n", o.manifest.c_str());
        return 1;
    }

    const double sendSeconds = seconds(progress.lastSendEnd - start);
    std::printf("connections=%u connect_s=%.6f sent=%llu reset_conns=%u reset_sent=%llu send_s=%.6f "
                "send_rate=%.0f\n",
                o.conns, seconds(start - connectStart), (unsigned long long)sent, resetConns,
                (unsigned long long)resetSent, sendSeconds, sendSeconds > 0 ? double(sent) / sendSeconds : 0.0);
    if (!o.drain.file.empty()) bench::printDrain(drain, start, progress.lastSendEnd);
    std::printf("closed=%u failed=%u load_cpu_s=%.2f protocol=%s cipher=%s\n", closed, failed, bench::processCpuSeconds(),
                progress.protocol.c_str(), progress.cipher.c_str());
    return failed ? 3 : 0;
}

} // namespace

int main(int argc, char** argv) {
    const Options o = bench::readOptions<Options>(argc, argv, tool);
    ::signal(SIGPIPE, SIG_IGN); // a receiver that goes away shows as a failed write, not as our death

    SSL_CTX* context = o.tls ? bench::makeClientContext(o.tlsVersion, tool) : nullptr;
    const int status = run(o, context);
    if (context) SSL_CTX_free(context);
    return status;
}
