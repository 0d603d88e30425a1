/*
 * Checks admit(), which lets a message through a HistoryRecord only while the current calendar
 * second's messages and octets stay within its TrafficLimit. A zero part of the limit sets no
 * bound. admit() also keeps the totals, the busiest second's counts and the counts of the last
 * second that had traffic.
 */
#include <cstdint>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "syslog/core/HistoryRecord.hpp"

namespace {

using syslog::TimePoint;
using syslog::WallClock;

// The start of a calendar second, so that offsets below one second stay within it.
const TimePoint secondStart{WallClock::duration(1'700'000'000LL * syslog::ticksPerSecond)};
constexpr WallClock::rep millisecond = syslog::ticksPerSecond / 1000;

// One message offered to admit() at an offset from secondStart, with whether it should pass and
// the peak expected right after it.
struct Step {
    WallClock::rep offset; // ticks after secondStart
    std::uint32_t length;
    bool passes;
    std::uint32_t peakMessages; // peakMessagesPerSecond after the step
};

struct Totals {
    std::uint64_t messagesAccepted, messagesRefused, octetsAccepted, octetsRefused;
    std::uint32_t peakOctets;
};

TEST(Admit, LetsPassWithinTheLimitOfEachCalendarSecond) {
    struct Case {
        std::string_view name;
        syslog::TrafficLimit limit;
        std::vector<Step> steps;
        Totals totals;
    };
    const auto second = syslog::ticksPerSecond;
    // In the first case three messages pass in the first second and the fourth is refused. When
    // the next second begins the peak becomes 3, not 4, and the final peak octets is 30, not 40. A
    // refused message is counted as refused but not toward its second.
    const Case cases[] = {
        {"3 messages per second: the 4th is refused, the next second passes",
         {3, 0},
         {{0, 10, true, 0},
          {1 * millisecond, 10, true, 0},
          {2 * millisecond, 10, true, 0},
          {3 * millisecond, 10, false, 0},
          {second, 10, true, 3}},
         {4, 1, 40, 10, 30}},
        {"100 octets: 60 and 40 pass, 1 more octet is refused",
         {0, 100},
         {{0, 60, true, 0}, {1, 40, true, 0}, {2, 1, false, 0}},
         {2, 1, 100, 1, 0}},
        {"a 101-octet message never passes a 100-octet limit",
         {0, 100},
         {{0, 101, false, 0}, {second, 101, false, 0}, {5 * second, 101, false, 0}},
         {0, 3, 0, 303, 0}},
        {"no limit", {0, 0}, {{0, 65515, true, 0}, {1, 65515, true, 0}, {2, 65515, true, 0}}, {3, 0, 3 * 65515, 0, 0}},
        {"the peak rises only when a later second begins",
         {0, 0},
         {{0, 5, true, 0}, {999 * millisecond, 5, true, 0}, {3 * second, 7, true, 2}, {3 * second + 1, 7, true, 2}},
         {4, 0, 24, 0, 10}},
        {"a refusal does not move the window: the next second is new again",
         {1, 0},
         {{0, 1, true, 0}, {second - 1, 1, false, 0}, {second, 1, true, 1}},
         {2, 1, 2, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        syslog::HistoryRecord record;
        record.limit = c.limit;
        TimePoint first{};
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& step = c.steps[i];
            const TimePoint now = secondStart + WallClock::duration(step.offset);
            EXPECT_EQ(syslog::admit(record, now, step.length), step.passes);
            EXPECT_EQ(record.peakMessagesPerSecond, step.peakMessages);
            // firstAccepted is expected at the first step that passes; it stays at the default
            // time point when none does, as in the 101-octet case.
            if (step.passes && first == TimePoint{}) first = now;
        }
        EXPECT_EQ(record.messagesAccepted, c.totals.messagesAccepted);
        EXPECT_EQ(record.messagesRefused, c.totals.messagesRefused);
        EXPECT_EQ(record.octetsAccepted, c.totals.octetsAccepted);
        EXPECT_EQ(record.octetsRefused, c.totals.octetsRefused);
        EXPECT_EQ(record.peakOctetsPerSecond, c.totals.peakOctets);
        EXPECT_EQ(record.firstAccepted, first);
    }
}

// Three 20-octet messages are followed by one ten seconds later. The last-second counts are those
// of the last second that had traffic, 3 and 60, not of the empty second just before.
TEST(Admit, LastSecondKeepsTheCountsOfTheLastSecondWithTraffic) {
    syslog::HistoryRecord record;
    const auto second = WallClock::duration(syslog::ticksPerSecond);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(syslog::admit(record, secondStart, 20));
    ASSERT_TRUE(syslog::admit(record, secondStart + 10 * second, 1));
    EXPECT_EQ(record.messagesLastSecond, 3u);
    EXPECT_EQ(record.octetsLastSecond, 60u);
    EXPECT_EQ(record.messagesThisSecond, 1u);
    EXPECT_EQ(record.octetsThisSecond, 1u);
    EXPECT_EQ(record.lastAccepted, secondStart + 10 * second);
}

} // namespace
