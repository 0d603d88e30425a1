/*
 * Limits log lines to linesPerSecond in each one-second window, all under one mutex. Excess lines
 * are counted instead, and a timer set for the window's end logs that count.
 */
#include "syslog/core/LogThrottle.hpp"

#include <spdlog/spdlog.h>

namespace syslog {

namespace {

constexpr auto window = std::chrono::seconds(1);

} // namespace

LogThrottle::LogThrottle(boost::asio::io_context& io, std::string label)
    : timer(io)
    , label(std::move(label))
    , windowStart(Clock::now()) {}

bool LogThrottle::admit() {
    std::lock_guard lock(mutex);
    startWindowIfOver(Clock::now());
    if (admitted < linesPerSecond) {
        ++admitted;
        return true;
    }
    ++suppressed;
    if (!reportScheduled && !stopped) {
        reportScheduled = true;
        // The timer fires when the window of the first suppressed line ends. The captured shared
        // pointer keeps the throttle alive until then, and a cancelled wait still runs onTimer.
        timer.expires_at(windowStart + window);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->onTimer(); });
    }
    return false;
}

void LogThrottle::stop() {
    std::lock_guard lock(mutex);
    stopped = true;
    timer.cancel();
    reportSuppressed();
}

void LogThrottle::startWindowIfOver(Clock::time_point now) {
    // A window starts at the first call after the previous one ended, not on fixed second
    // boundaries.
    if (now - windowStart < window) return;
    windowStart = now;
    admitted = 0;
}

void LogThrottle::reportSuppressed() {
    if (suppressed == 0) return;
    spdlog::warn("[Receiver] (Interface {}) {} similar log line(s) suppressed in the last second.", label, suppressed);
    suppressed = 0;
}

void LogThrottle::onTimer() {
    std::lock_guard lock(mutex);
    reportScheduled = false;
    reportSuppressed();
    // Restarting the window after the report lets lines pass again at once.
    startWindowIfOver(Clock::now());
}

} // namespace syslog
