#include <string_view>

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "syslog/core/AddrPort.hpp"

namespace {

syslog::AddressKey key(const char* text) {
    return syslog::makeAddressKey(boost::asio::ip::make_address(text));
}

TEST(AddressKey, IsTheNumericValueOfTheAddress) {
    struct Case {
        std::string_view name;
        const char* address;
        syslog::AddressKey expected;
    };
    const Case cases[] = {
        {"IPv4 in the low 32 bits", "1.2.3.4", {0x01020304, 0}},
        {"highest IPv4", "255.255.255.255", {0xFFFFFFFF, 0}},
        {"IPv6 loopback", "::1", {1, 0}},
        {"IPv6 octets big-endian, high word first", "2001:db8::ff00:42:8329", {0x0000ff0000428329, 0x20010db800000000}},
        {"IPv4-mapped keeps its IPv6 key", "::ffff:1.2.3.4", {0x0000ffff01020304, 0}},
        {"scope identifier is not part of the key", "fe80::1%1", {1, 0xfe80000000000000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(key(c.address), c.expected);
    }
    EXPECT_NE(key("::ffff:1.2.3.4"), key("1.2.3.4"));
    EXPECT_LT(key("255.255.255.255"), key("0:0:0:1::")) << "the high word must decide before the low word";
}

TEST(AddrPort, AddressTextIsDottedOnlyFromOneDotZeroUp) {
    struct Case {
        std::string_view name;
        syslog::AddressKey address;
        std::string_view text;
    };
    const Case cases[] = {
        {"plain IPv4", key("1.2.3.4"), "1.2.3.4"},
        {"lowest dotted address", key("1.0.0.0"), "1.0.0.0"},
        {"highest IPv4", key("255.255.255.255"), "255.255.255.255"},
        {"key 0 from 0.0.0.0", key("0.0.0.0"), "::"},
        {"key 0 from ::", key("::"), "::"},
        {"0.0.0.1 shows as IPv6", key("0.0.0.1"), "::1"},
        {"IPv6", key("2001:db8::1"), "2001:db8::1"},
        {"IPv4-mapped", key("::ffff:1.2.3.4"), "::ffff:1.2.3.4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const syslog::AddrPort peer{c.address, 514};
        EXPECT_EQ(peer.addressText(), c.text);
    }
}

} // namespace
