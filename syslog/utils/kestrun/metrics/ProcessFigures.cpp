/*
 * Gathers this process's CPU time, memory, start time and descriptor figures from /proc and
 * getrlimit. readOwn reads /proc/self/stat and /proc/stat whole, takes the boot time from the
 * btime line with bootTimeOf, and parses the stat line with fromStat, using clock ticks and page
 * size from sysconf. It then adds the count of /proc/self/fd and the soft descriptor limit; any
 * piece that is missing gives nothing at all. The two parsers work on text they are given, with no
 * reads of their own.
 */
#include "syslog/utils/kestrun/metrics/ProcessFigures.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace kestrun {
namespace {

// The whole text must be a decimal number: "", "12x" and "-1" all give nothing.
std::optional<std::uint64_t> numberAt(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The contents of a file of /proc, whose size says nothing: read to its end.
std::optional<std::string> readWhole(const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // Reaching the end is expected; only a read error rejects the text.
    if (file.bad()) return std::nullopt;
    return text;
}

std::optional<std::uint64_t> openDescriptors() {
    std::error_code error;
    std::uint64_t count = 0;
    // An error from the constructor or from increment ends the loop and is checked after it.
    for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end; !error && entry != end;
         entry.increment(error))
        ++count;
    if (error) return std::nullopt;
    return count;
}

} // namespace

std::optional<ProcessFigures> ProcessFigures::fromStat(std::string_view stat, std::uint64_t bootTime,
                                                       std::uint64_t ticksPerSecond, std::uint64_t pageSize) noexcept {
    // The last ')' is taken because the command name itself may hold ')'.
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos || ticksPerSecond == 0) return std::nullopt;
    // The fields after the command name, from the state (the third field of the line) on.
    constexpr std::size_t utime = 11, stime = 12, starttime = 19, vsize = 20, rss = 21;
    std::array<std::uint64_t, rss + 1> fields{};
    std::size_t index = 0;
    // Reads exactly the 22 fields up to rss; a line that ends sooner gives nothing.
    for (std::size_t at = close + 1; index < fields.size();) {
        at = stat.find_first_not_of(" \n", at);
        if (at == std::string_view::npos) return std::nullopt;
        // The last field of a line without a newline has no separator after it: find_first_of
        // returns npos, clamped to the size.
        const auto end = std::min(stat.find_first_of(" \n", at), stat.size());
        if (index != 0) { // the state is a letter
            const auto value = numberAt(stat.substr(at, end - at));
            // Some fields may be negative (priority, nice); none of those is read.
            if (!value && (index == utime || index == stime || index >= starttime)) return std::nullopt;
            fields[index] = value.value_or(0);
        }
        ++index;
        at = end;
    }
    ProcessFigures figures;
    const auto ticks = static_cast<double>(ticksPerSecond);
    // With 100 ticks per second, utime 250 and stime 50 give 3.0 seconds.
    figures.cpuSeconds = static_cast<double>(fields[utime] + fields[stime]) / ticks;
    // starttime counts ticks since boot: a boot time of 1000, with 500 ticks at 100 per second,
    // gives 1005.
    figures.startTimeSeconds = static_cast<double>(bootTime) + static_cast<double>(fields[starttime]) / ticks;
    figures.virtualBytes = fields[vsize];
    // rss counts pages: 100 pages of 4096 octets give 409600 bytes.
    figures.residentBytes = fields[rss] * pageSize;
    return figures;
}

std::optional<std::uint64_t> ProcessFigures::bootTimeOf(std::string_view procStat) noexcept {
    constexpr std::string_view key = "btime ";
    // Walks line by line; the last line may lack a newline, which the min handles.
    for (std::size_t at = 0; at < procStat.size();) {
        const auto end = std::min(procStat.find('\n', at), procStat.size());
        const auto line = procStat.substr(at, end - at);
        // "btime 1000" gives 1000; whatever follows the key must be a number and nothing else, so
        // a trailing space gives nothing.
        if (line.starts_with(key)) return numberAt(line.substr(key.size()));
        at = end + 1;
    }
    return std::nullopt;
}

std::optional<ProcessFigures> ProcessFigures::readOwn() noexcept {
    try {
        const auto stat = readWhole("/proc/self/stat");
        const auto system = readWhole("/proc/stat");
        if (!stat || !system) return std::nullopt;
        const auto bootTime = bootTimeOf(*system);
        const long ticks = sysconf(_SC_CLK_TCK);
        const long pageSize = sysconf(_SC_PAGESIZE);
        if (!bootTime || ticks <= 0 || pageSize <= 0) return std::nullopt;
        auto figures =
            fromStat(*stat, *bootTime, static_cast<std::uint64_t>(ticks), static_cast<std::uint64_t>(pageSize));
        const auto open = openDescriptors();
        rlimit limit{};
        // Any one missing part (the stat figures, the descriptor count or the limit) drops the
        // whole result.
        if (!figures || !open || getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
        figures->openFds = *open;
        figures->maxFds = static_cast<std::uint64_t>(limit.rlim_cur);
        return figures;
    } catch (const std::exception&) {
        return std::nullopt; // no memory for the text of a file: the scrape goes without these figures
    }
}

} // namespace kestrun
