#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrun {

// What the system keeps of this process, in the units of the standard process metrics that every
// Prometheus client library exports (CPU seconds, bytes, descriptors, seconds since the Unix epoch).
struct ProcessFigures {
    double cpuSeconds = 0; // user and system
    std::uint64_t residentBytes = 0;
    std::uint64_t virtualBytes = 0;
    std::uint64_t openFds = 0; // the entries of /proc/self/fd, the one that lists them included
    std::uint64_t maxFds = 0;  // the soft limit on descriptors
    double startTimeSeconds = 0;

    // This process's figures from /proc/self/stat, /proc/stat, /proc/self/fd and getrlimit; nothing when
    // one of them cannot be read (no /proc mounted). Never throws.
    static std::optional<ProcessFigures> readOwn() noexcept;

    // The figures of a /proc/PID/stat line: CPU time, memory and start time (the descriptors stay 0).
    // The command name in parentheses may hold spaces and parentheses of its own: the fields are read
    // after the last ')'. Nothing for a line that lacks a field or has a field that is not a number.
    static std::optional<ProcessFigures> fromStat(std::string_view stat, std::uint64_t bootTime,
                                                  std::uint64_t ticksPerSecond, std::uint64_t pageSize) noexcept;

    // The boot time, in seconds since the Unix epoch, from the "btime" line of /proc/stat.
    static std::optional<std::uint64_t> bootTimeOf(std::string_view procStat) noexcept;
};

} // namespace kestrun
