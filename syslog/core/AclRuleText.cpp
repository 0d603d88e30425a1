/*
 * Turns an access rule's text into AclRule values. The range part goes to parseAddressRange and
 * the optional part after '=' to parseTrafficLimit. Every resulting range gets the same limit and
 * allow flag.
 */
#include "syslog/core/AclRuleText.hpp"

#include <charconv>
#include <cstdint>
#include <stdexcept>

#include "syslog/core/AddressRange.hpp"

namespace syslog {
namespace {

std::uint32_t perSecond(std::string_view digits) {
    std::uint32_t value = 0;
    const auto end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value);
    // from_chars must consume the whole text, so "12x", "" and values above 4294967295 all throw.
    if (digits.empty() || error != std::errc() || stop != end)
        throw std::invalid_argument("a limit is M, M,O or ,O with M messages and O octets per second, each 0 to "
                                    "4294967295");
    return value;
}

} // namespace

TrafficLimit parseTrafficLimit(std::string_view text) {
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) return {perSecond(text), 0};
    // ",O" limits octets alone; "M," names no octet limit and is a slip rather than a choice.
    const auto messages = text.substr(0, comma);
    // E.g. ",500" gives {0, 500}; "10," throws because the empty octet part reaches perSecond.
    return {messages.empty() ? 0 : perSecond(messages), perSecond(text.substr(comma + 1))};
}

std::vector<AclRule> parseAclRules(std::string_view text, bool allow) {
    const auto equals = text.find('=');
    // A '=' in a deny rule is refused before any parsing.
    if (equals != std::string_view::npos && !allow) throw std::invalid_argument("a deny rule takes no limit");
    TrafficLimit limit;
    if (equals != std::string_view::npos) limit = parseTrafficLimit(text.substr(equals + 1));
    std::vector<AclRule> rules;
    for (const auto& range : parseAddressRange(text.substr(0, equals)))
        rules.push_back({range.low, range.high, limit, allow});
    return rules;
}

} // namespace syslog
