#pragma once

#include <chrono>
#include <vector>

namespace kestrun {

// Whether a failure that keeps coming back is worth another log line: each cause (an errno value) is
// reported once, then again only when `interval` has passed since its last report. A destination that
// fails every second thus says so once a minute, and a new cause at once.
class FailureThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration interval = std::chrono::minutes(1);

    // True when `error` at `now` is to be reported; it then counts as reported at `now`.
    bool shouldReport(int error, Clock::time_point now);

private:
    struct Report {
        int error;
        Clock::time_point at;
    };
    std::vector<Report> reports; // one per cause seen; empty for a destination that never failed
};

} // namespace kestrun
