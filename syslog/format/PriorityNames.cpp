/*
 * Parses severities and lists of facilities given by name or number. numberNamed first compares
 * the text with each name from the table function it is handed (severityName or facilityName),
 * then falls back to decimal digits below the count. parseSeverity and parseFacilities turn a miss
 * into std::invalid_argument with a message that lists what is accepted.
 */
#include "syslog/format/PriorityNames.hpp"

#include <charconv>
#include <optional>
#include <stdexcept>

#include "syslog/format/SyslogHeader.hpp"

namespace syslog {
namespace {

constexpr unsigned severities = 8;
constexpr unsigned facilities = 24;

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only `a` is lowered, so `b` must already be lower case, as the names in the tables are.
        // For example, "WARNING" matches "warning".
        const char lower = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (lower != b[i]) return false;
    }
    return true;
}

// The number `text` names, below `count`, by its name in `nameOf`'s table or in decimal digits.
std::optional<unsigned> numberNamed(std::string_view text, unsigned count,
                                    std::string_view (*nameOf)(unsigned) noexcept) {
    // Names are tried before digits, and the first match in table order wins.
    for (unsigned number = 0; number < count; ++number)
        if (sameIgnoringCase(text, nameOf(number))) return number;
    unsigned number = 0;
    const auto end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    // The whole text must be digits. Leading zeros pass ("07" gives 7), while "3x", "-1" and
    // values at or above the count fail (a severity of 8, for example).
    if (text.empty() || error != std::errc() || stop != end || number >= count) return std::nullopt;
    return number;
}

} // namespace

unsigned parseSeverity(std::string_view text) {
    if (const auto severity = numberNamed(text, severities, &severityName)) return *severity;
    throw std::invalid_argument("a severity is emerg, alert, crit, err, warning, notice, info, debug or 0 to 7");
}

FacilitySet parseFacilities(std::string_view text) {
    FacilitySet set;
    for (std::size_t start = 0;;) {
        const auto comma = text.find(',', start);
        // The item runs from `start` to the comma, or to the end after the last comma. In
        // "mail,,user", or with a trailing comma, the empty item throws.
        const auto item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        const auto facility = numberNamed(item, facilities, &facilityName);
        if (!facility)
            throw std::invalid_argument("a facility is kern, user, mail, daemon, auth, syslog, lpr, news, uucp, cron, "
                                        "authpriv, ftp, ntp, security, console, solaris-cron, local0 to local7 or 0 "
                                        "to 23, several separated by commas");
        // Example: "local0,3" sets bits 16 and 3. A duplicate just sets its bit again.
        set.bits |= 1u << *facility;
        if (comma == std::string_view::npos) return set;
        start = comma + 1;
    }
}

} // namespace syslog
