/*
 * Checks how ProcessFigures turns /proc-style text into CPU, memory, start and descriptor figures:
 * fromStat parses a stat line given the boot time, clock ticks per second and page size,
 * bootTimeOf reads the btime line, and readOwn gives this process's live figures.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "syslog/utils/kestrun/metrics/ProcessFigures.hpp"

namespace {

using kestrun::ProcessFigures;

// A /proc/PID/stat line of 52 fields with the given command name: utime 250, stime 150, starttime 4200,
// vsize 81920000, rss 1000 (pages); priority and nice negative, as a real-time process has them.
std::string statLine(std::string_view command) {
    return "4242 (" + std::string(command) +
           ") S 1 4242 4242 0 -1 4194560 2000 0 0 0 250 150 0 0 -21 -5 3 0 4200 81920000 1000 "
           "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
}

TEST(ProcessFigures, StatLineGivesCpuMemoryAndStartWhateverTheCommandName) {
    // Names with spaces, parentheses, a fake run of fields or nothing at all must not shift the
    // fields that follow.
    for (const std::string_view command : {"kestrun", "a b", "x) S 1 2 (y", ")", "(", ""}) {
        SCOPED_TRACE(command);
        // Worked: cpu is (250 + 150) / 100 = 4.0 s, start is 1700000000 + 4200 / 100 = 1700000042,
        // resident is 1000 pages × 4096 = 4096000 bytes, and vsize is already in bytes.
        const auto figures = ProcessFigures::fromStat(statLine(command), 1700000000, 100, 4096);
        ASSERT_TRUE(figures);
        EXPECT_DOUBLE_EQ(figures->cpuSeconds, 4.0);
        EXPECT_DOUBLE_EQ(figures->startTimeSeconds, 1700000042.0);
        EXPECT_EQ(figures->virtualBytes, 81920000u);
        EXPECT_EQ(figures->residentBytes, 4096000u);
    }
}

TEST(ProcessFigures, MalformedStatLineGivesNothing) {
    const auto full = statLine("kestrun");
    const auto rss = full.find(" 1000 ");
    // In turn: empty, no parenthesised name, cut off before rss, a non-numeric rss, and a negative
    // starttime.
    for (const std::string& line :
         {std::string(), std::string("4242 kestrun S 1"), full.substr(0, rss), full.substr(0, rss) + " 10x0 1 1",
          full.substr(0, full.find(" 4200 ")) + " -4200" + full.substr(full.find(" 4200 ") + 5)}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(ProcessFigures::fromStat(line, 1700000000, 100, 4096));
    }
    // A well-formed line still gives nothing when ticks per second is zero.
    EXPECT_FALSE(ProcessFigures::fromStat(full, 1700000000, 0, 4096));
}

TEST(ProcessFigures, BootTimeIsTheBtimeLine) {
    EXPECT_EQ(ProcessFigures::bootTimeOf("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"), 1700000000u);
    EXPECT_EQ(ProcessFigures::bootTimeOf("btime 17\n"), 17u);
    // Only a line that begins with btime counts, and its value must be a number.
    EXPECT_FALSE(ProcessFigures::bootTimeOf("cpu 1\nxbtime 5\n"));
    EXPECT_FALSE(ProcessFigures::bootTimeOf("btime x\n"));
    EXPECT_FALSE(ProcessFigures::bootTimeOf(""));
}

// This process's own figures: the descriptors follow what it opens, the limit is the soft one, and the
// start lies between the boot and now.
TEST(ProcessFigures, OwnFiguresFollowThisProcess) {
    const auto before = ProcessFigures::readOwn();
    ASSERT_TRUE(before);
    // The descriptors stay open through the second read so that it counts them, and are closed
    // only afterwards.
    const int opened[] = {open("/dev/null", O_RDONLY), open("/dev/null", O_RDONLY), open("/dev/null", O_RDONLY)};
    const auto after = ProcessFigures::readOwn();
    for (const int descriptor : opened)
        close(descriptor);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->openFds, before->openFds + 3);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(after->maxFds, limit.rlim_cur);
    EXPECT_GT(after->residentBytes, 0u);
    EXPECT_GE(after->virtualBytes, after->residentBytes);
    EXPECT_GE(after->cpuSeconds, before->cpuSeconds);
    const auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(after->startTimeSeconds, now + 1);
    EXPECT_GT(after->startTimeSeconds, now - 3600); // the test program started moments ago
}

} // namespace
