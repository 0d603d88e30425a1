/*
 * Checks syslog::parseProxyHeader on PROXY protocol version 1 text lines and version 2 binary
 * headers, both well-formed and refused. describe() turns each result into one text holding the
 * outcome, the octets consumed and the client address, or the refusal reason, so a single table of
 * cases compares as strings. The table is run on each whole input, and on every prefix of each
 * input to show that the outcome never depends on how the octets were split into reads. A last
 * test requires inputs of maxProxyHeaderSize octets to be decided.
 */
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "syslog/core/EndpointText.hpp"
#include "syslog/stream/ProxyHeader.hpp"

using namespace std::string_literals;
using Outcome = syslog::ProxyHeader::Outcome;

namespace {

// Built with an explicit length of 12 because the octets contain a NUL, where the C-string
// constructor would stop; the version 2 cases use it both whole and cut short.
const std::string signature("\r\n\r\n\0\r\nQUIT\n", 12);

// A binary header: signature, version and command, family and transport, the length of `body`, `body`.
std::string binary(std::uint8_t versionAndCommand, std::uint8_t familyAndTransport, const std::string& body) {
    // The fixed part is 16 octets: these 12 of signature, then one octet for version and command,
    // one for family and transport, and two of length.
    std::string header = signature;
    header += static_cast<char>(versionAndCommand);
    header += static_cast<char>(familyAndTransport);
    // The body length goes high octet first. A 12-octet ipv4Addresses body gives 0x00 then 0x0C,
    // so the whole header is 16 + 12 = 28 octets, the length the IPv4 case expects. Lengths above
    // 0xFFFF keep only their low 16 bits.
    header += static_cast<char>(body.size() >> 8);
    header += static_cast<char>(body.size() & 0xFF);
    return header + body;
}

// 198.51.100.7:40112 to 192.0.2.1:514.
const std::string ipv4Addresses("\xC6\x33\x64\x07\xC0\x00\x02\x01\x9C\xB0\x02\x02", 12);
// [2001:db8::7]:40112 to [2001:db8::1]:6514.
const std::string ipv6Addresses = "\x20\x01\x0D\xB8"s + std::string(11, '\0') + "\x07"s + "\x20\x01\x0D\xB8"s +
                                  std::string(11, '\0') + "\x01\x9C\xB0\x19\x72"s;
// [::ffff:198.51.100.7]:40112 to [::ffff:192.0.2.1]:514, as a dual-stack balancer names IPv4 peers.
const std::string mappedAddresses = std::string(10, '\0') + "\xFF\xFF\xC6\x33\x64\x07"s + std::string(10, '\0') +
                                    "\xFF\xFF\xC0\x00\x02\x01\x9C\xB0\x02\x02"s;
// Two type-length-value records: an ALPN of "h2" and a NOOP of three octets.
const std::string records("\x01\x00\x02h2\x04\x00\x03\x00\x00\x00", 11);

// What a parse says, in one comparable text: "need more", "header 52 own", "header 52 198.51.100.7:40112",
// "not: <reason>".
std::string describe(const syslog::ProxyHeader& header) {
    // A Header outcome names the octets consumed, so a parser that swallows client octets after
    // the header is caught. It says "own" when ownAddress is set, as the table expects for v1
    // UNKNOWN, v2 LOCAL and v2 PROXY with no family, and otherwise gives the text of the source
    // endpoint.
    switch (header.outcome) {
    case Outcome::NeedMore:
        return "need more";
    case Outcome::Header:
        return "header " + std::to_string(header.length) + " " +
               (header.ownAddress ? "own" : syslog::endpointText(header.source));
    case Outcome::NotHeader:
        return "not: " + std::string(header.reason);
    }
    // Reached only if outcome holds none of the three values; it keeps a return on every path.
    return "?";
}

// One row of the table: name labels failures through SCOPED_TRACE, input holds raw octets that may
// include NULs, and expected is describe()'s text for the whole input.
struct Case {
    std::string_view name;
    std::string input;
    std::string expected;
};

// One reason covers both text and binary inputs that go wrong within the signature, whichever
// version they began like.
const std::string badSignature = "not: it starts with neither \"PROXY \" nor the binary signature";

const std::vector<Case> cases = {
    // Version 1, as balancers send it.
    {"v1 TCP4", "PROXY TCP4 198.51.100.7 192.0.2.1 40112 514\r\n", "header 45 198.51.100.7:40112"},
    {"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 40112 6514\r\n", "header 47 [2001:db8::7]:40112"},
    // A mapped address is the IPv4 client it maps; an IPv4 address stays IPv4 however small.
    {"v1 TCP6 with a mapped IPv4 address", "PROXY TCP6 ::ffff:198.51.100.7 ::1 1 2\r\n", "header 40 198.51.100.7:1"},
    {"v1 TCP6 mapped in hexadecimal", "PROXY TCP6 ::ffff:c633:6407 ::1 1 2\r\n", "header 37 198.51.100.7:1"},
    {"v1 TCP6 IPv4-compatible stays IPv6", "PROXY TCP6 ::198.51.100.7 ::1 1 2\r\n", "header 35 [::198.51.100.7]:1"},
    {"v1 TCP4 0.0.0.1", "PROXY TCP4 0.0.0.1 0.0.0.0 1 2\r\n", "header 32 0.0.0.1:1"},
    {"v1 TCP4 0.0.0.0", "PROXY TCP4 0.0.0.0 0.0.0.1 1 2\r\n", "header 32 0.0.0.0:1"},
    {"v2 PROXY IPv6 with a mapped IPv4 address", binary(0x21, 0x21, mappedAddresses), "header 52 198.51.100.7:40112"},
    {"v1 UNKNOWN alone", "PROXY UNKNOWN\r\n", "header 15 own"},
    {"v1 UNKNOWN with addresses ignored", "PROXY UNKNOWN ffff:f...f:ffff 0 0\r\n", "header 35 own"},
    {"v1 ports at their bounds", "PROXY TCP4 1.2.3.4 5.6.7.8 0 65535\r\n", "header 36 1.2.3.4:0"},
    {"v1 longest addresses", "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255 ::1 65535 65535\r\n",
     "header 74 [ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
    {"v1 is followed by the client's octets", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\n<13>hello\n", "header 32 1.2.3.4:1"},
    {"v1 incomplete", "PROXY TCP4 198.51.100.7 192.0.2.1 4011", "need more"},
    {"v1 incomplete before LF", "PROXY TCP4 198.51.100.7 192.0.2.1 40112 514\r", "need more"},
    {"v1 UNKNOWN incomplete", "PROXY UNKNOWN whatever", "need more"},
    // Version 1 refused, each at its first wrong octet.
    {"plain syslog", "<13>Oct 11 22:14:15 host app: hello\n", badSignature},
    {"lower-case signature", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", badSignature},
    {"signature without its space", "PROXYTCP4", badSignature},
    {"v1 protocol UDP4", "PROXY UDP4 ", "not: the version 1 protocol must be TCP4, TCP6 or UNKNOWN"},
    {"v1 protocol TCP5", "PROXY TCP5", "not: the version 1 protocol must be TCP4, TCP6 or UNKNOWN"},
    {"v1 UNKNOWNX", "PROXY UNKNOWNX\r\n", "not: the version 1 protocol must be TCP4, TCP6 or UNKNOWN"},
    {"v1 TCP4 with an IPv6 address", "PROXY TCP4 2001:db8::7 ", "not: a version 1 TCP4 address is not an IPv4 address"},
    {"v1 TCP6 with an IPv4 address", "PROXY TCP6 198.51.100.7 ",
     "not: a version 1 TCP6 address is not an IPv6 address"},
    {"v1 IPv4 octet above 255", "PROXY TCP4 198.51.100.256 ", "not: a version 1 TCP4 address is not an IPv4 address"},
    {"v1 IPv4 address with three parts", "PROXY TCP4 1.2.3 ", "not: a version 1 TCP4 address is not an IPv4 address"},
    {"v1 IPv4 address too long at once", "PROXY TCP4 1111111111111111",
     "not: a version 1 TCP4 address is not an IPv4 address"},
    {"v1 two spaces", "PROXY TCP4  ", "not: a version 1 TCP4 address is not an IPv4 address"},
    {"v1 IPv6 zone index", "PROXY TCP6 fe80::1%", "not: a version 1 TCP6 address is not an IPv6 address"},
    {"v1 port above 65535", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 ",
     "not: a version 1 port is not a number from 0 to 65535"},
    {"v1 port with a leading zero", "PROXY TCP4 1.2.3.4 5.6.7.8 0514 ",
     "not: a version 1 port is not a number from 0 to 65535"},
    {"v1 port of six digits", "PROXY TCP4 1.2.3.4 5.6.7.8 1 123456",
     "not: a version 1 port is not a number from 0 to 65535"},
    {"v1 port not a number", "PROXY TCP4 1.2.3.4 5.6.7.8 x", "not: a version 1 port is not a number from 0 to 65535"},
    {"v1 line ends with LF alone", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n",
     "not: the version 1 line does not end with CR LF"},
    {"v1 TCP6 line ends with LF alone", "PROXY TCP6 2001:db8::7 2001:db8::1 40112 6514\n<13>hello\r\n",
     "not: the version 1 line does not end with CR LF"},
    {"v1 bad port before LF alone", "PROXY TCP4 1.2.3.4 5.6.7.8 1 65536\n",
     "not: a version 1 port is not a number from 0 to 65535"},
    {"v1 LF alone after the first port", "PROXY TCP4 1.2.3.4 5.6.7.8 1\n",
     "not: a version 1 port is not a number from 0 to 65535"},
    {"v1 CR without LF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\rx", "not: the version 1 line does not end with CR LF"},
    {"v1 five fields", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n", "not: a version 1 port is not a number from 0 to 65535"},
    {"v1 UNKNOWN without an end", "PROXY UNKNOWN " + std::string(93, 'x'),
     "not: the version 1 line is longer than 107 octets"},
    {"v1 UNKNOWN ending at 108 octets", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n",
     "not: the version 1 line is longer than 107 octets"},
    {"v1 UNKNOWN ending at 107 octets", "PROXY UNKNOWN " + std::string(91, 'x') + "\r\n", "header 107 own"},
    {"v1 TCP6 beyond 107 octets",
     "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255 ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255 65535 "
     "65535\r\n",
     "not: the version 1 line is longer than 107 octets"},

    // Version 2.
    {"v2 PROXY IPv4", binary(0x21, 0x11, ipv4Addresses), "header 28 198.51.100.7:40112"},
    {"v2 PROXY IPv6", binary(0x21, 0x21, ipv6Addresses), "header 52 [2001:db8::7]:40112"},
    {"v2 PROXY IPv4 with records", binary(0x21, 0x11, ipv4Addresses + records), "header 39 198.51.100.7:40112"},
    {"v2 PROXY IPv6 with records", binary(0x21, 0x21, ipv6Addresses + records), "header 63 [2001:db8::7]:40112"},
    {"v2 is followed by the client's octets", binary(0x21, 0x11, ipv4Addresses) + "<13>hello\n",
     "header 28 198.51.100.7:40112"},
    {"v2 LOCAL without addresses", binary(0x20, 0x00, ""), "header 16 own"},
    {"v2 LOCAL with addresses ignored", binary(0x20, 0x11, ipv4Addresses), "header 28 own"},
    {"v2 LOCAL with an unknown family", binary(0x20, 0x31, "x"), "header 17 own"},
    {"v2 PROXY with no family", binary(0x21, 0x00, records), "header 27 own"},
    {"v2 largest body", binary(0x21, 0x11, ipv4Addresses + std::string(4096 - 12, '\0')),
     "header 4112 198.51.100.7:40112"},
    {"v2 signature only", signature, "need more"},
    {"v2 fixed part only", binary(0x21, 0x11, ipv4Addresses).substr(0, 16), "need more"},
    {"v2 body incomplete", binary(0x21, 0x21, ipv6Addresses + records).substr(0, 62), "need more"},
    // Version 2 refused.
    {"v2 signature wrong in its last octet", signature.substr(0, 11) + "X", badSignature},
    {"v2 signature wrong in its fifth octet", "\r\n\r\n\x01"s, badSignature},
    {"v2 version 1", binary(0x11, 0x11, ipv4Addresses), "not: the binary header's version is not 2"},
    {"v2 version 3", binary(0x31, 0x11, ipv4Addresses), "not: the binary header's version is not 2"},
    {"v2 command 2", binary(0x22, 0x11, ipv4Addresses), "not: the binary header's command is neither LOCAL nor PROXY"},
    {"v2 AF_UNIX", binary(0x21, 0x31, std::string(216, '\0')),
     "not: the binary header's address family is not AF_INET or AF_INET6"},
    {"v2 family 4", binary(0x21, 0x41, ipv4Addresses),
     "not: the binary header's address family is not AF_INET or AF_INET6"},
    {"v2 IPv4 over DGRAM", binary(0x21, 0x12, ipv4Addresses), "not: the binary header's transport is not STREAM"},
    {"v2 IPv6 with no transport", binary(0x21, 0x20, ipv6Addresses),
     "not: the binary header's transport is not STREAM"},
    {"v2 IPv4 body too short", binary(0x21, 0x11, ipv4Addresses.substr(0, 11)),
     "not: the binary header is too short for its addresses"},
    {"v2 IPv6 body with IPv4 addresses", binary(0x21, 0x21, ipv4Addresses + records),
     "not: the binary header is too short for its addresses"},
    {"v2 body above 4 KiB", binary(0x21, 0x11, ipv4Addresses).substr(0, 14) + "\x10\x01",
     "not: the binary header is longer than 4 KiB"},
};

// Checks each case on its whole input. SCOPED_TRACE puts the case name on any failure, and
// EXPECT_EQ lets the loop go on to the remaining cases.
TEST(ProxyHeaderTest, ReadsTheHeadersBalancersSendAndSaysWhyOthersAreNone) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(syslog::parseProxyHeader(c.input)), c.expected);
    }
}

// The reader asks again after every read, with all octets so far: each shorter start of a header must
// either ask for more or already give the final outcome, so that no cutting into reads changes it, and
// the octets it consumes on "need more" are all header.
TEST(ProxyHeaderTest, EveryStartOfTheInputAsksForMoreOrGivesTheFinalOutcome) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto whole = describe(syslog::parseProxyHeader(c.input));
        bool decided = false;
        // Sizes run from 0 to the full length, so both the empty input and the whole input are
        // among the prefixes.
        for (std::size_t size = 0; size <= c.input.size(); ++size) {
            const auto start = describe(syslog::parseProxyHeader(std::string_view(c.input).substr(0, size)));
            if (start == "need more") {
                // A decided prefix followed by a "need more" one would make the outcome depend on
                // where reads were cut. ASSERT ends the whole test at the first such breach,
                // skipping the remaining cases.
                ASSERT_FALSE(decided) << "asked for more after deciding, at " << size << " octet(s)";
                continue;
            }
            decided = true;
            ASSERT_EQ(start, whole) << "at " << size << " octet(s)";
        }
    }
}

TEST(ProxyHeaderTest, NeverAsksForMoreOnceTheLargestHeaderHasArrived) {
    // Three inputs of at least maxProxyHeaderSize octets, none of them complete. The first is a v1
    // UNKNOWN line with no line end. The second is the largest-body binary header cut to
    // maxProxyHeaderSize - 1 octets with one more octet appended. The third is a binary header
    // declaring a body length of 0xFFFF, followed by zeros.
    const std::vector<std::string> starts = {
        "PROXY UNKNOWN " + std::string(syslog::maxProxyHeaderSize, ' '),
        binary(0x21, 0x11, ipv4Addresses + std::string(4096 - 12, '\0')).substr(0, syslog::maxProxyHeaderSize - 1) +
            "x",
        signature + "\x21\x11\xFF\xFF" + std::string(syslog::maxProxyHeaderSize, '\0'),
    };
    // Each input must end in a header or a refusal, so a reader holding maxProxyHeaderSize octets
    // never has to buffer further to learn the outcome.
    for (const auto& start : starts)
        EXPECT_NE(syslog::parseProxyHeader(start).outcome, Outcome::NeedMore);
}

} // namespace
