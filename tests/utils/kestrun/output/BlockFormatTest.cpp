/*
 * Checks how MessageOutput turns a received message into the block it writes. That covers the From
 * line with interface, peer and length, decoding to UTF-8, control characters made visible on a
 * terminal only, the hex dump, the decoded priority, the terminator and the timestamp line. Each
 * test parses a command line with displayOptions, turns it into OutputSettings with settingsOf,
 * and builds a MessageOutput over a StdoutSink that writes into a Pipe. formatted() returns a
 * block as text, while the handler writes it through the sink, and readAll then collects what
 * reached the pipe.
 */
#include <unistd.h>

#include <ctime>
#include <locale>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "syslog/core/AddrPort.hpp"
#include "syslog/utils/kestrun/options/CommandLine.hpp"
#include "syslog/utils/kestrun/options/OutputSettings.hpp"
#include "syslog/utils/kestrun/output/MessageOutput.hpp"
#include "syslog/utils/kestrun/sinks/StdoutSink.hpp"

namespace {

namespace po = boost::program_options;
using namespace std::string_literals;

// The program's name goes in front and --log-lvl=6 at the end, and the argv pointers are taken
// only after both changes, so none points at a moved string.
po::variables_map displayOptions(std::vector<std::string> words) {
    words.insert(words.begin(), "kestrun");
    words.push_back("--log-lvl=6");
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    auto description = kestrun::makeOptionsDescription();
    return kestrun::parseCommandLine(static_cast<int>(argv.size()), argv.data(), description);
}

// The settings of a command line; `terminal`: standard output is a terminal.
kestrun::OutputSettings settingsOf(const po::variables_map& options, bool terminal = false) {
    return kestrun::outputSettings(options, terminal);
}

// make_address throws if the text is not an IP address, so every address in the cases must be a
// literal.
syslog::AddrPort peer(const std::string& address, std::uint16_t port) {
    return {syslog::makeAddressKey(boost::asio::ip::make_address(address)), port};
}

// A pipe whose read end collects what a StdoutSink wrote.
struct Pipe {
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    // The read end is always open here; the write end is closed only if readAll has not already
    // closed it and marked it -1.
    ~Pipe() {
        ::close(fds[0]);
        if (fds[1] >= 0) ::close(fds[1]);
    }
    // Closing the write end first lets read() return 0 once the pipe is drained. While this
    // process still held that end, read() would wait for more instead of ending.
    std::string readAll() {
        ::close(fds[1]);
        fds[1] = -1;
        std::string all;
        char chunk[4096];
        for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;)
            all.append(chunk, n);
        return all;
    }
    int fds[2];
};

TEST(BlockFormat, FormatsBlocks) {
    struct Case {
        std::string name;
        std::vector<std::string> options;
        syslog::InterfaceKind kind; // the label's text is the interface's, never the block's
        std::string address;
        std::string message;
        std::string block;
        bool terminal = false;
    };
    using enum syslog::InterfaceKind;
    // The From line shows the received octet count, so "abc\r\n" reports 5 octets although the CR
    // LF is removed. With --pri, "<131>" shows local0.err since 131 = 16 * 8 + 3, while 192 / 8 =
    // 24 is past the last facility, so nothing is shown. --hex writes each octet in lower-case hex
    // without a leading zero, so a newline becomes "a".
    const Case cases[] = {
        {"UDP from IPv4", {}, Udp, "10.1.2.3", "hello", "From UDP/10.1.2.3:5140 (5 octets)\nhello\n"},
        {"TCP from IPv6", {}, Tcp, "2001:db8::7", "hi", "From TCP/[2001:db8::7]:5140 (2 octets)\nhi\n"},
        {"TLS from IPv4", {}, Tls, "192.0.2.1", "m", "From TLS/192.0.2.1:5140 (1 octets)\nm\n"},
        {"IPv4 below 1.0.0.0 stays IPv4", {}, Udp, "0.0.0.1", "x", "From UDP/0.0.0.1:5140 (1 octets)\nx\n"},
        {"IPv6 loopback", {}, Udp, "::1", "x", "From UDP/[::1]:5140 (1 octets)\nx\n"},
        {"IPv4-mapped is the IPv4 address",
         {},
         Tcp,
         "::ffff:192.0.2.1",
         "x",
         "From TCP/192.0.2.1:5140 (1 octets)\nx\n"},
        {"trailing CR LF removed, length kept",
         {},
         Udp,
         "10.1.2.3",
         "abc\r\n",
         "From UDP/10.1.2.3:5140 (5 octets)\nabc\n"},
        {"NUL dropped, TAB kept", {"--no-from"}, Udp, "10.1.2.3", "a\0b\tc"s, "ab\tc\n"},
        {"byte-order mark dropped", {"--no-from"}, Udp, "10.1.2.3", "\xEF\xBB\xBFh\xC3\xA9", "h\xC3\xA9\n"},
        {"mark means UTF-8 even with enc",
         {"--no-from", "--enc", "windows-1251"},
         Udp,
         "10.1.2.3",
         "\xEF\xBB\xBF\xC3\xA9",
         "\xC3\xA9\n"},
        {"windows-1251 converted",
         {"--no-from", "--enc", "windows-1251"},
         Udp,
         "10.1.2.3",
         "\xC0\xE1",
         "\xD0\x90\xD0\xB1\n"},
        {"invalid UTF-8 vanishes", {"--no-from"}, Udp, "10.1.2.3", "ok\xC0\xE1", "ok\n"},
        {"ill-formed octets keep what follows", {"--no-from"}, Udp, "10.1.2.3", "x\xC0\xE1y", "xy\n"},
        {"broken sequence keeps what follows",
         {"--no-from"},
         Udp,
         "10.1.2.3",
         "a\xE1\x80"
         "b",
         "ab\n"},
        {"surrogate and overlong forms dropped octet by octet",
         {"--no-from"},
         Udp,
         "10.1.2.3",
         "1\xED\xA0\x80"
         "2\xC1\xBF"
         "3\xE0\x80\xAF"
         "4",
         "1234\n"},
        {"four-octet character kept, its cut copy dropped",
         {"--no-from"},
         Udp,
         "10.1.2.3",
         "\xF0\x9F\x98\x80-\xF0\x9F\x98-\xF4\x90\x80\x80",
         "\xF0\x9F\x98\x80--\n"},
        {"broken sequence before a C1 control on a terminal",
         {"--no-from"},
         Udp,
         "10.1.2.3",
         "\xE1\xC2\x9B",
         "\\u009B\n",
         true},
        {"hex dump of raw octets",
         {"--no-from", "--hex", "--term", "<END>"},
         Udp,
         "10.1.2.3",
         "A\xFF\n\xC3",
         "41 ff a c3<END>\n"},
        {"decoded priority on the From line",
         {"--pri"},
         Udp,
         "10.1.2.3",
         "<131>x",
         "From UDP/10.1.2.3:5140 (6 octets) local0.err\n<131>x\n"},
        {"no priority without a valid PRI",
         {"--pri"},
         Udp,
         "10.1.2.3",
         "<192>x",
         "From UDP/10.1.2.3:5140 (6 octets)\n<192>x\n"},
        {"terminator cut to 10", {"--no-from", "--term", "123456789012"}, Udp, "10.1.2.3", "m", "m1234567890\n"},
        {"empty message", {"--term", "|"}, Udp, "10.1.2.3", "", "From UDP/10.1.2.3:5140 (0 octets)\n|\n"},
        {"ESC written as is to a file", {"--no-from"}, Udp, "10.1.2.3", "a\x1b[2Jb", "a\x1b[2Jb\n"},
        {"ESC and C1 visible on a terminal",
         {"--no-from"},
         Udp,
         "10.1.2.3",
         "a\x1b[2Jb\xC2\x9B",
         "a^[[2Jb\\u009B\n",
         true},
        // U+202A, U+202E, U+2066 and U+2069 are the ends of the two ranges; U+202F and U+2065 are not controls.
        {"bidirectional-text controls visible on a terminal",
         {"--no-from"},
         Udp,
         "10.1.2.3",
         "\xE2\x80\xAA"
         "a\xE2\x80\xAE"
         "b\xE2\x81\xA6"
         "c\xE2\x81\xA9"
         "d\xE2\x80\xAF"
         "e\xE2\x81\xA5",
         "\\u202Aa\\u202Eb\\u2066c\\u2069d\xE2\x80\xAF"
         "e\xE2\x81\xA5\n",
         true},
        {"bidirectional-text controls written as they are to a file",
         {"--no-from"},
         Udp,
         "10.1.2.3",
         "a\xE2\x80\xAE"
         "b",
         "a\xE2\x80\xAE"
         "b\n"},
    };
    // Each case has its own pipe and sink; formatted() is given a zero reception time and returns
    // the block without the pipe being read.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        kestrun::StdoutSink sink(pipe.fds[1]);
        const kestrun::MessageOutput output(settingsOf(displayOptions(c.options), c.terminal), sink);
        EXPECT_EQ(output.formatted({}, {c.kind, "label"}, peer(c.address, 5140), c.message), c.block);
    }
}

TEST(BlockFormat, TerminatorIsCutAtTenCharactersNotOctets) {
    // In a UTF-8 environment a non-ASCII terminator gets through the option parser.
    const auto previous =
        std::locale::global(std::locale(std::locale::classic(), std::locale("C.UTF-8"), std::locale::ctype));
    // The terminator is eleven copies of one two-octet character, 22 octets. Only the ctype facet
    // of the global locale is switched to C.UTF-8, and only while parsing, so later tests keep
    // their locale.
    const auto options = displayOptions({"--no-from", "--term",
                                         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                                         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"});
    std::locale::global(previous);
    Pipe pipe;
    kestrun::StdoutSink sink(pipe.fds[1]);
    const kestrun::MessageOutput output(settingsOf(options), sink);
    const auto block = output.formatted({}, {syslog::InterfaceKind::Udp, "UDP/x"}, peer("10.1.2.3", 1), "m");
    // Ten characters are kept, which is 20 octets; a cut at ten octets would have left five.
    std::string tenCharacters = "m";
    for (int i = 0; i < 10; ++i)
        tenCharacters += "\xC3\xA9";
    EXPECT_EQ(block, tenCharacters + "\n");
}

// Local time of `seconds` since the epoch, as the timestamp line shows it.
std::string localText(std::time_t seconds) {
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    // strftime returns the number of characters written, 19 for the "%F %T" form, and that count
    // becomes the string's length.
    return {text, std::strftime(text, sizeof text, "%F %T", &local)};
}

// The timestamp line shows the wall clock at the moment of printing, whatever the reception time says.
TEST(BlockFormat, TimestampLineShowsThePrintingTimeAndEveryBlockIsWrittenBeforeTheOutputCloses) {
    // The reception time is set far from now, so a block that showed it would fail the check
    // below.
    const syslog::TimePoint longAgo(syslog::WallClock::duration(std::int64_t{1'700'000'000} * syslog::ticksPerSecond));
    Pipe pipe;
    const std::time_t before = std::time(nullptr);
    {
        kestrun::StdoutSink sink(pipe.fds[1]);
        const kestrun::MessageOutput output(settingsOf(displayOptions({"--tmst", "--no-from"})), sink);
        const auto handler = output.handler();
        for (int i = 0; i < 1000; ++i)
            handler(longAgo, {syslog::InterfaceKind::Udp, "UDP/x"}, peer("10.1.2.3", 1),
                    "message " + std::to_string(i));
    }
    const std::time_t after = std::time(nullptr);
    const auto all = pipe.readAll();
    const std::regex block(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\nmessage (\d+)\n)");
    int expected = 0;
    for (std::sregex_iterator it(all.begin(), all.end(), block), end; it != end; ++it, ++expected) {
        ASSERT_EQ((*it)[2].str(), std::to_string(expected));
        const auto shown = (*it)[1].str();
        // The shown text must equal the text of `before` or `after` or, when more than a second
        // passed, lie between them. Comparing the texts works because the %F %T form is
        // fixed-width.
        ASSERT_TRUE(shown == localText(before) || shown == localText(after) ||
                    (after - before > 1 && shown >= localText(before) && shown <= localText(after)))
            << "message " << expected << " shows " << shown;
    }
    // Counting the matches checks that none of the 1000 blocks was lost, and the index check above
    // checks that they came in order.
    EXPECT_EQ(expected, 1000);
}

// The text of the second is made once per second and follows the times it is given across second
// boundaries.
TEST(BlockFormat, TimestampTextFollowsTheSecondsItIsGiven) {
    const std::time_t start = 1'700'000'000;
    Pipe pipe;
    kestrun::StdoutSink sink(pipe.fds[1]);
    const kestrun::MessageOutput output(settingsOf(displayOptions({"--tmst", "--no-from"})), sink);
    for (int i = 0; i < 20; ++i) {
        // 0.3 s apart
        const syslog::TimePoint shown(
            syslog::WallClock::duration(start * syslog::ticksPerSecond + std::int64_t{i} * 3'000'000));
        const auto text = output.formatted(shown, {syslog::InterfaceKind::Udp, "UDP/x"}, peer("10.1.2.3", 1), "m");
        // The expected second is start + i * 3 / 10 in integer arithmetic: i = 3 adds 0, i = 4
        // adds 1 and i = 19 adds 5. The text therefore changes only as the given time crosses each
        // second.
        EXPECT_EQ(text, localText(start + i * 3 / 10) + "\nm\n") << i;
    }
}

} // namespace
