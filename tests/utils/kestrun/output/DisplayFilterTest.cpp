/*
 * Checks that the filter options decide, per message, whether the output prints it, and that the
 * decision is the same in every output mode. For each case, printThrough parses the options and
 * builds two MessageOutputs over StdoutSinks that write into pipes: one keeps the parsed filter
 * and ends with a tap, the other has the filter cleared. Both get the same message, and the pipes
 * are read back once the sinks are gone. A shown message must print byte for byte as the
 * unfiltered one does and reach the tap once. A hidden one prints nothing, reaches no tap and adds
 * one to its interface's hidden count.
 */
#include <unistd.h>

#include <locale>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "syslog/core/AddrPort.hpp"
#include "syslog/core/Handlers.hpp"
#include "syslog/utils/kestrun/options/OutputSettings.hpp"
#include "syslog/utils/kestrun/output/HiddenCounts.hpp"
#include "syslog/utils/kestrun/output/MessageOutput.hpp"
#include "syslog/utils/kestrun/sinks/StdoutSink.hpp"
#include "utils/kestrun/options/CommandLineWords.hpp"

namespace {

namespace po = boost::program_options;
using namespace std::string_literals;

// Parsed in a UTF-8 environment, as a non-ASCII --match would be.
po::variables_map parse(std::vector<std::string> words) {
    // Added to every parse, so that the case tables list only the options under test.
    words.push_back("--log-lvl=6");
    // Only the ctype facet comes from C.UTF-8, so character classification follows UTF-8 while
    // every other facet stays classic. The previous global locale is put back right after parsing,
    // so later tests do not see the change.
    const auto previous =
        std::locale::global(std::locale(std::locale::classic(), std::locale("C.UTF-8"), std::locale::ctype));
    auto options = kestrun::testing::parseWords(std::move(words));
    std::locale::global(previous);
    return options;
}

// make_address throws on a string that is not an address literal, so each case's `from` must be a
// valid IPv4 or IPv6 literal.
syslog::AddrPort peer(const std::string& address) {
    return {syslog::makeAddressKey(boost::asio::ip::make_address(address)), 5140};
}

// What a handler writes to a StdoutSink, read back through a pipe once the output is gone.
class Capture {
public:
    // The pipe is not read while the handlers write, so each message's output must fit in the
    // pipe's buffer or the write would block. These messages are short.
    Capture() { EXPECT_EQ(::pipe(fds), 0); }
    // The write end is closed here only if readAll has not already closed it and marked it with
    // -1.
    ~Capture() {
        ::close(fds[0]);
        if (fds[1] >= 0) ::close(fds[1]);
    }
    // Closing the write end first lets read return 0 once the buffered output is drained. Without
    // it, the loop would block forever. Everything must already be written before this is called.
    std::string readAll() {
        ::close(fds[1]);
        fds[1] = -1;
        std::string all;
        char chunk[4096];
        for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;)
            all.append(chunk, n);
        return all;
    }
    int writeEnd() const { return fds[1]; }

private:
    // [0] is the read end and [1] the write end, which becomes -1 after readAll.
    int fds[2];
};

// Every message arrives on this one interface, and its id is where the hidden count is read in
// printThrough.
const syslog::InterfaceSource source{syslog::InterfaceKind::Udp, "UDP/127.0.0.1:514"};
// A fixed reception time: 1,700,000,000 seconds after the epoch, in wall-clock ticks. Both
// handlers then print the same timestamp, so the filtered and unfiltered outputs can be compared
// exactly.
const syslog::TimePoint received(syslog::WallClock::duration(std::int64_t{1'700'000'000} * syslog::ticksPerSecond));

struct Printed {
    std::string filtered;   // what the handler of a run with these options printed
    std::string unfiltered; // what the printer alone prints
    std::uint64_t hidden = 0;
    int tapped = 0; // messages that the live view's tap saw
};

// Builds the handler as the reception does, with the display filter and without it, and hands each
// one message. The filtered handler ends with a tap, as when the live view is on. `terminal`: standard output is a
// terminal.
Printed printThrough(const po::variables_map& options, const syslog::AddrPort& from, const std::string& message,
                     bool terminal = false) {
    Printed printed;
    Capture filtered, unfiltered;
    {
        // The sinks and outputs live in this inner block so that they are destroyed before readAll
        // drains the pipes.
        kestrun::StdoutSink filteredSink(filtered.writeEnd());
        kestrun::StdoutSink unfilteredSink(unfiltered.writeEnd());
        // Called once. Clearing the filter on these same settings gives the plain output exactly
        // the same format options.
        auto settings = kestrun::outputSettings(options, terminal);
        // Every case passes at least one filter option, so a parsed filter that is not given would
        // make the comparison meaningless.
        EXPECT_TRUE(settings.filter.given());
        const kestrun::MessageOutput output(settings, filteredSink);
        settings.filter = {};
        const kestrun::MessageOutput plain(settings, unfilteredSink);
        // The tap stands for the live view and counts only the messages the filtered handler lets
        // through.
        output.handler([&](const syslog::InterfaceSource&, const syslog::AddrPort&, std::string_view) {
            ++printed.tapped;
        })(received, source, from, message);
        plain.handler()(received, source, from, message);
        // Read while the output is still alive, by the interface id of `source`.
        printed.hidden = output.hiddenCounts()->hiddenCount(source.id);
    }
    printed.filtered = filtered.readAll();
    printed.unfiltered = unfiltered.readAll();
    return printed;
}

// Every case runs in the three output modes: a message is shown, exactly as without the filter, or
// hidden and counted, in all three alike.
TEST(DisplayFilter, ShowsOrHidesEachMessageAlikeInBlocksHexAndJson) {
    struct Case {
        std::string name;
        std::vector<std::string> options;
        std::string message;
        bool shown;
        std::string from = "10.1.2.3";
    };
    // PRI is facility times 8 plus severity. Examples: <12> is user.warning, <13> is user.notice,
    // <187> is 23*8+3 (local7.err), <134> is local0.info, <27> is 3*8+3 (daemon), <131> is
    // local0.err and <139> is local1.err. 191 is the highest valid PRI, so <192> and <00> count as
    // no PRI.
    const Case cases[] = {
        // Severity: the one named and every more severe one, by name or number.
        {"warning shows warning", {"--severity", "warning"}, "<12>disk", true},
        {"warning shows emerg", {"--severity", "warning"}, "<8>disk", true},
        {"warning hides notice", {"--severity", "warning"}, "<13>disk", false},
        {"4 is warning", {"--severity", "4"}, "<12>disk", true},
        {"4 hides info", {"--severity", "4"}, "<14>disk", false},
        {"emerg shows emerg only", {"--severity", "emerg"}, "<0>x", true},
        {"emerg hides alert", {"--severity", "0"}, "<1>x", false},
        {"debug shows every PRI", {"--severity", "debug"}, "<191>x", true},
        {"severity of the highest facility", {"--severity", "err"}, "<187>local7.err", true},
        // Facility lists: any one of them.
        {"local0 shows local0", {"--facility", "local0"}, "<134>x", true},
        {"local0 hides user", {"--facility", "local0"}, "<13>x", false},
        {"list with kern", {"--facility", "kern,local7,3"}, "<0>x", true},
        {"list with local7", {"--facility", "kern,local7,3"}, "<191>x", true},
        {"list with daemon by number", {"--facility", "kern,local7,3"}, "<27>x", true},
        {"list without user", {"--facility", "kern,local7,3"}, "<13>x", false},
        // A message without a valid PRI: hidden by --severity and --facility, shown by the others.
        {"no PRI, severity", {"--severity", "debug"}, "hello", false},
        {"no PRI, facility", {"--facility", "user"}, "hello", false},
        {"PRI 192, severity", {"--severity", "debug"}, "<192>hello", false},
        {"leading zero, facility", {"--facility", "kern"}, "<00>hello", false},
        {"empty message, severity", {"--severity", "debug"}, "", false},
        {"no PRI, match", {"--match", "hel+o"}, "hello", true},
        {"no PRI, show-from", {"--show-from", "10.0.0.0/8"}, "hello", true},
        // The regular expression: anywhere in the text, as the block shows it.
        {"regex hit", {"--match", "disk (full|error)"}, "<13>app: disk full on /var", true},
        {"regex miss", {"--match", "disk (full|error)"}, "<13>app: disk ok", false},
        {"anchored at the PRI", {"--match", "^<13>app"}, "<13>app: x", true},
        {"case matters", {"--match", "Disk"}, "<13>disk", false},
        {"case ignored when asked", {"--match", "(?i)Disk"}, "<13>disk", true},
        {"NUL is not in the text", {"--match", "ab"}, "<13>a\0b"s, true},
        {"trailing LF is not in the text", {"--match", "end$"}, "<13>the end\n", true},
        {"UTF-8 text", {"--match", "caf\xC3\xA9"}, "<13>caf\xC3\xA9", true},
        {"converted from --enc", {"--match", "caf\xC3\xA9", "--enc", "ISO-8859-1"}, "<13>caf\xE9", true},
        {"ill-formed octets are left out of the text",
         {"--match", "ab"},
         "<13>a\xFF\xFE"
         "b",
         true},
        // Peers of the ranges; several ranges, any one of them.
        {"in the range", {"--show-from", "10.0.0.0/8"}, "<13>x", true},
        {"outside the range", {"--show-from", "10.0.0.0/8"}, "<13>x", false, "192.0.2.1"},
        {"second range", {"--show-from", "10.0.0.0/8", "--show-from", "2001:db8::/32"}, "<13>x", true, "2001:db8::7"},
        {"any4 hides IPv6", {"--show-from", "any4"}, "<13>x", false, "2001:db8::7"},
        {"address range end", {"--show-from", "10.0.0.5-10.0.0.9"}, "<13>x", true, "10.0.0.9"},
        {"address range past its end", {"--show-from", "10.0.0.5-10.0.0.9"}, "<13>x", false, "10.0.0.10"},
        // Combinations: every filter given must pass.
        {"all four pass",
         {"--severity", "err", "--facility", "local0", "--match", "fail", "--show-from", "10.0.0.0/8"},
         "<131>job failed",
         true},
        {"all four, peer outside",
         {"--severity", "err", "--facility", "local0", "--match", "fail", "--show-from", "10.0.0.0/8"},
         "<131>job failed",
         false,
         "192.0.2.1"},
        {"all four, severity too low",
         {"--severity", "err", "--facility", "local0", "--match", "fail", "--show-from", "10.0.0.0/8"},
         "<132>job failed",
         false},
        {"all four, other facility",
         {"--severity", "err", "--facility", "local0", "--match", "fail", "--show-from", "10.0.0.0/8"},
         "<139>job failed",
         false},
        {"all four, text misses",
         {"--severity", "err", "--facility", "local0", "--match", "fail", "--show-from", "10.0.0.0/8"},
         "<131>job done",
         false},
    };
    for (const auto& c : cases) {
        const auto check = [&](const char* mode, const Printed& printed) {
            SCOPED_TRACE(c.name + " (" + mode + ")");
            // The non-empty check keeps the equality below from passing when both outputs are
            // empty.
            if (c.shown) {
                EXPECT_FALSE(printed.unfiltered.empty());
                EXPECT_EQ(printed.filtered, printed.unfiltered);
                EXPECT_EQ(printed.hidden, 0u);
                EXPECT_EQ(printed.tapped, 1);
            } else {
                EXPECT_EQ(printed.filtered, "");
                EXPECT_EQ(printed.hidden, 1u);
                EXPECT_EQ(printed.tapped, 0) << "the view sees what the output shows";
            }
        };
        const auto from = peer(c.from);
        // The words are copied so that the format flags can be pushed and popped without touching
        // the case.
        auto words = c.options;
        check("blocks", printThrough(parse(words), from, c.message));
        check("blocks on a terminal", printThrough(parse(words), from, c.message, true));
        // The modes run in this order: blocks, blocks on a terminal, --hex, --hex with --json,
        // then both flags are popped and --json is run alone. That makes five runs per case.
        words.push_back("--hex");
        check("hex", printThrough(parse(words), from, c.message));
        words.push_back("--json");
        check("JSON with hex", printThrough(parse(words), from, c.message));
        words.pop_back();
        words.pop_back();
        words.push_back("--json");
        check("JSON", printThrough(parse(words), from, c.message));
    }
}

// Options that are not filters (--json, --hex, --pri, --allow) make no filter. Each of the four
// filter options alone does.
TEST(DisplayFilter, NoFilterOptionMakesNoFilter) {
    const auto given = [](const po::variables_map& options) {
        return kestrun::outputSettings(options, false).filter.given();
    };
    EXPECT_FALSE(given(parse({"--json", "--hex", "--pri", "--allow", "10.0.0.0/8"})));
    for (const auto* option : {"--severity", "--facility", "--match", "--show-from"}) {
        SCOPED_TRACE(option);
        // "0" is a valid value for each of the other three options: severity emerg, facility kern,
        // and a pattern. --show-from instead takes the range "any".
        const std::string value = std::string(option) == "--show-from" ? "any" : "0";
        EXPECT_TRUE(given(parse({option, value})));
    }
}

} // namespace
