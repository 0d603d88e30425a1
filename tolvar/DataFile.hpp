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
//
// A file that is missing empties the list. A file that is there but cannot be read (no permission,
// a directory, a FIFO or any other file that is not a regular one) is logged and leaves the list as
// it was last read; it is read again at every check until a read succeeds, since making it readable
// need not change its time. Opening never waits: a FIFO without a writer is refused, not waited on.
class DataFile {
public:
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>; // 100 ns
    using TimePoint = std::chrono::time_point<std::chrono::system_clock, Ticks>;  // since 1970-01-01 UTC

    // Modification time recorded after a failed query, so that any real time differs from it.
    static constexpr std::int64_t failedWriteTime = std::numeric_limits<std::int64_t>::min();

    // Points the list at `path` and reads it at once. A `refreshInterval` of 0 means the file is never
    // checked again; an empty path leaves the list empty and silent. The modification time and error
    // of the last check are kept, so a second open does not by itself count as a change. The entries
    // of another path are dropped first; those of the same path stay if the file cannot be read.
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
    // modification time and reload when it changed or the last read failed. The caller holds the
    // list's lock.
    void refresh();
    // Reads the file again and, when that succeeds, replaces the list by what it holds. The caller
    // holds the list's lock.
    void reload();

private:
    // Logs `error` unless it is the one of the last check: a file that stays missing or unreadable
    // would otherwise log on every use. True when logged.
    bool report(const std::error_code& error);
    void load(const std::string& content); // replaces the list by the entries of `content`

    std::error_code lastError;  // of the last check: the time query's, or the read's when it failed
    std::filesystem::path path; // empty until open
    std::string displayPath;    // `path` for log lines
    std::int64_t lastWriteTime; // 100-ns units; 0 before the first check, failedWriteTime after a failure
    TimePoint lastLoadTime;     // end of the last reload
    bool readFailed;            // the last reload found the file but could not read it
    Ticks refreshInterval;      // 0: never checked again
    std::string ownerLabel;     // label of the interface that owns the list
    std::string itemName;       // plural word for the entries, for log lines
};

} // namespace tolvar
