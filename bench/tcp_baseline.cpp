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
// Built alone with g++ (no project libraries): g++ -O2 -std=c++20 tcp_baseline.cpp -o tcp_baseline

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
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
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string intf = "127.0.0.1";
    unsigned port = 0;       // 0 binds any free port and reports it
    std::uint64_t count = 0; // 0: no limit
    double timeoutSeconds = 600;
    std::size_t maxLen = 2048; // kestrun's default maximum message size
    std::size_t readSize = 256 * 1024;
    std::size_t outBuffer = 1024 * 1024;
    bool octetCounting = true;
    bool noFrom = false;
};

volatile sig_atomic_t stopRequested = 0;
void onSignal(int) {
    stopRequested = 1;
}

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "tcp_baseline: %s\n"
                 "usage: tcp_baseline --port N [--intf ADDR] [--count N] [--timeout-s S] [--max-len OCTETS] "
                 "[--read-size OCTETS] [--out-buffer OCTETS] [--no-octet] [--no-from]\n",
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
        if (name == "--no-octet") {
            o.octetCounting = false;
            continue;
        }
        if (i + 1 >= argc) usage("option without its value");
        const char* value = argv[++i];
        if (name == "--intf")
            o.intf = value;
        else if (name == "--port")
            o.port = number<unsigned>(name, value);
        else if (name == "--count")
            o.count = number<std::uint64_t>(name, value);
        else if (name == "--timeout-s")
            o.timeoutSeconds = number<double>(name, value);
        else if (name == "--max-len")
            o.maxLen = number<std::size_t>(name, value);
        else if (name == "--read-size")
            o.readSize = number<std::size_t>(name, value);
        else if (name == "--out-buffer")
            o.outBuffer = number<std::size_t>(name, value);
        else
            usage(("unknown option " + std::string(name)).c_str());
    }
    if (o.port > 65535) usage("--port must be 0-65535");
    if (o.maxLen < 1 || o.maxLen > 65535) usage("--max-len must be 1-65535");
    if (o.readSize < 4096) usage("--read-size must be at least 4096");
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
                std::perror("tcp_baseline: write");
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

char* put(char* at, std::string_view s) {
    std::memcpy(at, s.data(), s.size());
    return at + s.size();
}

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
    Printer(const Options& o, Output& out)
        : o(o)
        , out(out) {}

    void print(const Client& client, std::string_view message) {
        std::size_t shown = message.size();
        while (shown && static_cast<unsigned char>(message[shown - 1]) < 0x20)
            --shown; // trailing control octets
        char* at = out.reserve(shown + client.peer.size() + 48);
        char* begin = at;
        if (!o.noFrom) {
            at = put(at, "From ");
            at = put(at, client.peer);
            at = put(at, " (");
            at = std::to_chars(at, at + 24, message.size()).ptr;
            at = put(at, " octets)\n");
        }
        at = put(at, message.substr(0, shown));
        *at++ = '\n';
        out.commit(std::size_t(at - begin));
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
    Output& out;
};

std::string peerText(const sockaddr_storage& from) {
    char address[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    std::string text;
    if (from.ss_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(&from);
        ::inet_ntop(AF_INET, &in->sin_addr, address, sizeof address);
        port = ntohs(in->sin_port);
        text = address;
    } else if (from.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(&from);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, address, sizeof address);
        port = ntohs(in6->sin6_port);
        text = "[" + std::string(address) + "]";
    }
    return "TCP/" + text + ":" + std::to_string(port);
}

} // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a blocked epoll_wait() must return so that we can leave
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

    int listener = ::socket(local.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (listener < 0) {
        std::perror("tcp_baseline: socket");
        return 1;
    }
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&local), localLength) != 0) {
        std::perror("tcp_baseline: bind");
        return 1;
    }
    if (::listen(listener, SOMAXCONN) != 0) {
        std::perror("tcp_baseline: listen");
        return 1;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    const unsigned boundPort = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                                                : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    std::fprintf(stderr, "tcp_baseline: listening on %s port %u\n", o.intf.c_str(), boundPort);

    int poller = ::epoll_create1(0);
    if (poller < 0) {
        std::perror("tcp_baseline: epoll_create1");
        return 1;
    }
    epoll_event listenEvent{};
    listenEvent.events = EPOLLIN;
    listenEvent.data.ptr = nullptr; // the listener; clients carry their Client*
    ::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &listenEvent);

    Output out(o.outBuffer);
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

    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.timeoutSeconds));
    const char* why = "stopped by signal";
    std::vector<epoll_event> events(64);
    while (!stopRequested) {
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
                    owned->peer = peerText(from);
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
