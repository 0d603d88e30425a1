#pragma once

#include <string_view>
#include <vector>

#include "syslog/core/AclRule.hpp"

namespace syslog {

struct RuleMatch {
    bool allowed = false;
    TrafficLimit limit; // the limit of the allow rule that matched; both 0 without rules
};

// The first rule whose inclusive range holds the key decides. No rules: allowed without limit.
// Rules, but none holds the key: denied.
RuleMatch matchRule(const std::vector<AclRule>& rules, const AddressKey& key);

// One debug line counting the deny and allow rules; nothing for an empty list.
void logAclSummary(std::string_view label, const std::vector<AclRule>& rules);

} // namespace syslog
