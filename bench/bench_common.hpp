// What the four bench tools (udp_load, udp_baseline, tcp_load, tcp_baseline) have in common: the command line,
// the messages the load generators send, the watch on a receiver's output that tells when it has drained, and
// the output buffer and "From" line of the baseline receivers. Each tool is still one source file built alone
// with g++ (no project libraries); this header, next to them in bench/, is the only thing they include of ours.

#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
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

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

inline Clock::duration after(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// ---------------------------------------------------------------- command line

// A tool's name and synopsis, for its usage message. A mistake on the command line ends the tool with status 2
// at once, so that a script that calls it wrongly stops there instead of measuring something else.
struct Tool {
    const char* name;
    const char* synopsis;

    [[noreturn]] void usage(const std::string& why) const {
        std::fprintf(stderr, "%s: %s\nusage: %s %s\n", name, why.c_str(), name, synopsis);
        std::exit(2);
    }
};

// Reads "--name value" options and "--name" flags in order:
//   while (args.next()) { if (args.name() == "--port") o.port = args.number<unsigned>(); ... else args.unknown(); }
class CommandLine {
public:
    CommandLine(int argc, char** argv, const Tool& tool)
        : argc(argc)
        , argv(argv)
        , tool(tool) {}

    // Moves to the next option; false when there is none left.
    bool next() {
        if (at + 1 >= argc) return false;
        current = argv[++at];
        return true;
    }
    std::string_view name() const { return current; }

    // The option's value (the next argument).
    const char* text() {
        if (at + 1 >= argc) tool.usage("option without its value");
        return argv[++at];
    }

    // The option's value as a number, all of it.
    template <typename T> T number() {
        const std::string option(current);
        const char* value = text();
        T result{};
        const char* end = value + std::strlen(value);
        auto [ptr, ec] = std::from_chars(value, end, result);
        if (ec != std::errc() || ptr != end) tool.usage("bad value for " + option);
        return result;
    }

    [[noreturn]] void unknown() const { tool.usage("unknown option " + std::string(current)); }

private:
    int argc;
    char** argv;
    const Tool& tool;
    int at = 0;
    std::string_view current;
};

// Reads the whole command line into `Options` (LoadOptions or ReceiverOptions with the tool's own options added),
// whose parse() takes the current option or returns false, and whose check() looks at the values at the end.
template <typename Options> Options readOptions(int argc, char** argv, const Tool& tool) {
    Options o;
    CommandLine args(argc, argv, tool);
    while (args.next())
        if (!o.parse(args)) args.unknown();
    o.check(tool);
    return o;
}

// ---------------------------------------------------------------- load generators

// --drain-file PATH [--drain-idle-ms MS] [--drain-timeout-s S]: the receiver's output, watched after the sending
// to report when it last grew, counted from the first send: the receiver's "drained" time. Doing this in the load
// generator keeps one clock for both ends of the measurement and costs one stat() every few milliseconds.
// PATH may name a folder, for a receiver that writes one file per sender: its size is then the sum of the sizes
// of the regular files directly in it, read afresh at every poll (one readdir() and a stat() per file: a few
// dozen files cost microseconds, against the poll's 5 ms), so that files made during the run count too.
struct DrainOptions {
    std::string file; // empty: no watch; a file, or a folder of files
    unsigned idleMs = 500;
    double timeoutSeconds = 60;

    // Takes the current option if it is one of the three; false if it is not.
    bool parse(CommandLine& args) {
        if (args.name() == "--drain-file")
            file = args.text();
        else if (args.name() == "--drain-idle-ms")
            idleMs = args.number<unsigned>();
        else if (args.name() == "--drain-timeout-s")
            timeoutSeconds = args.number<double>();
        else
            return false;
        return true;
    }
};

// The options that both load generators take: where to send, how many messages of what size, how long at most,
// and the drain watch.
struct LoadOptions {
    std::string host = "127.0.0.1";
    unsigned port = 0;
    std::uint64_t count = 1'000'000;
    std::size_t size = 120;
    double timeoutSeconds = 120;
    DrainOptions drain;
    sockaddr_in to{}; // host and port, set by check()

    // Takes the current option if it is one of these; false if it is not.
    bool parse(CommandLine& args) {
        if (args.name() == "--host")
            host = args.text();
        else if (args.name() == "--port")
            port = args.number<unsigned>();
        else if (args.name() == "--count")
            count = args.number<std::uint64_t>();
        else if (args.name() == "--size")
            size = args.number<std::size_t>();
        else if (args.name() == "--timeout-s")
            timeoutSeconds = args.number<double>();
        else
            return drain.parse(args);
        return true;
    }

    void check(const Tool& tool) {
        if (port == 0 || port > 65535) tool.usage("--port must be 1-65535");
        to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) tool.usage("--host must be an IPv4 address");
    }
};

// Every message is "<13>MMM DD HH:MM:SS host app: message NNNNNN " followed by filler up to the size, so that
// receivers parse it as an ordinary RFC 3164 message and a lost one can be found by its sequence number.
class MessageText {
public:
    std::string text; // `size` octets

    // `highest` is the largest sequence number that will be written: a fixed width for the number keeps every
    // message the same size even past a million messages.
    MessageText(std::size_t size, std::uint64_t highest) {
        char stamp[32];
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
        const std::string prefix = std::string("<13>") + stamp + " host app: message ";
        digits = std::max<std::size_t>(6, std::to_string(highest).size());
        text = prefix + std::string(digits, '0') + " ";
        static constexpr std::string_view filler = "abcdefghijklmnopqrstuvwxyz0123456789 ";
        while (text.size() < size)
            text += filler.substr(0, std::min(filler.size(), size - text.size()));
        text.resize(size);
        sequenceAt = prefix.size();
        if (sequenceAt + digits > size) digits = 0; // a tiny size has no room for the number
    }

    // Writes `value` into the number's place of `message`, a copy of `text`.
    void number(char* message, std::uint64_t value) const {
        char* at = message + sequenceAt;
        for (std::size_t d = digits; d-- > 0; value /= 10)
            at[d] = char('0' + value % 10);
    }

private:
    std::size_t sequenceAt = 0;
    std::size_t digits = 6; // 0 when there is no room for the number
};

// The sum of the sizes of the regular files directly in folder `path` (0 if it cannot be read).
inline off_t folderSize(const std::string& path) {
    DIR* folder = ::opendir(path.c_str());
    if (!folder) return 0;
    off_t total = 0;
    while (const dirent* entry = ::readdir(folder)) {
        struct stat st {};
        // A file that goes away between readdir() and fstatat() just does not count in this poll.
        if (::fstatat(::dirfd(folder), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            total += st.st_size;
    }
    ::closedir(folder);
    return total;
}

// The size of the drain file, or of the files in it when it is a folder (0 while it does not exist).
inline off_t outputSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return S_ISDIR(st.st_mode) ? folderSize(path) : st.st_size;
}

struct DrainWatch {
    off_t last = 0;               // the file's size when the watch ended
    Clock::time_point lastChange; // when it last grew (to within one poll interval)
    bool timedOut = false;
};

// Watches the drain file (or folder) until the senders are done and it has not grown for the idle period since the
// later of its last growth and the end of the sending (or the drain timeout has passed since the sending ended, or
// `hardDeadline`). `sendersDone()` tells whether they are, `sendEnd()` when they ended. Without a drain file it
// only waits for the senders.
template <typename Done, typename EndTime>
DrainWatch watchDrain(const DrainOptions& drain, Clock::time_point start, Clock::time_point hardDeadline,
                      Done sendersDone, EndTime sendEnd) {
    DrainWatch w;
    w.lastChange = start;
    w.last = drain.file.empty() ? 0 : outputSize(drain.file);
    const auto idle = std::chrono::milliseconds(drain.idleMs);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto now = Clock::now();
        if (!drain.file.empty()) {
            const off_t size = outputSize(drain.file);
            if (size != w.last) {
                w.last = size;
                w.lastChange = now;
            }
        }
        if (sendersDone()) {
            const auto end = sendEnd();
            if (drain.file.empty()) break;
            if (now - std::max(w.lastChange, end) >= idle) break;
            if (now >= end + after(drain.timeoutSeconds)) {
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

// The drain line of a load generator's report; the output cannot have drained before the sending ended.
inline void printDrain(const DrainWatch& w, Clock::time_point start, Clock::time_point sendEnd) {
    std::printf("drain_s=%.6f output_octets=%lld drain_timed_out=%d\n",
                seconds(std::max(w.lastChange, sendEnd) - start), (long long)w.last, w.timedOut ? 1 : 0);
}

// ---------------------------------------------------------------- baseline receivers

// The IPv4 or IPv6 address INTF:PORT to bind; false when INTF is neither.
inline bool localAddress(const std::string& intf, unsigned port, sockaddr_storage& local, socklen_t& length) {
    local = {};
    auto* local4 = reinterpret_cast<sockaddr_in*>(&local);
    auto* local6 = reinterpret_cast<sockaddr_in6*>(&local);
    if (::inet_pton(AF_INET, intf.c_str(), &local4->sin_addr) == 1) {
        local4->sin_family = AF_INET;
        local4->sin_port = htons(std::uint16_t(port));
        length = sizeof *local4;
        return true;
    }
    if (::inet_pton(AF_INET6, intf.c_str(), &local6->sin6_addr) == 1) {
        local6->sin6_family = AF_INET6;
        local6->sin6_port = htons(std::uint16_t(port));
        length = sizeof *local6;
        return true;
    }
    return false;
}

// The options that both baseline receivers take: where to listen, when to stop, how much of a message to print
// and how to print it.
struct ReceiverOptions {
    std::string intf = "127.0.0.1";
    unsigned port = 0;       // 0 binds any free port and reports it
    std::uint64_t count = 0; // 0: no limit
    double timeoutSeconds = 600;
    std::size_t maxLen = 2048; // longer messages are cut, as kestrun's default maximum message size does
    std::size_t outBuffer = 1024 * 1024;
    bool noFrom = false;
    sockaddr_storage local{}; // intf and port, set by check()
    socklen_t localLength = 0;

    // Takes the current option if it is one of these; false if it is not.
    bool parse(CommandLine& args) {
        if (args.name() == "--no-from")
            noFrom = true;
        else if (args.name() == "--intf")
            intf = args.text();
        else if (args.name() == "--port")
            port = args.number<unsigned>();
        else if (args.name() == "--count")
            count = args.number<std::uint64_t>();
        else if (args.name() == "--timeout-s")
            timeoutSeconds = args.number<double>();
        else if (args.name() == "--max-len")
            maxLen = args.number<std::size_t>();
        else if (args.name() == "--out-buffer")
            outBuffer = args.number<std::size_t>();
        else
            return false;
        return true;
    }

    // Checks the values, makes room in the output buffer for the longest message and its From line, and sets
    // the address to bind.
    void check(const Tool& tool) {
        if (port > 65535) tool.usage("--port must be 0-65535");
        if (maxLen < 1 || maxLen > 65535) tool.usage("--max-len must be 1-65535");
        outBuffer = std::max(outBuffer, maxLen + 128);
        if (!localAddress(intf, port, local, localLength)) tool.usage("--intf must be an IPv4 or IPv6 address");
    }
};

inline volatile sig_atomic_t stopRequested = 0;

// SIGTERM and SIGINT set `stopRequested`. No SA_RESTART: a blocked wait (poll, epoll_wait) must return so that
// the loop can see it and leave.
inline void stopOnSignals() {
    struct sigaction action {};
    action.sa_handler = [](int) { stopRequested = 1; };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

// The port that socket `fd` is bound to (port 0 binds any free one).
inline unsigned boundPort(int fd) {
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    return ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                            : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
}

// PROTO + "/" + address + ":" + port, IPv6 addresses in brackets, as kestrun names a peer on its "From" line.
inline std::string peerText(const char* proto, const sockaddr_storage& from) {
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
    return std::string(proto) + "/" + text + ":" + std::to_string(port);
}

// Standard output, written in large pieces.
class Output {
public:
    Output(const Tool& tool, std::size_t capacity)
        : tool(tool)
        , buffer(capacity) {}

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
                std::fprintf(stderr, "%s: write: %s\n", tool.name, std::strerror(errno));
                std::exit(1);
            }
            done += std::size_t(n);
        }
        used = 0;
    }

private:
    const Tool& tool;
    std::vector<char> buffer;
    std::size_t used = 0;
};

inline char* put(char* at, std::string_view s) {
    std::memcpy(at, s.data(), s.size());
    return at + s.size();
}

// The two lines that kestrun prints for a message with its defaults:
//   From UDP/127.0.0.1:40000 (120 octets)
//   <13>Dec 16 12:00:00 host app: message 000123 ...
// `octets` is the message's length as received, `text` what is printed of it (its trailing control octets, CR,
// LF, NUL, are left out); an empty `peer` leaves the From line out.
inline void printMessage(Output& out, std::string_view peer, std::size_t octets, std::string_view text) {
    std::size_t shown = text.size();
    while (shown && static_cast<unsigned char>(text[shown - 1]) < 0x20)
        --shown;
    char* at = out.reserve(shown + peer.size() + 48); // 48: the From line's own text, a length and two LFs
    char* begin = at;
    if (!peer.empty()) {
        at = put(at, "From ");
        at = put(at, peer);
        at = put(at, " (");
        at = std::to_chars(at, at + 24, octets).ptr;
        at = put(at, " octets)\n");
    }
    at = put(at, text.substr(0, shown));
    *at++ = '\n';
    out.commit(std::size_t(at - begin));
}

} // namespace bench
