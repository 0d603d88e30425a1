#pragma once

#include <chrono>
#include <cstdint>
#include <ratio>

namespace syslog {

// The system clock counted in 100-nanosecond ticks since 1970-01-01 UTC. A time point of 0 (the
// epoch itself) stands for "not yet" in the records that keep times.
struct WallClock {
    using rep = std::int64_t;
    using period = std::ratio<1, 10'000'000>;
    using duration = std::chrono::duration<rep, period>;
    using time_point = std::chrono::time_point<WallClock>;
    static constexpr bool is_steady = false;

    static time_point now() noexcept {
        return time_point(std::chrono::duration_cast<duration>(std::chrono::system_clock::now().time_since_epoch()));
    }
};

using TimePoint = WallClock::time_point;

constexpr WallClock::rep ticksPerSecond = 10'000'000;

} // namespace syslog
