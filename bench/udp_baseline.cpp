// The least a UDP syslog printer has to do, as a yardstick for kestrun: one socket with a large receive buffer,
// recvmmsg() batches, and for every datagram the same two lines that kestrun prints with its defaults
//   From UDP/127.0.0.1:40000 (120 octets)
//   <13>Dec 16 12:00:00 host app: message 000123 ...
// collected in a large output buffer that is written to standard output whenever it is full or the socket has
// nothing more to read. There is no character-set work, no access rules, no peer history: whatever kestrun
// spends above this is the price of those.
//
//   udp_baseline --port N [--intf 127.0.0.1] [--rcvbuf OCTETS] [--count N] [--idle-ms MS] [--timeout-s S]
//                [--batch 64] [--max-len 2048] [--out-buffer 1048576] [--no-from]
//
// It stops after --count messages, after --idle-ms without a datagram (once one has arrived), after --timeout-s
// in all, or on SIGTERM/SIGINT, and reports on standard error what it received and the receive buffer it got.
//
// Built alone with g++ (no project libraries; bench_common.hpp sits next to it):
//   g++ -O2 -std=c++20 udp_baseline.cpp -o udp_baseline

#include "bench_common.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using bench::Clock;

constexpr bench::Tool tool{"udp_baseline", "--port N [--intf ADDR] [--rcvbuf OCTETS] [--count N] [--idle-ms MS] "
                                           "[--timeout-s S] [--batch N] [--max-len OCTETS] [--out-buffer OCTETS] "
                                           "[--no-from]"};

struct Options : bench::ReceiverOptions {
    std::size_t rcvbuf = 8 * 1024 * 1024;
    unsigned idleMs = 0; // 0: never stop for idleness
    unsigned batch = 64;

    bool parse(bench::CommandLine& args) {
        if (args.name() == "--rcvbuf")
            rcvbuf = args.number<std::size_t>();
        else if (args.name() == "--idle-ms")
            idleMs = args.number<unsigned>();
        else if (args.name() == "--batch")
            batch = args.number<unsigned>();
        else
            return ReceiverOptions::parse(args);
        return true;
    }

    void check(const bench::Tool& tool) {
        ReceiverOptions::check(tool);
        if (batch < 1 || batch > 1024) tool.usage("--batch must be 1-1024");
    }
};

// The "From" line's "UDP/address:port" of the last sender, kept: a benchmark has one sender, and inet_ntop per
// datagram would be measurable.
class SenderText {
public:
    std::string_view of(const sockaddr_storage& from, socklen_t length) {
        if (length == lastLength && std::memcmp(&from, &last, length) == 0) return text;
        std::memcpy(&last, &from, length);
        lastLength = length;
        text = bench::peerText("UDP", from);
        return text;
    }

private:
    sockaddr_storage last{};
    socklen_t lastLength = 0;
    std::string text;
};

} // namespace

int main(int argc, char** argv) {
    const Options o = bench::readOptions<Options>(argc, argv, tool);

    bench::stopOnSignals();

    int fd = ::socket(o.local.ss_family, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::perror("udp_baseline: socket");
        return 1;
    }

    // SO_RCVBUFFORCE ignores net.core.rmem_max but needs CAP_NET_ADMIN; SO_RCVBUF is capped by it. Either way
    // the kernel doubles the value for its bookkeeping, and getsockopt reports the doubled figure.
    const int asked = int(std::min<std::size_t>(o.rcvbuf, 1u << 30));
    const char* how = "SO_RCVBUFFORCE";
    if (asked > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) != 0) {
        how = "SO_RCVBUF";
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked) != 0) how = "nothing (both failed)";
    }
    int got = 0;
    socklen_t gotLength = sizeof got;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &gotLength);

    if (::bind(fd, reinterpret_cast<const sockaddr*>(&o.local), o.localLength) != 0) {
        std::perror("udp_baseline: bind");
        return 1;
    }
    std::fprintf(stderr,
                 "udp_baseline: listening on %s port %u; receive buffer asked %d with %s, kernel reports %d%s\n",
                 o.intf.c_str(), bench::boundPort(fd), asked, how, got,
                 (long long)got >= 2LL * asked ? "" : " (less than asked: capped by net.core.rmem_max)");

    // One slot of max-len octets per message of a batch; a longer datagram arrives cut (MSG_TRUNC set).
    std::vector<char> slots(o.batch * o.maxLen);
    std::vector<mmsghdr> headers(o.batch);
    std::vector<iovec> vectors(o.batch);
    std::vector<sockaddr_storage> senders(o.batch);
    auto rearm = [&] {
        for (unsigned i = 0; i < o.batch; ++i) {
            vectors[i] = {&slots[std::size_t(i) * o.maxLen], o.maxLen};
            headers[i].msg_hdr = {};
            headers[i].msg_hdr.msg_name = &senders[i];
            headers[i].msg_hdr.msg_namelen = sizeof senders[i];
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
    };

    bench::Output out(tool, o.outBuffer);
    SenderText senderText;
    std::uint64_t received = 0, octets = 0;
    const auto start = Clock::now();
    const auto deadline = start + bench::after(o.timeoutSeconds);
    const char* why = "stopped by signal";
    while (!bench::stopRequested) {
        if (o.count && received >= o.count) {
            why = "count reached";
            break;
        }
        if (Clock::now() >= deadline) {
            why = "timeout";
            break;
        }
        rearm();
        unsigned want = o.batch;
        if (o.count) want = unsigned(std::min<std::uint64_t>(want, o.count - received));
        int n = ::recvmmsg(fd, headers.data(), want, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                std::perror("udp_baseline: recvmmsg");
                break;
            }
            // Nothing queued: a good moment to write out what we have, then wait.
            out.flush();
            pollfd p{fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            int wait = int(std::clamp<long long>(left, 0, 1000));
            if (o.idleMs && received) wait = std::min<int>(wait, int(o.idleMs));
            int ready = ::poll(&p, 1, wait);
            if (ready == 0 && o.idleMs && received) {
                why = "idle";
                break;
            }
            continue;
        }
        for (int i = 0; i < n; ++i) {
            const std::size_t length = headers[i].msg_len;
            const char* text = static_cast<const char*>(vectors[i].iov_base);
            const std::string_view peer =
                o.noFrom ? std::string_view() : senderText.of(senders[i], headers[i].msg_hdr.msg_namelen);
            bench::printMessage(out, peer, length, std::string_view(text, std::min(length, o.maxLen)));
            octets += length;
        }
        received += unsigned(n);
    }
    out.flush();
    ::close(fd);
    std::fprintf(stderr, "udp_baseline: received=%llu octets=%llu (%s)\n", (unsigned long long)received,
                 (unsigned long long)octets, why);
    return 0;
}
