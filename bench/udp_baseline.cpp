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
// Built alone with g++ (no project libraries): g++ -O2 -std=c++20 udp_baseline.cpp -o udp_baseline

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string intf = "127.0.0.1";
    unsigned port = 0; // 0 binds any free port and reports it
    std::size_t rcvbuf = 8 * 1024 * 1024;
    std::uint64_t count = 0; // 0: no limit
    unsigned idleMs = 0;     // 0: never stop for idleness
    double timeoutSeconds = 600;
    unsigned batch = 64;
    std::size_t maxLen = 2048; // longer datagrams are cut, as kestrun's default maximum message size does
    std::size_t outBuffer = 1024 * 1024;
    bool noFrom = false;
};

volatile sig_atomic_t stopRequested = 0;
void onSignal(int) {
    stopRequested = 1;
}

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "udp_baseline: %s\n"
                 "usage: udp_baseline --port N [--intf ADDR] [--rcvbuf OCTETS] [--count N] [--idle-ms MS] "
                 "[--timeout-s S] [--batch N] [--max-len OCTETS] [--out-buffer OCTETS] [--no-from]\n",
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
        if (name == "--no-from") {
            o.noFrom = true;
            continue;
        }
        if (i + 1 >= argc) usage("option without its value");
        const char* value = argv[++i];
        if (name == "--intf")
            o.intf = value;
        else if (name == "--port")
            o.port = number<unsigned>(name, value);
        else if (name == "--rcvbuf")
            o.rcvbuf = number<std::size_t>(name, value);
        else if (name == "--count")
            o.count = number<std::uint64_t>(name, value);
        else if (name == "--idle-ms")
            o.idleMs = number<unsigned>(name, value);
        else if (name == "--timeout-s")
            o.timeoutSeconds = number<double>(name, value);
        else if (name == "--batch")
            o.batch = number<unsigned>(name, value);
        else if (name == "--max-len")
            o.maxLen = number<std::size_t>(name, value);
        else if (name == "--out-buffer")
            o.outBuffer = number<std::size_t>(name, value);
        else
            usage(("unknown option " + std::string(name)).c_str());
    }
    if (o.port > 65535) usage("--port must be 0-65535");
    if (o.batch < 1 || o.batch > 1024) usage("--batch must be 1-1024");
    if (o.maxLen < 1 || o.maxLen > 65535) usage("--max-len must be 1-65535");
    o.outBuffer = std::max(o.outBuffer, o.maxLen + 128);
    return o;
}

// Standard output, written in large pieces.
class Output {
public:
    explicit Output(std::size_t capacity)
        : buffer(capacity) {}

    // Room for `octets` more, writing out what is there first if needed.
    char* reserve(std::size_t octets) {
        if (used + octets > buffer.size()) flush();
        return buffer.data() + used;
    }
    void commit(std::size_t octets) { used += octets; }

    void flush() {
        std::size_t done = 0;
        while (done < used) {
            ssize_t n = ::write(STDOUT_FILENO, buffer.data() + done, used - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                std::perror("udp_baseline: write");
                std::exit(1);
            }
            done += std::size_t(n);
        }
        used = 0;
    }

private:
    std::vector<char> buffer;
    std::size_t used = 0;
};

// "UDP/" + address + ":" + port, IPv6 addresses in brackets; kept for the last sender, since a benchmark
// has one sender and inet_ntop per datagram would be measurable.
class SenderText {
public:
    std::string_view of(const sockaddr_storage& from, socklen_t length) {
        if (length == lastLength && std::memcmp(&from, &last, length) == 0) return text;
        std::memcpy(&last, &from, length);
        lastLength = length;
        char address[INET6_ADDRSTRLEN] = "?";
        unsigned port = 0;
        if (from.ss_family == AF_INET) {
            auto* in = reinterpret_cast<const sockaddr_in*>(&from);
            ::inet_ntop(AF_INET, &in->sin_addr, address, sizeof address);
            port = ntohs(in->sin_port);
            text = std::string(address);
        } else if (from.ss_family == AF_INET6) {
            auto* in6 = reinterpret_cast<const sockaddr_in6*>(&from);
            ::inet_ntop(AF_INET6, &in6->sin6_addr, address, sizeof address);
            port = ntohs(in6->sin6_port);
            text = "[" + std::string(address) + "]";
        }
        text = "UDP/" + text + ":" + std::to_string(port);
        return text;
    }

private:
    sockaddr_storage last{};
    socklen_t lastLength = 0;
    std::string text;
};

char* put(char* at, std::string_view s) {
    std::memcpy(at, s.data(), s.size());
    return at + s.size();
}

} // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a blocked poll() must return so that we can leave
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    sockaddr_storage local{};
    socklen_t localLength = 0;
    auto* local4 = reinterpret_cast<sockaddr_in*>(&local);
    auto* local6 = reinterpret_cast<sockaddr_in6*>(&local);
    if (::inet_pton(AF_INET, o.intf.c_str(), &local4->sin_addr) == 1) {
        local4->sin_family = AF_INET;
        local4->sin_port = htons(std::uint16_t(o.port));
        localLength = sizeof *local4;
    } else if (::inet_pton(AF_INET6, o.intf.c_str(), &local6->sin6_addr) == 1) {
        local6->sin6_family = AF_INET6;
        local6->sin6_port = htons(std::uint16_t(o.port));
        localLength = sizeof *local6;
    } else {
        usage("--intf must be an IPv4 or IPv6 address");
    }

    int fd = ::socket(local.ss_family, SOCK_DGRAM, 0);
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

    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), localLength) != 0) {
        std::perror("udp_baseline: bind");
        return 1;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    const unsigned boundPort = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                                                : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    std::fprintf(stderr,
                 "udp_baseline: listening on %s port %u; receive buffer asked %d with %s, kernel reports %d%s\n",
                 o.intf.c_str(), boundPort, asked, how, got,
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

    Output out(o.outBuffer);
    SenderText senderText;
    std::uint64_t received = 0, octets = 0;
    const auto start = Clock::now();
    const auto deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.timeoutSeconds));
    const char* why = "stopped by signal";
    while (!stopRequested) {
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
            std::size_t shown = std::min(length, o.maxLen);
            while (shown && static_cast<unsigned char>(text[shown - 1]) < 0x20)
                --shown; // trailing CR, LF, NUL
            char* at = out.reserve(shown + 96);
            char* begin = at;
            if (!o.noFrom) {
                at = put(at, "From ");
                at = put(at, senderText.of(senders[i], headers[i].msg_hdr.msg_namelen));
                at = put(at, " (");
                at = std::to_chars(at, at + 24, length).ptr;
                at = put(at, " octets)\n");
            }
            at = put(at, std::string_view(text, shown));
            *at++ = '\n';
            out.commit(std::size_t(at - begin));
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
