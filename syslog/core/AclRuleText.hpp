#pragma once

#include <string_view>
#include <vector>

#include "syslog/core/AclRule.hpp"

namespace syslog {

// "M" (messages per second), "M,O" (messages and octets per second) or ",O" (octets only), in decimal
// digits; 0 means no limit. Throws std::invalid_argument, whose text says what is wrong.
TrafficLimit parseTrafficLimit(std::string_view text);

// An allow rule's "RANGE[=LIMIT]" or a deny rule's "RANGE" (see parseAddressRange and
// parseTrafficLimit): one rule per key range the text covers, in order. Throws std::invalid_argument.
std::vector<AclRule> parseAclRules(std::string_view text, bool allow);

} // namespace syslog
