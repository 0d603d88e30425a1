// Checks one phase of bench/soak.sh: kestrun's output (blocks of a "From" line and the text line) from byte
// --from of --output to its end, against the manifest that soak_load wrote for the phase.
//
//   soak_check --output FILE --manifest FILE --phase P --proto TCP|TLS [--from OFFSET] [--size 120]
//
// Every block must come from the port of one of the phase's connections, and its text must be, octet for octet,
// a message that this connection wrote in full (soak_message.hpp rebuilds the text from the header), with the
// From line's octet count equal to the text's length. Then:
//   - a connection that closed politely must have every message it wrote printed exactly once;
//   - a reset connection must have a prefix of them printed (messages 0 .. k-1 for some k), each exactly once,
//     and may have one more block after them: the start of message k, cut where the reset cut its stream
//     ("cut"; kestrun prints what it holds of a frame when the connection ends; k may be the message that
//     soak_load only wrote in part before the reset);
//   - within a connection, messages are printed in the order sent.
// Anything else is counted as missing, duplicated, corrupted (not a message of this phase's connection, altered,
// wrong octet count, or a block after a connection's cut message) or reordered, and the first few cases are
// shown on standard error. Output, key=value:
//   printed=1000000 intact=1000000 missing=0 duplicated=0 corrupted=0 reordered=0 cut=0 reset_conns=0
//   reset_sent=0 reset_arrived=0 check_s=0.9
// reset_sent: messages the reset connections wrote in full; reset_arrived: those of them that were printed.
// The status is 0 when nothing is missing, duplicated, corrupted or reordered, 1 otherwise, 2 for a usage error.
//
// Built alone with g++ (bench_common.hpp and soak_message.hpp sit next to it):
//   g++ -O2 -std=c++20 soak_check.cpp -o soak_check

#include "bench_common.hpp"
#include "soak_message.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr bench::Tool tool{"soak_check",
                           "--output FILE --manifest FILE --phase P --proto TCP|TLS [--from OFFSET] [--size OCTETS]"};

struct Options {
    std::string output, manifest, proto;
    unsigned phase = 0;
    std::uint64_t from = 0;
    std::size_t size = 120;

    bool parse(bench::CommandLine& args) {
        const std::string_view name = args.name();
        if (name == "--output")
            output = args.text();
        else if (name == "--manifest")
            manifest = args.text();
        else if (name == "--proto")
            proto = args.text();
        else if (name == "--phase")
            phase = args.number<unsigned>();
        else if (name == "--from")
            from = args.number<std::uint64_t>();
        else if (name == "--size")
            size = args.number<std::size_t>();
        else
            return false;
        return true;
    }

    void check(const bench::Tool& tool) const {
        if (output.empty() || manifest.empty()) tool.usage("--output and --manifest are required");
        if (proto != "TCP" && proto != "TLS") tool.usage("--proto must be TCP or TLS");
        if (phase < 1 || phase > 9) tool.usage("--phase must be 1-9");
    }
};

// One connection of the phase, from the manifest, and what was printed of it.
struct Connection {
    std::uint64_t sent = 0;
    bool reset = false;
    std::vector<std::uint8_t> seen; // times each message was printed intact (capped at 255)
    std::uint64_t next = 0;         // one past the last intact message printed
    bool cut = false;               // its cut message has been printed: nothing may follow
};

struct Counts {
    std::uint64_t printed = 0, intact = 0, missing = 0, duplicated = 0, corrupted = 0, reordered = 0, cut = 0;
    std::uint64_t resetConns = 0, resetSent = 0, resetArrived = 0;
};

class Checker {
public:
    Checker(const Options& o, std::vector<Connection> connections, std::vector<int> connOfPort)
        : o(o)
        , connections(std::move(connections))
        , connOfPort(std::move(connOfPort))
        , fromPrefix("From " + o.proto + "/127.0.0.1:") {}

    // Checks the blocks of `text`, which starts at a block's first line.
    void blocks(std::string_view text) {
        std::uint64_t at = o.from;
        while (!text.empty()) {
            const std::string_view from = line(text, at);
            ++counts.printed;
            unsigned port = 0;
            std::size_t octets = 0;
            if (!parseFrom(from, port, octets)) {
                // Not a From line: this line is the block, so that one stray line costs one count.
                fault(counts.corrupted, "not a From line", at, from);
                continue;
            }
            const std::uint64_t textAt = at;
            const std::string_view message = line(text, at);
            block(port, octets, message, textAt);
        }
    }

    // The counts once every block has been seen.
    Counts finish() {
        for (const Connection& c : connections) {
            std::uint64_t distinct = 0;
            for (std::uint8_t times : c.seen)
                distinct += times ? 1 : 0;
            if (!c.reset) {
                counts.missing += c.sent - distinct;
                continue;
            }
            // A reset connection may lose the end of its stream, never a message before one that arrived.
            std::uint64_t prefix = 0;
            for (std::uint64_t s = 0; s < c.sent; ++s)
                if (c.seen[s]) prefix = s + 1;
            counts.missing += prefix - distinct;
            ++counts.resetConns;
            counts.resetSent += c.sent;
            counts.resetArrived += distinct;
        }
        return counts;
    }

private:
    // The next line of `text` (without its LF), and moves past it.
    static std::string_view line(std::string_view& text, std::uint64_t& at) {
        const std::size_t end = text.find('\n');
        const std::string_view result = text.substr(0, end);
        const std::size_t used = end == std::string_view::npos ? text.size() : end + 1;
        text.remove_prefix(used);
        at += used;
        return result;
    }

    // "From TCP/127.0.0.1:PORT (N octets)"
    bool parseFrom(std::string_view from, unsigned& port, std::size_t& octets) const {
        if (from.substr(0, fromPrefix.size()) != fromPrefix) return false;
        from.remove_prefix(fromPrefix.size());
        auto [portEnd, portError] = std::from_chars(from.data(), from.data() + from.size(), port);
        if (portError != std::errc() || port > 65535) return false;
        from.remove_prefix(std::size_t(portEnd - from.data()));
        if (from.substr(0, 2) != " (") return false;
        from.remove_prefix(2);
        auto [countEnd, countError] = std::from_chars(from.data(), from.data() + from.size(), octets);
        if (countError != std::errc()) return false;
        return std::string_view(countEnd, std::size_t(from.data() + from.size() - countEnd)) == " octets)";
    }

    void block(unsigned port, std::size_t octets, std::string_view message, std::uint64_t at) {
        const int index = connOfPort[port];
        if (index < 0) return fault(counts.corrupted, "from a port of no connection of this phase", at, message);
        Connection& c = connections[std::size_t(index)];
        if (octets != message.size())
            return fault(counts.corrupted, "octet count is not the text's length", at, message);
        if (c.cut) return fault(counts.corrupted, "after the connection's cut message", at, message);

        unsigned phase = 0, conn = 0;
        std::uint64_t seq = 0;
        if (soak::parseHeader(message, phase, conn, seq) && phase == o.phase && conn == unsigned(index) &&
            seq < c.sent) {
            soak::messageText(expected, phase, conn, seq, o.size);
            if (message == expected) {
                ++counts.intact;
                if (c.seen[seq]++) {
                    if (c.seen[seq] == 0) c.seen[seq] = 255;
                    return fault(counts.duplicated, "printed again", at, message);
                }
                if (seq != c.next) fault(counts.reordered, "out of order", at, message);
                c.next = std::max(c.next, seq + 1);
                return;
            }
        }
        // The start of the message after the last one printed, on a reset connection: where the reset cut in. It
        // may be the message that was only partly written (number `sent`), and all of its text when only its LF
        // was missing.
        if (c.reset && c.next <= c.sent && !message.empty()) {
            soak::messageText(expected, o.phase, unsigned(index), c.next, o.size);
            if (message.size() <= expected.size() && expected.compare(0, message.size(), message) == 0) {
                ++counts.cut;
                c.cut = true;
                return;
            }
        }
        fault(counts.corrupted, "not a message this connection wrote in full", at, message);
    }

    // Counts a fault and shows the first few of them.
    void fault(std::uint64_t& counter, const char* what, std::uint64_t at, std::string_view message) {
        ++counter;
        if (shown++ < 10)
            std::fprintf(stderr, "soak_check: phase %u, byte %llu: %s: %.*s\n", o.phase, (unsigned long long)at, what,
                         int(std::min<std::size_t>(message.size(), 160)), message.data());
    }

    const Options& o;
    std::vector<Connection> connections;
    std::vector<int> connOfPort; // 65536 entries: the connection using that port, or -1
    const std::string fromPrefix;
    std::string expected; // reused for every message
    Counts counts;
    unsigned shown = 0;
};

} // namespace

int main(int argc, char** argv) {
    const Options o = bench::readOptions<Options>(argc, argv, tool);
    const auto began = bench::Clock::now();

    std::vector<Connection> connections;
    std::vector<int> connOfPort(65536, -1);
    {
        std::ifstream in(o.manifest);
        if (!in) tool.usage("cannot read " + o.manifest);
        unsigned conn = 0, port = 0;
        std::uint64_t sent = 0;
        int reset = 0;
        while (in >> conn >> port >> sent >> reset) {
            if (conn != connections.size() || port > 65535) tool.usage("bad line in " + o.manifest);
            Connection c;
            c.sent = sent;
            c.reset = reset != 0;
            c.seen.assign(sent, 0);
            connections.push_back(std::move(c));
            if (port != 0) connOfPort[port] = int(conn);
        }
        if (connections.empty()) tool.usage("no connection in " + o.manifest);
    }

    // The output can be a gigabyte: it is mapped, not read.
    const int fd = ::open(o.output.c_str(), O_RDONLY);
    if (fd < 0) tool.usage("cannot open " + o.output);
    struct stat st {};
    ::fstat(fd, &st);
    const std::uint64_t size = std::uint64_t(st.st_size);
    if (o.from > size) tool.usage("--from is past the end of " + o.output);
    Checker checker(o, std::move(connections), std::move(connOfPort));
    if (size > o.from) {
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) {
            std::fprintf(stderr, "soak_check: mmap: %s\n", std::strerror(errno));
            return 2;
        }
        ::madvise(map, size, MADV_SEQUENTIAL);
        checker.blocks(std::string_view(static_cast<const char*>(map) + o.from, size - o.from));
        ::munmap(map, size);
    }
    ::close(fd);

    const Counts c = checker.finish();
    std::printf("printed=%llu intact=%llu missing=%llu duplicated=%llu corrupted=%llu reordered=%llu cut=%llu "
                "reset_conns=%llu reset_sent=%llu reset_arrived=%llu check_s=%.2f\n",
                (unsigned long long)c.printed, (unsigned long long)c.intact, (unsigned long long)c.missing,
                (unsigned long long)c.duplicated, (unsigned long long)c.corrupted, (unsigned long long)c.reordered,
                (unsigned long long)c.cut, (unsigned long long)c.resetConns, (unsigned long long)c.resetSent,
                (unsigned long long)c.resetArrived, bench::seconds(bench::Clock::now() - began));
    return c.missing || c.duplicated || c.corrupted || c.reordered ? 1 : 0;
}
