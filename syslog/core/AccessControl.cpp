/*
 * Decides whether an ordered rule list admits an address key, and logs how many rules of each kind
 * a list holds.
 */
#include "syslog/core/AccessControl.hpp"

#include <spdlog/spdlog.h>

namespace syslog {

RuleMatch matchRule(const std::vector<AclRule>& rules, const AddressKey& key) {
    for (const auto& rule : rules) {
        // A matching deny rule returns an empty limit, so a denied peer never carries a limit.
        if (rule.low <= key && key <= rule.high) return {rule.allow, rule.allow ? rule.limit : TrafficLimit{}};
    }
    // A non-empty rule list ends with an implicit deny.
    return {rules.empty(), TrafficLimit{}};
}

void logAclSummary(std::string_view label, const std::vector<AclRule>& rules) {
    if (rules.empty()) return;
    std::size_t denyRules = 0, allowRules = 0, limitedRules = 0;
    for (const auto& rule : rules) {
        if (!rule.allow) {
            ++denyRules;
            continue;
        }
        ++allowRules;
        // An allow rule counts as limited when either per-second figure is nonzero.
        if (rule.limit.messagesPerSecond != 0 || rule.limit.octetsPerSecond != 0) ++limitedRules;
    }
    spdlog::debug("[Receiver] (Interface {}) ACL has {} 'deny' rule(s) and {} 'allow' rule(s) ({} with traffic "
                  "limitation).",
                  label, denyRules, allowRules, limitedRules);
}

} // namespace syslog
