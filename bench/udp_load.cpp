// UDP syslog load generator for the benchmarks: sends a fixed number of syslog-looking datagrams of one size
// to one address, as fast as the kernel takes them or paced to a given rate, and reports what it sent.
//
//   udp_load --port N [--host 127.0.0.1] [--count 1000000] [--size 120] [--rate MSGS_PER_S] [--batch 64]
//            [--timeout-s 120] [--drain-file PATH [--drain-idle-ms 500] [--drain-timeout-s 60]]
//
// With --drain-file it then watches that file (a receiver's output) until it has stopped growing for the idle
// period, and reports when it last grew, counted from the first send: the receiver's "drained" time (see
// DrainOptions in bench_common.hpp).
//
// Output, one line each, key=value so that scripts can read it:
//   sent=1000000 size=120 send_s=0.812345 send_rate=1231003
//   drain_s=1.234567 output_octets=160000000 drain_timed_out=0
//
// Built alone with g++ (no project libraries; bench_common.hpp sits next to it):
//   g++ -O2 -std=c++20 udp_load.cpp -o udp_load

#include "bench_common.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::Clock;
using bench::seconds;

constexpr bench::Tool tool{"udp_load", "--port N [--host ADDR] [--count N] [--size OCTETS] [--rate MSGS_PER_S] "
                                       "[--batch N] [--timeout-s S] [--drain-file PATH [--drain-idle-ms MS] "
                                       "[--drain-timeout-s S]]"};

struct Options : bench::LoadOptions {
    double rate = 0; // messages per second; 0 sends at full speed
    unsigned batch = 64;

    bool parse(bench::CommandLine& args) {
        if (args.name() == "--rate")
            rate = args.number<double>();
        else if (args.name() == "--batch")
            batch = args.number<unsigned>();
        else
            return LoadOptions::parse(args);
        return true;
    }

    void check(const bench::Tool& tool) {
        LoadOptions::check(tool);
        if (size < 1 || size > 65507) tool.usage("--size must be 1-65507");
        if (batch < 1 || batch > 1024) tool.usage("--batch must be 1-1024");
        if (rate < 0) tool.usage("--rate must not be negative");
    }
};

// A batch of datagrams for one sendmmsg(): slots of the message text, each numbered before it goes out.
class MessageBatch {
public:
    MessageBatch(std::size_t size, unsigned batch, std::uint64_t count)
        : message(size, count ? count - 1 : 0)
        , size(size)
        , slots(std::size_t(size) * batch)
        , headers(batch)
        , vectors(batch) {
        for (unsigned i = 0; i < batch; ++i) {
            std::memcpy(&slots[std::size_t(i) * size], message.text.data(), size);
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
        for (unsigned i = 0; i < n; ++i)
            message.number(&slots[std::size_t(i) * size], first + i);
        return headers.data();
    }

private:
    bench::MessageText message;
    std::size_t size;
    std::vector<char> slots; // batch slots of `size` octets each
    std::vector<mmsghdr> headers;
    std::vector<iovec> vectors;
};

} // namespace

int main(int argc, char** argv) {
    const Options o = bench::readOptions<Options>(argc, argv, tool);

    sockaddr_in to = o.to;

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
    const auto deadline = start + bench::after(o.timeoutSeconds);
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
                const auto next = start + bench::after(double(sent) / o.rate);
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

    if (!o.drain.file.empty()) {
        // The sending is over: the watch only waits for the output to stop growing, or for the drain timeout.
        const auto giveUp = sendEnd + bench::after(o.drain.timeoutSeconds);
        const bench::DrainWatch drain = bench::watchDrain(
            o.drain, start, giveUp, [] { return true; }, [&] { return sendEnd; });
        bench::printDrain(drain, start, sendEnd);
    }
    return timedOut ? 3 : 0;
}
