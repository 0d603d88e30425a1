#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/system/error_code.hpp>

namespace syslog {

// What one listener says while its accepts fail for want of descriptors or memory. Such a shortage
// lasts as long as someone holds what is missing, and the listener tries again every few tenths of a
// second meanwhile: the first failure is said, the others only counted, and the end of the shortage is
// said with their count. A shortage that begins within `quietPeriod` of the last one said is counted
// silently too, so that a limit reached over and over does not fill the log either. Not thread-safe:
// the listener's accept path owns it.
class AcceptShortage {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds quietPeriod{60};

    // True for an accept failure that passes once descriptors or memory are given back: the pending
    // connection stays queued meanwhile.
    static bool isShortage(const boost::system::error_code& error);

    // An accept failed for want of descriptors or memory at `now`. True when this is to be said: the
    // first failure of a shortage that is not within the quiet period of the last one said.
    bool failed(Clock::time_point now);

    // How a shortage that was said has ended.
    struct Ended {
        std::uint64_t failures;             // failed accepts from its start to its end
        std::chrono::milliseconds duration; // from its first failure to the accept that ended it
    };
    // An accept succeeded at `now`. The shortage it ends, when there was one and it was said.
    std::optional<Ended> accepted(Clock::time_point now);

private:
    std::optional<Clock::time_point> since;    // the first failure of the shortage under way
    std::uint64_t failures = 0;                // in the shortage under way
    bool said = false;                         // the shortage under way has been said
    std::optional<Clock::time_point> lastSaid; // when a shortage was last said
};

} // namespace syslog
