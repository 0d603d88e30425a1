/*
 * Checks that makeAddressKey() folds an address into two 64-bit words, storing IPv4 in its
 * ::ffff:a.b.c.d mapped form. It checks that keys of the two families never collide. It also
 * checks that AddrPort writes the address back as dotted IPv4 or IPv6 text, whether returned or
 * appended.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "syslog/core/AddrPort.hpp"

namespace {

syslog::AddressKey key(const char* text) {
    return syslog::makeAddressKey(boost::asio::ip::make_address(text));
}

TEST(AddressKey, IsTheNumericValueOfTheAddressWithIPv4AsItsMappedForm) {
    struct Case {
        std::string_view name;
        const char* address;
        syslog::AddressKey expected;
        bool ipv4;
    };
    // The first word is the low 64 bits and the second the high. An IPv4 key is 0x0000ffff
    // followed by its four octets in the low word, with a high word of zero.
    const Case cases[] = {
        {"IPv4 as ::ffff:a.b.c.d", "1.2.3.4", {0x0000ffff01020304, 0}, true},
        {"lowest IPv4", "0.0.0.0", {0x0000ffff00000000, 0}, true},
        {"0.0.0.1", "0.0.0.1", {0x0000ffff00000001, 0}, true},
        {"highest IPv4", "255.255.255.255", {0x0000ffffffffffff, 0}, true},
        {"IPv4-mapped is the IPv4 address", "::ffff:1.2.3.4", {0x0000ffff01020304, 0}, true},
        {"IPv6 unspecified", "::", {0, 0}, false},
        {"IPv6 loopback", "::1", {1, 0}, false},
        {"IPv4-compatible IPv6 stays IPv6", "::1.2.3.4", {0x01020304, 0}, false},
        {"IPv6 octets big-endian, high word first",
         "2001:db8::ff00:42:8329",
         {0x0000ff0000428329, 0x20010db800000000},
         false},
        {"just below the IPv4 keys", "::fffe:ffff:ffff", {0x0000fffeffffffff, 0}, false},
        {"just above the IPv4 keys", "::1:0:0:0", {0x0001000000000000, 0}, false},
        {"scope identifier is not part of the key", "fe80::1%1", {1, 0xfe80000000000000}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(key(c.address), c.expected);
        EXPECT_EQ(key(c.address).isIPv4(), c.ipv4);
    }
    EXPECT_EQ(syslog::AddressKey::fromIPv4(0x01020304), key("1.2.3.4"));
    EXPECT_EQ(key("1.2.3.4").ipv4(), 0x01020304u);
    EXPECT_LT(key("255.255.255.255"), key("0:0:0:1::")) << "the high word must decide before the low word";
}

TEST(AddressKey, AnAddressKeepsItsFamily) {
    struct Case {
        const char* ipv4;
        const char* ipv6;
    };
    const Case cases[] = {{"0.0.0.1", "::1"}, {"0.0.0.0", "::"}, {"1.2.3.4", "::1.2.3.4"}, {"10.0.0.1", "::a00:1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ipv4);
        EXPECT_NE(key(c.ipv4), key(c.ipv6));
    }
}

TEST(AddrPort, AddressTextIsDottedForEveryIPv4AddressAndAppendsAlike) {
    struct Case {
        std::string_view name;
        syslog::AddressKey address;
        std::string_view text;
    };
    const Case cases[] = {
        {"plain IPv4", key("1.2.3.4"), "1.2.3.4"},
        {"octets of every width", key("10.0.20.199"), "10.0.20.199"},
        {"highest IPv4", key("255.255.255.255"), "255.255.255.255"},
        {"0.0.0.0 is not ::", key("0.0.0.0"), "0.0.0.0"},
        {"0.0.0.1 is not ::1", key("0.0.0.1"), "0.0.0.1"},
        {"IPv4-mapped shows the IPv4 address", key("::ffff:1.2.3.4"), "1.2.3.4"},
        {"IPv6 unspecified", key("::"), "::"},
        {"IPv6 loopback", key("::1"), "::1"},
        {"IPv6", key("2001:db8::1"), "2001:db8::1"},
        {"IPv4-compatible IPv6", key("::1.2.3.4"), "::1.2.3.4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const syslog::AddrPort peer{c.address, 514};
        EXPECT_EQ(peer.addressText(), c.text);
        // Starting from a nonempty string shows that the text is added behind what is there rather
        // than written over it.
        std::string appended = "x";
        peer.appendAddressText(appended);
        EXPECT_EQ(appended, "x" + std::string(c.text));
    }
}

} // namespace
