/*
 * Checks matchRule() on lists of allow and deny ranges. The first rule whose inclusive range holds
 * an address decides, and an address outside every rule is refused. It also checks that
 * logAclSummary() reports how many rules of each kind there are. Addresses become keys through
 * makeAddressKey(), so an IPv4 address and its mapped IPv6 form fall under the same rules.
 */
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "support/LogCapture.hpp"
#include "syslog/core/AccessControl.hpp"

namespace {

using syslog::AclRule;
using syslog::TrafficLimit;

syslog::AddressKey key(const char* text) {
    return syslog::makeAddressKey(boost::asio::ip::make_address(text));
}

// A rule is built as low bound, high bound, limit and whether it allows; a deny rule keeps the
// default limit.
AclRule allow(const char* low, const char* high, TrafficLimit limit = {}) {
    return {key(low), key(high), limit, true};
}
AclRule deny(const char* low, const char* high) {
    return {key(low), key(high), {}, false};
}

TEST(AccessControl, FirstRuleHoldingTheAddressDecides) {
    // Compared only for equality, so its values need only differ from the default limit.
    const TrafficLimit limit{3, 100};
    const std::vector<AclRule> tenOnly{deny("10.0.0.0", "10.255.255.255")};
    const std::vector<AclRule> denyFirst{deny("10.0.0.5", "10.0.0.5"), allow("10.0.0.0", "10.255.255.255", limit)};
    const std::vector<AclRule> allowFirst{allow("10.0.0.0", "10.255.255.255", limit), deny("10.0.0.5", "10.0.0.5")};
    const std::vector<AclRule> range{allow("10.0.0.10", "10.0.0.20")};
    const std::vector<AclRule> ipv6{allow("2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff")};
    const std::vector<AclRule> ipv6Loopback{allow("::1", "::1")};
    // Written in mapped form, these bounds hold plain IPv4 keys, since makeAddressKey() gives an
    // IPv4 address its ::ffff: form.
    const std::vector<AclRule> mappedDeny{deny("::ffff:192.0.2.0", "::ffff:192.0.2.255"),
                                          allow("0.0.0.0", "255.255.255.255")};
    const std::vector<AclRule> unspecified{allow("::", "::")};

    struct Case {
        std::string_view name;
        const std::vector<AclRule>& rules;
        const char* address;
        bool allowed;
        TrafficLimit limit;
    };
    // An empty list allows everything with the default limit rather than refusing by default.
    const std::vector<AclRule> none;
    const Case cases[] = {
        {"no rules: allowed without limit", none, "10.1.2.3", true, {}},
        {"inside a deny rule", tenOnly, "10.0.0.1", false, {}},
        {"outside every rule: implicit deny", tenOnly, "192.168.1.1", false, {}},
        {"deny before allow: denied", denyFirst, "10.0.0.5", false, {}},
        {"deny before allow: neighbour allowed with the limit", denyFirst, "10.0.0.6", true, limit},
        {"allow before deny: the allow rule wins", allowFirst, "10.0.0.5", true, limit},
        {"low bound is inclusive", range, "10.0.0.10", true, {}},
        {"high bound is inclusive", range, "10.0.0.20", true, {}},
        {"just below the range", range, "10.0.0.9", false, {}},
        {"just above the range", range, "10.0.0.21", false, {}},
        {"IPv6 inside the range", ipv6, "2001:db8:ffff::1", true, {}},
        {"IPv6 above the range: high word compared first", ipv6, "2001:db9::", false, {}},
        {"IPv4-mapped address is the IPv4 address: denied", denyFirst, "::ffff:10.0.0.5", false, {}},
        {"IPv4-mapped address is the IPv4 address: its limit", denyFirst, "::ffff:10.0.0.6", true, limit},
        {"a mapped rule holds the IPv4 address", mappedDeny, "192.0.2.9", false, {}},
        {"beside the mapped rule", mappedDeny, "192.0.3.9", true, {}},
        {"0.0.0.1 is not ::1", ipv6Loopback, "0.0.0.1", false, {}},
        {"0.0.0.0 is not ::", unspecified, "0.0.0.0", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto match = syslog::matchRule(c.rules, key(c.address));
        EXPECT_EQ(match.allowed, c.allowed);
        // A denied match's limit is not asserted.
        if (c.allowed) {
            EXPECT_EQ(match.limit, c.limit);
        }
    }
}

TEST(AccessControl, SummaryCountsRuleKindsAndSaysNothingWithoutRules) {
    testing_support::LogCapture log(spdlog::level::trace);
    // With no rules nothing is logged, so the capture below holds only the second call's line.
    syslog::logAclSummary("UDP/0.0.0.0:514", {});
    // Two of the three allow rules have a limit with just one nonzero part, and both count as
    // limited; the allow rule with the default limit does not.
    syslog::logAclSummary("UDP/0.0.0.0:514", {deny("10.0.0.0", "10.0.0.9"), allow("10.0.0.0", "10.0.0.9", {5, 0}),
                                              allow("10.0.0.0", "10.0.0.9"), allow("10.0.0.0", "10.0.0.9", {0, 7})});
    EXPECT_EQ(log.lines(), (std::vector<testing_support::LogLine>{
                               {spdlog::level::debug, "[Receiver] (Interface UDP/0.0.0.0:514) ACL has 1 'deny' rule(s) "
                                                      "and 3 'allow' rule(s) (2 with traffic limitation)."}}));
}

} // namespace
