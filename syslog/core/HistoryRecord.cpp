#include "syslog/core/HistoryRecord.hpp"

#include <algorithm>

namespace syslog {
namespace {

WallClock::rep calendarSecond(TimePoint time) {
    return time.time_since_epoch().count() / ticksPerSecond;
}

// Closes the current second: its counts become the last second's and may raise the peaks.
void rollSecond(HistoryRecord& record) {
    record.messagesLastSecond = record.messagesThisSecond;
    record.peakMessagesPerSecond = std::max(record.peakMessagesPerSecond, record.messagesThisSecond);
    record.octetsLastSecond = record.octetsThisSecond;
    record.peakOctetsPerSecond = std::max(record.peakOctetsPerSecond, record.octetsThisSecond);
    record.messagesThisSecond = 0;
    record.octetsThisSecond = 0;
}

bool withinLimit(const HistoryRecord& record, std::uint32_t length) {
    const auto& limit = record.limit;
    if (limit.messagesPerSecond != 0 && record.messagesThisSecond >= limit.messagesPerSecond) return false;
    // The sum wraps like the 32-bit counter it is compared in.
    if (limit.octetsPerSecond != 0 &&
        static_cast<std::uint32_t>(record.octetsThisSecond + length) > limit.octetsPerSecond)
        return false;
    return true;
}

} // namespace

bool admit(HistoryRecord& record, TimePoint now, std::uint32_t length) {
    // The window is the calendar second of the last message let pass, not a sliding one.
    if (calendarSecond(now) != calendarSecond(record.lastAccepted)) rollSecond(record);

    if (!withinLimit(record, length)) {
        ++record.messagesRefused;
        record.octetsRefused += length;
        return false;
    }
    record.octetsAccepted += length;
    record.octetsThisSecond += length;
    ++record.messagesAccepted;
    ++record.messagesThisSecond;
    if (record.firstAccepted == TimePoint{}) record.firstAccepted = now;
    record.lastAccepted = now;
    return true;
}

} // namespace syslog
