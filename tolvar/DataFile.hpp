#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <ratio>
#include <string>
#include <string_view>
#include <system_error>

namespace tolvar {

// A small text list read from a file: one entry per line, blank lines and "#" comments skipped, and
// read again when the file's modification time changes. The concrete list supplies the container,
// the line syntax and the lock; this part owns the path, the refresh rule, the reading and the log
// lines, and never locks anything itself.
class DataFile {
public:
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>; // 100 ns
    using TimePoint = std::chrono::time_point<std::chrono::system_clock, Ticks>;  // since 1970-01-01 UTC

    // Modification time recorded after a failed query, so that any real time differs from it.
    static constexpr std::int64_t failedWriteTime = std::numeric_limits<std::int64_t>::min();

    // Points the list at `path` and reads it at once. A `refreshInterval` of 0 means the file is never
    // checked again; an empty path leaves the list empty and silent. The modification time and error
    // of the last check are kept, so a second open does not by itself count as a change.
    virtual void open(const std::filesystem::path& path, Ticks refreshInterval);
    virtual std::size_t count() const = 0; // entries held

protected:
    DataFile(std::string ownerLabel, std::string itemName);
    // Not virtual: a list is only ever destroyed as its concrete type, so deleting through this base
    // must not compile.
    ~DataFile() = default;
    DataFile(const DataFile&) = delete;
    DataFile& operator=(const DataFile&) = delete;

    virtual void clear() = 0;
    // Takes one normalised, non-empty, non-comment line; false marks the line invalid.
    virtual bool parseLine(std::string_view line) = 0;

    // The check made on every use: once `refreshInterval` has passed since the last load, query the
    // modification time and reload when it changed. The caller holds the list's lock.
    void refresh();
    // Empties the list and reads the file again. The caller holds the list's lock.
    void reload();

private:
    std::error_code lastError;  // of the last modification-time query
    std::filesystem::path path; // empty until open
    std::string displayPath;    // `path` for log lines
    std::int64_t lastWriteTime; // 100-ns units; 0 before the first check, failedWriteTime after a failure
    TimePoint lastLoadTime;     // end of the last reload
    Ticks refreshInterval;      // 0: never checked again
    std::string ownerLabel;     // label of the interface that owns the list
    std::string itemName;       // plural word for the entries, for log lines
};

} // namespace tolvar
