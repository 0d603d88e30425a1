#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "syslog/core/IpAddress.hpp"

namespace {

using boost::asio::ip::make_address;

TEST(CanonicalAddress, AMappedAddressIsTheIPv4AddressItMaps) {
    struct Case {
        std::string_view name;
        const char* address;
        const char* canonical; // its text, which is IPv4 exactly when dotted without a colon
    };
    const Case cases[] = {
        {"mapped", "::ffff:192.0.2.9", "192.0.2.9"},
        {"mapped 0.0.0.0", "::ffff:0.0.0.0", "0.0.0.0"},
        {"mapped loopback", "::ffff:127.0.0.1", "127.0.0.1"},
        {"mapped in hexadecimal", "::ffff:c000:209", "192.0.2.9"},
        {"IPv4 stays", "192.0.2.9", "192.0.2.9"},
        {"IPv6 loopback stays", "::1", "::1"},
        {"IPv4-compatible stays IPv6", "::192.0.2.9", "::192.0.2.9"},
        {"one bit from mapped stays IPv6", "::fffe:c000:209", "::fffe:c000:209"},
        {"IPv6 stays", "2001:db8::9", "2001:db8::9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto canonical = syslog::canonicalAddress(make_address(c.address));
        EXPECT_EQ(canonical.to_string(), c.canonical);
        EXPECT_EQ(canonical.is_v4(), std::string_view(c.canonical).find(':') == std::string_view::npos);
    }
}

TEST(CanonicalAddress, AnEndpointKeepsItsPort) {
    const boost::asio::ip::tcp::endpoint tcp(make_address("::ffff:198.51.100.7"), 40112);
    EXPECT_EQ(syslog::canonicalEndpoint(tcp), boost::asio::ip::tcp::endpoint(make_address("198.51.100.7"), 40112));
    const boost::asio::ip::udp::endpoint udp(make_address("2001:db8::7"), 514);
    EXPECT_EQ(syslog::canonicalEndpoint(udp), udp);
}

TEST(ParseAddressKey, TheIPv6FormsOfAnIPv4AddressNameItInTheDataFiles) {
    const auto ipv4 = syslog::parseAddressKey("192.0.2.9");
    ASSERT_TRUE(ipv4);
    struct Case {
        std::string_view name;
        std::string_view text;
        std::optional<syslog::AddressKey> key;
    };
    const Case cases[] = {
        {"mapped", "::ffff:192.0.2.9", ipv4},
        {"IPv4-compatible", "::192.0.2.9", ipv4},
        {"IPv4-compatible, lowest", "::1.0.0.0", syslog::parseAddressKey("1.0.0.0")},
        {"IPv6 loopback is not 0.0.0.1", "::1", syslog::AddressKey{1, 0}},
        {"below ::1.0.0.0 stays IPv6", "::ff:ffff", syslog::AddressKey{0xFFFFFF, 0}},
        {"unspecified is not 0.0.0.0", "::", syslog::AddressKey{0, 0}},
        {"no address", "host.example", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(syslog::parseAddressKey(c.text), c.key);
    }
}

} // namespace
