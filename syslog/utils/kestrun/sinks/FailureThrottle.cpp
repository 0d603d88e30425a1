/*
 * Finds the cause's last report by linear search; a cause not seen before is recorded and reported
 * at once.
 */
#include "syslog/utils/kestrun/sinks/FailureThrottle.hpp"

#include <algorithm>

namespace kestrun {

bool FailureThrottle::shouldReport(int error, Clock::time_point now) {
    const auto last = std::find_if(reports.begin(), reports.end(), [&](const Report& r) { return r.error == error; });
    if (last == reports.end()) {
        reports.push_back({error, now});
        return true;
    }
    if (now - last->at < interval) return false;
    last->at = now;
    return true;
}

} // namespace kestrun
