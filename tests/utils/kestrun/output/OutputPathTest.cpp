/*
 * Tests OutputPath, which turns a file-name pattern with {peer}, {host}, {date} and {proto} fields
 * into the path for one message. messageFrom builds a PreparedMessage received half a second
 * before midnight UTC on a leap day, and expand writes into a string that already holds text. The
 * tests cover the value of each field, the day change, which patterns need the parsed header, the
 * error text for bad patterns, and how host names are reduced to a single file name. The last test
 * checks that pathOf, with a LastPath carried between calls, always agrees with a fresh expand.
 */
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "syslog/utils/kestrun/output/OutputPath.hpp"

namespace {

using kestrun::OutputPath;
using kestrun::PreparedMessage;

syslog::AddrPort peerOf(std::string_view address) {
    return {syslog::makeAddressKey(boost::asio::ip::make_address(std::string(address))), 514};
}

// 2024-02-29 23:59:59.5 UTC as wall-clock ticks.
syslog::TimePoint leapDayEnd() {
    using namespace std::chrono;
    const auto time = sys_days{year{2024} / February / 29} + hours{23} + minutes{59} + seconds{59} + milliseconds{500};
    return syslog::TimePoint(duration_cast<syslog::WallClock::duration>(time.time_since_epoch()));
}

// The source text always says UDP; only `kind` changes. The proto tcp and tls cases pass only
// because {proto} follows the kind, not the text.
PreparedMessage messageFrom(std::string_view peer, std::string_view host,
                            syslog::InterfaceKind kind = syslog::InterfaceKind::Udp) {
    PreparedMessage message;
    message.received = leapDayEnd();
    message.source = {kind, "UDP/0.0.0.0:514"};
    message.peer = peerOf(peer);
    syslog::SyslogHeader header;
    header.hostname = host;
    message.header = header;
    return message;
}

// The string starts with leftover text and must equal the expected path exactly, so expand has to
// replace its contents rather than append to them.
std::string expand(const OutputPath& path, const PreparedMessage& message) {
    std::string expanded = "left over from the last message";
    path.expand(message, expanded);
    return expanded;
}

TEST(OutputPath, FieldsAreFilledFromTheMessage) {
    struct Case {
        std::string_view name;
        std::string_view pattern;
        std::string_view peer;
        std::string_view host;
        syslog::InterfaceKind kind;
        std::string_view expected;
    };
    using syslog::InterfaceKind;
    // A v4-mapped IPv6 peer is written as its plain IPv4 form, and an empty host name falls back
    // to the peer. A "}" with no "{" before it is copied as text.
    const Case cases[] = {
        {"peer v4", "/var/log/r/{peer}.log", "192.0.2.7", "web1", InterfaceKind::Udp, "/var/log/r/192.0.2.7.log"},
        {"peer v6", "/var/log/r/{peer}.log", "2001:db8::7", "web1", InterfaceKind::Udp, "/var/log/r/2001:db8::7.log"},
        {"peer v4-mapped", "r/{peer}", "::ffff:192.0.2.7", "", InterfaceKind::Udp, "r/192.0.2.7"},
        {"host", "/var/log/r/{host}/messages", "192.0.2.7", "web1.example.org", InterfaceKind::Tcp,
         "/var/log/r/web1.example.org/messages"},
        {"absent host is the peer", "r/{host}.log", "192.0.2.7", "", InterfaceKind::Udp, "r/192.0.2.7.log"},
        {"date in UTC", "r/{date}.log", "192.0.2.7", "", InterfaceKind::Udp, "r/2024-02-29.log"},
        {"proto udp", "r/{proto}", "192.0.2.7", "", InterfaceKind::Udp, "r/udp"},
        {"proto tcp", "r/{proto}", "192.0.2.7", "", InterfaceKind::Tcp, "r/tcp"},
        {"proto tls", "r/{proto}", "192.0.2.7", "", InterfaceKind::Tls, "r/tls"},
        {"every field, twice", "{proto}/{host}-{peer}/{date}/{host}.{date}", "10.0.0.1", "h", InterfaceKind::Tls,
         "tls/h-10.0.0.1/2024-02-29/h.2024-02-29"},
        {"no field", "all.log", "10.0.0.1", "h", InterfaceKind::Udp, "all.log"},
        {"a stray closing brace is text", "a}b/{peer}", "10.0.0.1", "h", InterfaceKind::Udp, "a}b/10.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OutputPath path(c.pattern);
        EXPECT_EQ(expand(path, messageFrom(c.peer, c.host, c.kind)), c.expected);
    }
}

// With no header at all, {host} also becomes the peer, whatever host name the header held before
// it was reset.
TEST(OutputPath, MessageWithoutHeaderIsFiledUnderItsPeer) {
    auto message = messageFrom("198.51.100.9", "ignored");
    message.header.reset();
    EXPECT_EQ(expand(OutputPath("r/{host}"), message), "r/198.51.100.9");
}

// Adding one second moves the time from 23:59:59.5 to 00:00:00.5, which is the next day. One
// second before the epoch gives the epoch's previous day, so a negative time takes the earlier day
// rather than rounding toward zero.
TEST(OutputPath, DateFollowsTheReceptionDay) {
    const OutputPath path("{date}");
    auto message = messageFrom("10.0.0.1", "");
    EXPECT_EQ(expand(path, message), "2024-02-29");
    message.received += std::chrono::seconds(1);
    EXPECT_EQ(expand(path, message), "2024-03-01");
    message.received = syslog::TimePoint{};
    EXPECT_EQ(expand(path, message), "1970-01-01");
    message.received -= std::chrono::seconds(1);
    EXPECT_EQ(expand(path, message), "1969-12-31");
}

// Only {host} reads the parsed header; the other three fields come from the peer, the reception
// time and the interface kind.
TEST(OutputPath, OnlyTheHostFieldNeedsTheHeader) {
    EXPECT_TRUE(OutputPath("r/{host}.log").needsHeader());
    EXPECT_FALSE(OutputPath("r/{peer}/{date}-{proto}.log").needsHeader());
}

// Each bad pattern must throw std::invalid_argument from the constructor with exactly this text.
// Field names are case-sensitive, and an unclosed "{" is refused even after a valid field.
TEST(OutputPath, BadPatternsAreRefusedWithTheirReason) {
    struct Case {
        std::string_view pattern;
        std::string_view message;
    };
    const Case cases[] = {
        {"r/{foo}.log", "The output path \"r/{foo}.log\" has an unknown field {foo}: the fields are {peer}, {host}, "
                        "{date} and {proto}."},
        {"r/{}.log", "The output path \"r/{}.log\" has an unknown field {}: the fields are {peer}, {host}, {date} "
                     "and {proto}."},
        {"r/{HOST}", "The output path \"r/{HOST}\" has an unknown field {HOST}: the fields are {peer}, {host}, "
                     "{date} and {proto}."},
        {"r/{host", "The output path \"r/{host\" has a \"{\" that is not closed."},
        {"r/{peer}{", "The output path \"r/{peer}{\" has a \"{\" that is not closed."},
        {"", "The output path is empty."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        try {
            OutputPath path(c.pattern);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

// Whatever a sender puts in its host name, the file stays one file name inside the folder the pattern
// names for it: never a folder above, never one below, never the folder itself.
TEST(OutputPath, HostNameCannotEscapeItsFolder) {
    // `fileName` is what {host} becomes. Slashes, backslashes, control octets, NUL, "%", "~" and
    // non-ASCII octets are dropped, and the name is cut at 64 octets. The 300-character case and
    // the case with a slash past the limit both give 64 characters. A name that ends up empty,
    // ".", "..", "-" or made only of dropped octets falls back to the peer, while "..." is kept.
    struct Case {
        std::string_view name;
        std::string host;
        std::string_view fileName; // what {host} becomes
    };
    const Case cases[] = {
        {"climbing", "../../etc/passwd", "....etcpasswd"},
        {"parent", "..", "192.0.2.7"},
        {"self", ".", "192.0.2.7"},
        {"absolute", "/abs", "abs"},
        {"inner slash", "a/b", "ab"},
        {"root only", "/", "192.0.2.7"},
        {"dots and slashes", "./../.", "...."},
        {"percent-encoded dots", "%2e%2e", "2e2e"},
        {"percent-encoded slash", "..%2f..%2f", "..2f..2f"},
        {"backslashes", "..\\..\\x", "....x"},
        {"NUL in the middle", std::string("ab\0/..", 6), "ab.."},
        {"NUL and dots", std::string("\0..\0", 4), "192.0.2.7"},
        {"control octets", "\n\r\t\x1b[2J.", "2J."},
        {"300 characters", std::string(300, 'a'),
         std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                          "aaaaaaaaaaaaaaaa")},
        {"long with a slash past the limit", std::string(64, 'b') + "/../x",
         std::string_view("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
                          "bbbbbbbbbbbbbbbbbbbbbbbbbbbb")},
        {"UTF-8",
         "h\xc3\xb4te-\xe2\x80\xae"
         "gpj.exe",
         "hte-gpj.exe"},
        {"UTF-8 only", "\xc3\xa9\xc3\xa9", "192.0.2.7"},
        {"UTF-8 full stops", "\xe2\x80\xa4\xe2\x80\xa4", "192.0.2.7"},
        {"empty", "", "192.0.2.7"},
        {"nil", "-", "192.0.2.7"},
        {"tilde", "~root", "root"},
        {"three dots stay a plain name", "...", "..."},
        {"plain", "web-1_a.example", "web-1_a.example"},
    };
    // {host} appears alone, with a suffix, after a leading dot and before a trailing dot. Each
    // form must still leave a single name directly under /srv/logs, even after lexical
    // normalisation.
    const std::string_view patterns[] = {"/srv/logs/{host}", "/srv/logs/{host}.log", "/srv/logs/.{host}",
                                         "/srv/logs/{host}."};
    for (const auto& pattern : patterns) {
        const OutputPath path(pattern);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(pattern) + ": " + std::string(c.name));
            const auto expanded = expand(path, messageFrom("192.0.2.7", c.host));
            const std::filesystem::path file(expanded);
            EXPECT_EQ(file.parent_path(), "/srv/logs");
            const auto name = file.filename().string();
            EXPECT_NE(name, ".");
            EXPECT_NE(name, "..");
            EXPECT_EQ(name.find('/'), std::string::npos);
            EXPECT_EQ(name.find('\0'), std::string::npos);
            EXPECT_EQ(std::filesystem::path(expanded).lexically_normal().parent_path(), "/srv/logs");
            // substr(10) drops "/srv/logs/", and 6 is the length of "{host}". The expected name is
            // the pattern's own text with `fileName` put in place of the field.
            auto expected = std::string(pattern.substr(10));
            expected.replace(expected.find("{host}"), 6, c.fileName);
            EXPECT_EQ(name, expected);
        }
    }
}

// On success the cleaned name is appended after what `out` already holds. When nothing usable is
// left, it returns false and leaves `out` unchanged, so a caller can append the peer instead.
TEST(OutputPath, SafeHostNameAppendsOnlyAUsableName) {
    std::string out = "r/";
    EXPECT_TRUE(kestrun::appendSafeHostName("a/b", out));
    EXPECT_EQ(out, "r/ab");
    EXPECT_FALSE(kestrun::appendSafeHostName("/../", out));
    EXPECT_EQ(out, "r/ab");
}

// A thread keeps its last path: a message whose fields differ in any way gets its own, and one with the
// fields of the message before gets the same.
TEST(OutputPath, LastPathIsKeptOnlyWhileTheFieldsAreTheSame) {
    const OutputPath path("r/{proto}/{date}/{host}");
    const OutputPath other("s/{peer}");
    // One LastPath is shared by both patterns. After the step that uses `other`, the step back to
    // `path` must give `path`'s own expansion, not the path `other` left behind.
    OutputPath::LastPath last;
    auto message = messageFrom("192.0.2.7", "web1");
    struct Step {
        std::string_view name;
        std::function<void(PreparedMessage&)> change;
        const OutputPath* pattern;
        std::string_view expected;
    };
    const Step steps[] = {
        {"first", [](PreparedMessage&) {}, &path, "r/udp/2024-02-29/web1"},
        {"same fields", [](PreparedMessage&) {}, &path, "r/udp/2024-02-29/web1"},
        {"other host", [](PreparedMessage& m) { m.header->hostname = "web2"; }, &path, "r/udp/2024-02-29/web2"},
        {"next day", [](PreparedMessage& m) { m.received += std::chrono::seconds(1); }, &path, "r/udp/2024-03-01/web2"},
        {"other kind", [](PreparedMessage& m) { m.source.kind = syslog::InterfaceKind::Tls; }, &path,
         "r/tls/2024-03-01/web2"},
        {"no header: the peer", [](PreparedMessage& m) { m.header.reset(); }, &path, "r/tls/2024-03-01/192.0.2.7"},
        {"other peer", [](PreparedMessage& m) { m.peer = peerOf("192.0.2.8"); }, &path, "r/tls/2024-03-01/192.0.2.8"},
        {"other pattern", [](PreparedMessage&) {}, &other, "s/192.0.2.8"},
        {"back to the first pattern", [](PreparedMessage&) {}, &path, "r/tls/2024-03-01/192.0.2.8"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(message);
        EXPECT_EQ(step.pattern->pathOf(message, last), step.expected);
        // Each cached result is also checked against a fresh expand, so pathOf can never return a
        // path that expand would not.
        EXPECT_EQ(step.pattern->pathOf(message, last), expand(*step.pattern, message));
    }
}

} // namespace
