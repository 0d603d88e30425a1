#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "syslog/utils/kestrun/options/OutputSettings.hpp"
#include "syslog/utils/kestrun/sinks/FailureThrottle.hpp"
#include "syslog/utils/kestrun/sinks/Sink.hpp"

namespace kestrun {

// Messages written into files, one file per route (its path). Each file's messages are appended whole to
// a buffer of its own, and every buffer is written when the event loop gets round to the flush that the
// first unwritten message scheduled: a lone message goes out at once, a burst in few large writes. From
// 256 KiB waiting on (in files that are not failing), the writer writes at once.
//
// Files are opened for appending (a rotation that copies and truncates leaves no hole), made with mode
// 0640 in folders made with 0750 as needed. At most `maxOpenFiles` are open: opening another writes and
// closes the least recently written. A file not written for `idleClose` is closed, and forgotten when
// nothing of it waits; so are files that reopen() has made stale, at their next write or sweep.
//
// Nothing is lost without a word. A file that cannot be opened or written (a full disk, a folder without
// permission) keeps its messages and is tried again every second; the first failure of each cause is
// logged, and its end. The buffers together hold at most `bufferLimit` octets: a write() that would go
// beyond waits, retrying every second, until there is room or abandon() releases it. Once abandoned,
// what cannot be written at once is given up and counted as unwritten.
//
// flush() is the stop path, which may come after the event loop has gone: it calls no scheduler, and
// retries by itself. Scheduled tasks hold no pointer to the sink that could outlive it. The destructor
// writes what is buffered and waits as flush() does: abandon() first a sink whose files may keep failing.
class FileSink : public Sink {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t defaultBufferLimit = 16 * 1024 * 1024;

    explicit FileSink(const FileOutputSettings& settings, std::size_t bufferLimit = defaultBufferLimit,
                      std::function<Clock::time_point()> clock = Clock::now);
    ~FileSink() override;
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    void setScheduler(Scheduler scheduler) override;
    void write(std::string_view route, std::string_view message) override;
    void writeBlocks(std::string_view route, std::string_view blocks, std::span<const std::size_t> ends) override;
    // Writes what is buffered, retrying failing files every second until they work or abandon() comes.
    // Calls no scheduler.
    void flush() override;
    void abandon() override;
    void reopen() override;
    SinkFigures figures() const override;

    // The files the sink keeps anything for: open, or with messages waiting. Files closed with nothing
    // waiting are forgotten, so that this stays within `maxOpenFiles` and the failing files.
    std::size_t trackedFiles() const;

private:
    // One file: its buffer, and its descriptor while open.
    struct Entry {
        std::string_view path;         // the key of this entry in `entries`, whose text ends with a NUL
        std::string pending;           // messages not yet written, whole, in order
        std::vector<std::size_t> ends; // where each message in `pending` ends
        std::size_t written = 0;       // octets of `pending` that the file has taken
        std::size_t messagesDone = 0;  // messages of `ends` that the file has taken whole
        int fd = -1;
        std::uint64_t generation = 0;             // of reopen(), when `fd` was opened
        Clock::time_point lastWrite;              // or the opening; orders `openOrder`
        std::list<Entry*>::iterator openPosition; // in `openOrder`, while `fd` is open
        bool dirty = false;                       // listed in `dirtyEntries`
        bool reapListed = false;                  // listed in `reapCandidates`
        unsigned failedAttempts = 0;              // since the last write that worked
        bool failureReported = false;             // a warning has been logged since the last write that worked
        Clock::time_point nextAttempt;            // of a failing file, unless a retry or flush() forces one
        FailureThrottle throttle;

        std::size_t remaining() const { return pending.size() - written; }
        bool failing() const { return failedAttempts > 0; }
    };
    struct RouteHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view route) const { return std::hash<std::string_view>{}(route); }
    };
    // Scheduled tasks reach the sink through this: the destructor cuts it, so a task that runs later (a
    // sweep is scheduled a minute ahead) does nothing.
    struct Lifeline {
        std::mutex mutex; // held while a task runs
        FileSink* sink;
    };

    // All `mutex` held.
    Entry& entryFor(std::string_view route);
    // Appends the messages laid out in `blocks`, each ending at the offset `ends` gives.
    void append(Entry& entry, std::string_view blocks, std::span<const std::size_t> ends);
    bool roomFor(std::size_t size) const;
    void waitForRoom(std::unique_lock<std::mutex>& lock, std::size_t size);
    // Writes every file with messages waiting; a failing file only when `force` or its next attempt is due.
    void writeDirty(bool force);
    void writeEntry(Entry& entry, Clock::time_point now);
    int openEntry(Entry& entry, Clock::time_point now); // 0 or the errno value of the failure
    int writeOpen(Entry& entry, Clock::time_point now); // likewise
    void advance(Entry& entry, std::size_t octets);
    void finishWriting(Entry& entry);
    void evictLeastRecent(Clock::time_point now);
    void closeEntry(Entry& entry);
    void noteSuccess(Entry& entry);
    void noteFailure(Entry& entry, int error, Clock::time_point now);
    void drop(Entry& entry);
    void sweep(Clock::time_point now);
    void listForReaping(Entry& entry);
    void reap();
    void scheduleFlush();
    void scheduleRetry();
    void scheduleSweep();
    void schedule(std::chrono::milliseconds delay, void (FileSink::*task)());

    // Scheduled tasks; each takes `mutex`.
    void flushTask();
    void retryTask();
    void sweepTask();

    static constexpr std::size_t flushThreshold = 256 * 1024;       // written at once from this size on
    static constexpr std::size_t keptCapacity = 2 * flushThreshold; // of a file's buffer once written
    static constexpr std::chrono::milliseconds retryInterval{1000};

    const std::size_t maxOpenFiles;
    const Clock::duration idleClose;
    const std::chrono::milliseconds sweepInterval; // the idle time, but at least once a minute
    const std::size_t bufferLimit;
    const std::function<Clock::time_point()> clock;

    mutable std::mutex mutex; // guards everything below up to the atomics
    std::unordered_map<std::string, Entry, RouteHash, std::equal_to<>> entries; // an entry is dirty or open
    Entry* lastEntry = nullptr;         // the entry of the last write, while `entries` holds it
    std::vector<Entry*> dirtyEntries;   // with messages waiting, each once
    std::list<Entry*> openOrder;        // the open files, least recently written first
    std::vector<Entry*> reapCandidates; // closed or written since the last reap(): erased when clean
    std::size_t pendingTotal = 0;       // octets waiting, in every file
    std::size_t retainedTotal = 0;      // of which in failing files: they do not make a writer write at once
    std::uint64_t sweptGeneration = 0;  // the reopen() generation that the last sweep closed files for
    bool flushScheduled = false;
    bool retryScheduled = false;
    bool sweepScheduled = false;
    unsigned flushing = 0;            // flush() calls running: nothing is scheduled meanwhile
    unsigned waiters = 0;             // threads waiting on `roomMade`
    std::condition_variable roomMade; // buffered octets written, or abandon()
    Scheduler scheduler;
    std::shared_ptr<Lifeline> lifeline;

    std::atomic<bool> abandoned{false};
    std::atomic<std::uint64_t> generation{0}; // of reopen(): a file opened in an older one is reopened
    // The figures, read from any thread, relaxed: each is a count on its own.
    std::atomic<std::uint64_t> messagesWritten{0};
    std::atomic<std::uint64_t> octetsWritten{0};
    std::atomic<std::uint64_t> writeWaits{0};
    std::atomic<std::uint64_t> writeErrors{0};
    std::atomic<std::uint64_t> openFiles{0};
    std::atomic<std::uint64_t> unwrittenMessages{0};
    std::atomic<std::uint64_t> unwrittenOctets{0};
};

} // namespace kestrun
