#pragma once

#include <cstdint>
#include <string_view>

namespace syslog {

// A set of syslog facilities (0 to 23), one bit each.
struct FacilitySet {
    std::uint32_t bits = 0;

    bool contains(unsigned facility) const noexcept { return facility < 32 && (bits >> facility & 1u) != 0; }
    friend bool operator==(const FacilitySet&, const FacilitySet&) = default;
};

// A severity by its name (emerg, alert, crit, err, warning, notice, info, debug, in any case) or its
// number, 0 to 7. Throws std::invalid_argument, whose text lists what is taken.
unsigned parseSeverity(std::string_view text);

// A comma-separated list of facilities, each by its name (kern, user, mail, daemon, auth, syslog, lpr,
// news, uucp, cron, authpriv, ftp, ntp, security, console, solaris-cron, local0 to local7, in any case:
// the names --pri shows) or its number, 0 to 23. Throws std::invalid_argument for an empty item or one
// that is neither.
FacilitySet parseFacilities(std::string_view text);

} // namespace syslog
