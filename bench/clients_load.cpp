// Load generator for many quiet clients: opens --clients TCP connections to the receiver, one after another, then
// for --seconds seconds sends one message a second on each (the sends spread evenly over every second, in the
// order the connections were opened), watches the receiver's output until it has drained, and closes them all.
// With --pid it reads the receiver's resident memory (VmRSS) and CPU time from /proc at three moments: before the
// first connection, once every connection is open and has been idle for --settle-ms, and after the drain.
//
//   clients_load --port N [--host 127.0.0.1] --clients 10000 --seconds 30 [--size 120] [--framing lf|octet]
//                [--pid PID] [--settle-ms 1000] [--drain-file PATH [--drain-idle-ms 500] [--drain-timeout-s 60]]
//
// It raises its own open-files limit to the hard limit. Output, one line of key=value pairs each:
//   clients=10000 connected=10000 connect_failed=0 connect_s=1.234
//   sent=300000 send_failed=0 send_s=30.001 late_max_ms=2.5
//   rss_before_kib=... rss_idle_kib=... rss_end_kib=... cpu_connect_s=... cpu_send_s=...
//   drain_s=... output_octets=... drain_timed_out=0
// (drain_s counts from the first send; late_max_ms is the most any send started after its planned time.)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "bench_common.hpp"

namespace {

constexpr bench::Tool tool{"clients_load",
                           "--port N [--host ADDR] --clients K --seconds S [--size OCTETS] [--framing lf|octet] "
                           "[--pid PID] [--settle-ms MS] [--drain-file PATH [--drain-idle-ms MS] "
                           "[--drain-timeout-s S]]"};

struct Options : bench::LoadOptions {
    unsigned clients = 10000;
    unsigned secondsToSend = 30;
    bool octetCounting = false;
    pid_t pid = 0;
    unsigned settleMs = 1000;

    bool parse(bench::CommandLine& args) {
        if (args.name() == "--clients")
            clients = args.number<unsigned>();
        else if (args.name() == "--seconds")
            secondsToSend = args.number<unsigned>();
        else if (args.name() == "--pid")
            pid = args.number<pid_t>();
        else if (args.name() == "--settle-ms")
            settleMs = args.number<unsigned>();
        else if (args.name() == "--framing") {
            const std::string_view framing = args.text();
            if (framing != "lf" && framing != "octet") tool.usage("--framing must be lf or octet");
            octetCounting = framing == "octet";
        } else
            return LoadOptions::parse(args);
        return true;
    }

    void check(const bench::Tool& t) {
        LoadOptions::check(t);
        if (clients < 1 || clients > 60000) t.usage("--clients must be 1-60000");
        if (secondsToSend < 1 || secondsToSend > 3600) t.usage("--seconds must be 1-3600");
        if (size < 8 || size > 99999) t.usage("--size must be 8-99999");
    }
};

void raiseOpenFilesLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// VmRSS of the process in KiB; 0 when it cannot be read.
long residentKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// User + system CPU seconds of the process (all its threads); 0 when it cannot be read.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')'); // the command name may hold spaces and parentheses
    if (end == std::string::npos) return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

int connectOne(const sockaddr_in& to) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& frame) {
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const auto n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    auto o = bench::readOptions<Options>(argc, argv, tool);
    raiseOpenFilesLimit();
    const bool watching = o.pid > 0;

    const long rssBefore = watching ? residentKib(o.pid) : 0;
    const double cpuBefore = watching ? cpuSeconds(o.pid) : 0;
    const auto connectStart = bench::Clock::now();
    std::vector<int> connections;
    connections.reserve(o.clients);
    unsigned connectFailed = 0;
    for (unsigned i = 0; i < o.clients; ++i) {
        const int fd = connectOne(o.to);
        if (fd < 0)
            ++connectFailed;
        else
            connections.push_back(fd);
    }
    const double connectSeconds = bench::seconds(bench::Clock::now() - connectStart);
    std::printf("clients=%u connected=%zu connect_failed=%u connect_s=%.3f\n", o.clients, connections.size(),
                connectFailed, connectSeconds);

    // Every connection open and idle: what the receiver holds for them now is its cost per idle client.
    std::this_thread::sleep_for(std::chrono::milliseconds(o.settleMs));
    const long rssIdle = watching ? residentKib(o.pid) : 0;
    const double cpuIdle = watching ? cpuSeconds(o.pid) : 0;

    const std::uint64_t total = std::uint64_t(connections.size()) * o.secondsToSend;
    const bench::MessageText text(o.size, total);
    std::string frame;
    std::uint64_t sent = 0, sendFailed = 0, sequence = 0;
    double lateMax = 0;
    const auto start = bench::Clock::now();
    for (unsigned second = 0; second < o.secondsToSend && !connections.empty(); ++second) {
        for (std::size_t i = 0; i < connections.size(); ++i) {
            const auto due =
                start + std::chrono::seconds(second) + bench::after(double(i) / double(connections.size()));
            std::this_thread::sleep_until(due);
            lateMax = std::max(lateMax, bench::seconds(bench::Clock::now() - due));
            std::string message = text.text;
            text.number(message.data(), sequence++);
            frame = o.octetCounting ? std::to_string(message.size()) + " " + message : message + "\n";
            if (connections[i] >= 0 && sendAll(connections[i], frame)) {
                ++sent;
            } else {
                ++sendFailed;
                if (connections[i] >= 0) ::close(connections[i]);
                connections[i] = -1;
            }
        }
    }
    const auto sendEnd = bench::Clock::now();
    std::printf("sent=%llu send_failed=%llu send_s=%.3f late_max_ms=%.1f\n", (unsigned long long)sent,
                (unsigned long long)sendFailed, bench::seconds(sendEnd - start), lateMax * 1000);

    const auto drain = bench::watchDrain(
        o.drain, start, sendEnd + bench::after(o.drain.timeoutSeconds + 5), [] { return true; },
        [&] { return sendEnd; });
    const long rssEnd = watching ? residentKib(o.pid) : 0;
    const double cpuEnd = watching ? cpuSeconds(o.pid) : 0;
    std::printf("rss_before_kib=%ld rss_idle_kib=%ld rss_end_kib=%ld cpu_connect_s=%.2f cpu_send_s=%.2f\n", rssBefore,
                rssIdle, rssEnd, cpuIdle - cpuBefore, cpuEnd - cpuIdle);
    if (!o.drain.file.empty()) bench::printDrain(drain, start, sendEnd);
    for (const int fd : connections)
        if (fd >= 0) ::close(fd);
    return 0;
}
