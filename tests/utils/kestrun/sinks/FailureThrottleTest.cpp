/*
 * Checks that FailureThrottle reports an errno cause when it first appears, then again only once a
 * minute has passed since that cause's own last report.
 */
#include <cerrno>
#include <chrono>
#include <string_view>

#include <gtest/gtest.h>

#include "syslog/utils/kestrun/sinks/FailureThrottle.hpp"

namespace {

using namespace std::chrono_literals;
using kestrun::FailureThrottle;

TEST(FailureThrottle, EachCauseIsReportedOncePerMinute) {
    struct Step {
        std::string_view name;
        std::chrono::seconds at;
        int error;
        bool reported;
    };
    // ENOSPC is reported at 0s, then at 60s; at 119s only 59s have passed since that report, so it
    // stays silent.
    const Step steps[] = {
        {"first failure", 0s, ENOSPC, true},
        {"same cause a second later", 1s, ENOSPC, false},
        {"another cause at once", 2s, EIO, true},
        {"the first cause again", 3s, ENOSPC, false},
        {"just under a minute", 59s, ENOSPC, false},
        {"a minute after its report", 60s, ENOSPC, true},
        {"the second cause, under a minute after its report", 61s, EIO, false},
        {"the second cause, a minute after its report", 62s, EIO, true},
        {"the first cause, counted from its last report", 119s, ENOSPC, false},
    };
    FailureThrottle throttle;
    // A fixed time point rather than the real clock keeps each step's timing exact.
    const FailureThrottle::Clock::time_point start{std::chrono::hours(5)};
    for (const auto& step : steps) {
        // Names the failing step in the assertion output.
        SCOPED_TRACE(step.name);
        EXPECT_EQ(throttle.shouldReport(step.error, start + step.at), step.reported);
    }
}

} // namespace
