// UDP syslog load generator for the benchmarks: sends a fixed number of syslog-looking datagrams of one size
// to one address, as fast as the kernel takes them or paced to a given rate, and reports what it sent.
//
//   udp_load --port N [--host 127.0.0.1] [--count 1000000] [--size 120] [--rate MSGS_PER_S] [--batch 64]
//            [--timeout-s 120] [--drain-file PATH [--drain-idle-ms 500] [--drain-timeout-s 60]]
//
// With --drain-file it then watches that file (a receiver's output) until it has stopped growing for the idle
// period, and reports when it last grew, counted from the first send: the receiver's "drained" time. Doing this
// here keeps one clock for both ends of the measurement and costs one stat() every few milliseconds.
//
// Output, one line each, key=value so that scripts can read it:
//   sent=1000000 size=120 send_s=0.812345 send_rate=1231003
//   drain_s=1.234567 output_octets=160000000 drain_timed_out=0
//
// Built alone with g++ (no project libraries): g++ -O2 -std=c++20 udp_load.cpp -o udp_load

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string host = "127.0.0.1";
    unsigned port = 0;
    std::uint64_t count = 1'000'000;
    std::size_t size = 120;
    double rate = 0; // messages per second; 0 sends at full speed
    unsigned batch = 64;
    double timeoutSeconds = 120;
    std::string drainFile;
    unsigned drainIdleMs = 500;
    double drainTimeoutSeconds = 60;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "udp_load: %s\n"
                 "usage: udp_load --port N [--host ADDR] [--count N] [--size OCTETS] [--rate MSGS_PER_S] "
                 "[--batch N] [--timeout-s S] [--drain-file PATH [--drain-idle-ms MS] [--drain-timeout-s S]]\n",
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
        if (i + 1 >= argc) usage("every option takes a value");
        const char* value = argv[++i];
        if (name == "--host")
            o.host = value;
        else if (name == "--port")
            o.port = number<unsigned>(name, value);
        else if (name == "--count")
            o.count = number<std::uint64_t>(name, value);
        else if (name == "--size")
            o.size = number<std::size_t>(name, value);
        else if (name == "--rate")
            o.rate = number<double>(name, value);
        else if (name == "--batch")
            o.batch = number<unsigned>(name, value);
        else if (name == "--timeout-s")
            o.timeoutSeconds = number<double>(name, value);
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
    if (o.size < 1 || o.size > 65507) usage("--size must be 1-65507");
    if (o.batch < 1 || o.batch > 1024) usage("--batch must be 1-1024");
    if (o.rate < 0) usage("--rate must not be negative");
    return o;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Every datagram is "<13>MMM DD HH:MM:SS host app: message NNNNNN " followed by filler up to the size, so that
// receivers parse it as an ordinary RFC 3164 message and a lost one can be found by its sequence number.
class MessageBatch {
public:
    MessageBatch(std::size_t size, unsigned batch, std::uint64_t count)
        : size(size)
        , slots(std::size_t(size) * batch)
        , headers(batch)
        , vectors(batch) {
        char stamp[32];
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
        std::string prefix = std::string("<13>") + stamp + " host app: message ";
        // A fixed width keeps every datagram the same size even past a million messages.
        digits = std::max<std::size_t>(6, std::to_string(count ? count - 1 : 0).size());
        std::string templ = prefix + std::string(digits, '0') + " ";
        static constexpr std::string_view filler = "abcdefghijklmnopqrstuvwxyz0123456789 ";
        while (templ.size() < size)
            templ += filler.substr(0, std::min(filler.size(), size - templ.size()));
        templ.resize(size);
        sequenceAt = prefix.size();
        for (unsigned i = 0; i < batch; ++i) {
            std::memcpy(&slots[std::size_t(i) * size], templ.data(), size);
            vectors[i] = {&slots[std::size_t(i) * size], size};
            std::memset(&headers[i], 0, sizeof headers[i]);
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
    }

    void address(sockaddr_in* to) {
        for (auto& h : headers) {
            h.msg_hdr.msg_name = to;
            h.msg_hdr.msg_namelen = sizeof *to;
        }
    }

    // Writes the sequence numbers first .. first+n-1 into the first n slots.
    mmsghdr* fill(std::uint64_t first, unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            if (sequenceAt + digits > size) break; // a tiny size has no room for the number
            char* at = &slots[std::size_t(i) * size + sequenceAt];
            std::uint64_t value = first + i;
            for (std::size_t d = digits; d-- > 0; value /= 10)
                at[d] = char('0' + value % 10);
        }
        return headers.data();
    }

private:
    std::size_t size;
    std::size_t digits = 6;
    std::size_t sequenceAt = 0;
    std::vector<char> slots; // batch slots of `size` octets each
    std::vector<mmsghdr> headers;
    std::vector<iovec> vectors;
};

off_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

} // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(o.port));
    if (::inet_pton(AF_INET, o.host.c_str(), &to.sin_addr) != 1) usage("--host must be an IPv4 address");

    // Unconnected on purpose: a connected socket would report ICMP port-unreachable from an absent receiver as
    // errors on later sends, which would make the count of sent datagrams depend on the receiver.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::perror("udp_load: socket");
        return 1;
    }

    MessageBatch batch(o.size, o.batch, o.count);
    batch.address(&to);

    const auto start = Clock::now();
    const auto deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.timeoutSeconds));
    std::uint64_t sent = 0;
    bool timedOut = false;
    while (sent < o.count) {
        const auto now = Clock::now();
        if (now >= deadline) {
            timedOut = true;
            break;
        }
        std::uint64_t due = o.count;
        if (o.rate > 0) {
            // Message i is due at start + i / rate; send everything that is due, a batch at a time.
            due = std::min<std::uint64_t>(o.count, std::uint64_t(seconds(now - start) * o.rate) + 1);
            if (due <= sent) {
                const auto next = start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(double(sent) / o.rate));
                // Sleeping overshoots by tens of microseconds, so the last stretch is spent yielding.
                if (next - now > std::chrono::microseconds(100))
                    std::this_thread::sleep_until(next - std::chrono::microseconds(60));
                else
                    std::this_thread::yield();
                continue;
            }
        }
        const unsigned n = unsigned(std::min<std::uint64_t>(due - sent, o.batch));
        int done = ::sendmmsg(fd, batch.fill(sent, n), n, 0);
        if (done < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS) continue;
            std::perror("udp_load: sendmmsg");
            return 1;
        }
        sent += unsigned(done);
    }
    const auto sendEnd = Clock::now();
    ::close(fd);

    const double sendSeconds = seconds(sendEnd - start);
    std::printf("sent=%llu size=%zu send_s=%.6f send_rate=%.0f timed_out=%d\n", (unsigned long long)sent, o.size,
                sendSeconds, sendSeconds > 0 ? double(sent) / sendSeconds : 0.0, timedOut ? 1 : 0);
    std::fflush(stdout);

    if (!o.drainFile.empty()) {
        // The receiver has drained when its output has not grown for the idle period; it drained at the
        // moment of the last growth we saw (to within one poll interval).
        const auto idle = std::chrono::milliseconds(o.drainIdleMs);
        const auto pollEvery = std::chrono::milliseconds(5);
        const auto giveUp =
            sendEnd + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.drainTimeoutSeconds));
        off_t last = fileSize(o.drainFile);
        auto lastChange = sendEnd;
        bool drainTimedOut = false;
        for (;;) {
            std::this_thread::sleep_for(pollEvery);
            const auto now = Clock::now();
            const off_t size = fileSize(o.drainFile);
            if (size != last) {
                last = size;
                lastChange = now;
            } else if (now - lastChange >= idle) {
                break;
            }
            if (now >= giveUp) {
                drainTimedOut = true;
                break;
            }
        }
        std::printf("drain_s=%.6f output_octets=%lld drain_timed_out=%d\n", seconds(lastChange - start),
                    (long long)last, drainTimedOut ? 1 : 0);
    }
    return timedOut ? 3 : 0;
}
