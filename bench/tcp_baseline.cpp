// The least a TCP syslog printer has to do, as a yardstick for kestrun: one thread, one epoll set, non-blocking
// sockets, large reads, and for every message the same two lines that kestrun prints with its defaults
//   From TCP/127.0.0.1:40000 (120 octets)
//   <13>Dec 16 12:00:00 host app: message 000123 ...
// collected in a large output buffer that is written to standard output whenever it is full or no socket has
// anything more to read. There is no character-set work, no access rules, no limits, no peer history and no
// locking: whatever kestrun spends above this is the price of those.
//
// Framing is kept simple. A message runs up to the next LF (a run of LFs separates messages once; a CR before
// the LF goes with the trailing control octets that are not printed); unless --no-octet is given, a message that starts
// with digits and a space is taken as octet-counted ("LEN " then LEN octets), without the checks and recoveries that a
// real receiver makes (no "<" check; an oversized length is cut to --max-len). A delimiter-framed message longer than
// --max-len is cut there, and whatever is left when a client closes is printed as one last message.
//
//   tcp_baseline --port N [--intf 127.0.0.1] [--count N] [--timeout-s S] [--max-len 2048] [--read-size 262144]
//                [--out-buffer 1048576] [--no-octet] [--no-from]
//
// It stops after --count messages, after --timeout-s in all, or on SIGTERM/SIGINT, and reports on standard
// error what it received.
//
// Built alone with g++ (no project libraries; bench_common.hpp sits next to it):
//   g++ -O2 -std=c++20 tcp_baseline.cpp -o tcp_baseline

#include "bench_common.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

using bench::Clock;

constexpr bench::Tool tool{"tcp_baseline", "--port N [--intf ADDR] [--count N] [--timeout-s S] [--max-len OCTETS] "
                                           "[--read-size OCTETS] [--out-buffer OCTETS] [--no-octet] [--no-from]"};

struct Options : bench::ReceiverOptions {
    std::size_t readSize = 256 * 1024;
    bool octetCounting = true;

    bool parse(bench::CommandLine& args) {
        if (args.name() == "--no-octet")
            octetCounting = false;
        else if (args.name() == "--read-size")
            readSize = args.number<std::size_t>();
        else
            return ReceiverOptions::parse(args);
        return true;
    }

    void check(const bench::Tool& tool) {
        ReceiverOptions::check(tool);
        if (readSize < 4096) tool.usage("--read-size must be at least 4096");
    }
};

bool isDelimiter(char c) {
    return c == '\n';
}

// One client: its socket, its "TCP/address:port" text (made once, at accept) and the octets of its last read
// that were not framed yet (at most one largest frame).
struct Client {
    int fd = -1;
    std::string peer;
    std::string rest;
};

class Printer {
public:
    Printer(const Options& o, bench::Output& out)
        : o(o)
        , out(out) {}

    void print(const Client& client, std::string_view message) {
        bench::printMessage(out, o.noFrom ? std::string_view() : std::string_view(client.peer), message.size(),
                            message);
        ++received;
        octets += message.size();
    }

    // Prints every message that `data` holds complete and returns how many octets were used. With `last`
    // (the client has closed) whatever remains is printed as it is.
    std::size_t frame(const Client& client, std::string_view data, bool last) {
        const std::size_t total = data.size();
        for (;;) {
            while (!data.empty() && isDelimiter(data.front()))
                data.remove_prefix(1);
            if (data.empty()) break;
            if (o.octetCounting && data.front() >= '0' && data.front() <= '9') {
                std::size_t digits = 0, length = 0;
                while (digits < data.size() && digits < 6 && data[digits] >= '0' && data[digits] <= '9')
                    length = length * 10 + std::size_t(data[digits++] - '0');
                if (digits == data.size() && !last) break; // the length field is not complete yet
                if (digits < data.size() && data[digits] == ' ') {
                    const std::size_t body = std::min(length, o.maxLen);
                    if (data.size() - digits - 1 < body) {
                        if (!last) break; // wait for the rest of the frame
                        print(client, data.substr(digits + 1));
                        data = {};
                        break;
                    }
                    print(client, data.substr(digits + 1, body));
                    data.remove_prefix(digits + 1 + body);
                    continue;
                }
                // Digits without a space: an ordinary delimited message that happens to start with a digit.
            }
            const std::size_t scan = std::min(data.size(), o.maxLen + 1);
            const void* lf = std::memchr(data.data(), '\n', scan);
            std::size_t length = lf ? std::size_t(static_cast<const char*>(lf) - data.data()) : scan;
            if (!lf && length <= o.maxLen && !last) break; // incomplete: wait for its LF
            length = std::min(length, o.maxLen);
            print(client, data.substr(0, length));
            data.remove_prefix(length);
        }
        return total - data.size();
    }

    std::uint64_t received = 0, octets = 0;

private:
    const Options& o;
    bench::Output& out;
};

} // namespace

int main(int argc, char** argv) {
    const Options o = bench::readOptions<Options>(argc, argv, tool);

    bench::stopOnSignals();

    int listener = ::socket(o.local.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (listener < 0) {
        std::perror("tcp_baseline: socket");
        return 1;
    }
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&o.local), o.localLength) != 0) {
        std::perror("tcp_baseline: bind");
        return 1;
    }
    if (::listen(listener, SOMAXCONN) != 0) {
        std::perror("tcp_baseline: listen");
        return 1;
    }
    std::fprintf(stderr, "tcp_baseline: listening on %s port %u\n", o.intf.c_str(), bench::boundPort(listener));

    int poller = ::epoll_create1(0);
    if (poller < 0) {
        std::perror("tcp_baseline: epoll_create1");
        return 1;
    }
    epoll_event listenEvent{};
    listenEvent.events = EPOLLIN;
    listenEvent.data.ptr = nullptr; // the listener; clients carry their Client*
    ::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &listenEvent);

    bench::Output out(tool, o.outBuffer);
    Printer printer(o, out);
    std::unordered_map<Client*, std::unique_ptr<Client>> clients;
    std::uint64_t accepted = 0;
    // One read buffer for all clients: a client's kept remainder goes to its front, the read lands behind it.
    std::vector<char> readBuffer(o.readSize + o.maxLen + 16);

    auto drop = [&](Client* client) {
        ::epoll_ctl(poller, EPOLL_CTL_DEL, client->fd, nullptr);
        ::close(client->fd);
        clients.erase(client);
    };

    const auto deadline = Clock::now() + bench::after(o.timeoutSeconds);
    const char* why = "stopped by signal";
    std::vector<epoll_event> events(64);
    while (!bench::stopRequested) {
        if (o.count && printer.received >= o.count) {
            why = "count reached";
            break;
        }
        if (Clock::now() >= deadline) {
            why = "timeout";
            break;
        }
        int n = ::epoll_wait(poller, events.data(), int(events.size()), 0);
        if (n == 0) {
            // Nothing ready: a good moment to write out what we have, then wait.
            out.flush();
            n = ::epoll_wait(poller, events.data(), int(events.size()), 1000);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            std::perror("tcp_baseline: epoll_wait");
            break;
        }
        for (int i = 0; i < n; ++i) {
            auto* client = static_cast<Client*>(events[i].data.ptr);
            if (!client) {
                for (;;) {
                    sockaddr_storage from{};
                    socklen_t fromLength = sizeof from;
                    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &fromLength, SOCK_NONBLOCK);
                    if (fd < 0) break; // EAGAIN, or an error that the next readiness retries
                    auto owned = std::make_unique<Client>();
                    owned->fd = fd;
                    owned->peer = bench::peerText("TCP", from);
                    epoll_event e{};
                    e.events = EPOLLIN | EPOLLRDHUP;
                    e.data.ptr = owned.get();
                    ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &e);
                    clients.emplace(owned.get(), std::move(owned));
                    ++accepted;
                }
                continue;
            }
            // One read per readiness, so that busy clients take turns.
            const std::size_t kept = client->rest.size();
            std::memcpy(readBuffer.data(), client->rest.data(), kept);
            ssize_t got = ::read(client->fd, readBuffer.data() + kept, readBuffer.size() - kept);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            const bool last = got <= 0;
            const std::size_t have = kept + std::size_t(std::max<ssize_t>(got, 0));
            const std::size_t used = printer.frame(*client, std::string_view(readBuffer.data(), have), last);
            if (last) {
                drop(client);
                continue;
            }
            client->rest.assign(readBuffer.data() + used, have - used);
        }
    }
    out.flush();
    for (auto& [key, client] : clients)
        ::close(client->fd);
    ::close(listener);
    std::fprintf(stderr, "tcp_baseline: connections=%llu received=%llu octets=%llu (%s)\n",
                 (unsigned long long)accepted, (unsigned long long)printer.received, (unsigned long long)printer.octets,
                 why);
    return 0;
}
