#include "syslog/utils/kestrun/sinks/FileSink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <spdlog/spdlog.h>

namespace kestrun {
namespace {

using namespace std::chrono_literals;

// The folder part of `path`: empty when it has none.
std::string_view folderOf(std::string_view path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string_view::npos) return {};
    auto folder = path.substr(0, slash);
    while (!folder.empty() && folder.back() == '/')
        folder.remove_suffix(1);
    return folder.empty() ? path.substr(0, 1) : folder; // "/x": the root
}

// Makes `folder` and the folders above it that are missing, like mkdir -p; folders that exist are left
// as they are. 0 or the errno value of the step that failed.
int makeFolders(std::string_view folder) {
    const std::string text(folder);
    if (::mkdir(text.c_str(), 0750) == 0 || errno == EEXIST) return 0;
    if (errno != ENOENT) return errno;
    const auto parent = folderOf(folder);
    if (parent.empty() || parent == folder) return ENOENT;
    if (const int error = makeFolders(parent); error != 0) return error;
    if (::mkdir(text.c_str(), 0750) == 0 || errno == EEXIST) return 0;
    return errno;
}

// The descriptor of the file at `path` (NUL-terminated) opened for appending, its folders made as
// needed; or -1 with `error` set.
int openForAppending(std::string_view path, int& error) {
    constexpr int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    int fd = ::open(path.data(), flags, 0640);
    if (fd < 0 && errno == ENOENT && !folderOf(path).empty()) {
        if (error = makeFolders(folderOf(path)); error != 0) return -1;
        fd = ::open(path.data(), flags, 0640);
    }
    error = fd < 0 ? errno : 0;
    return fd;
}

std::chrono::milliseconds sweepIntervalFor(std::chrono::seconds idleClose) {
    return std::clamp<std::chrono::milliseconds>(idleClose, 1s, 60s);
}

} // namespace

FileSink::FileSink(const FileOutputSettings& settings, std::size_t bufferLimit,
                   std::function<Clock::time_point()> clock)
    : maxOpenFiles(std::max<std::size_t>(settings.maxOpenFiles, 1))
    , idleClose(settings.idleClose)
    , sweepInterval(sweepIntervalFor(settings.idleClose))
    , bufferLimit(bufferLimit)
    , clock(std::move(clock))
    , lifeline(std::make_shared<Lifeline>()) {
    lifeline->sink = this;
}

FileSink::~FileSink() {
    flush();
    {
        std::lock_guard cut(lifeline->mutex);
        lifeline->sink = nullptr;
    }
    std::lock_guard lock(mutex);
    while (!openOrder.empty())
        closeEntry(*openOrder.front());
}

void FileSink::setScheduler(Scheduler newScheduler) {
    std::lock_guard lock(mutex);
    scheduler = std::move(newScheduler);
}

void FileSink::write(std::string_view route, std::string_view message) {
    const std::size_t end = message.size();
    writeBlocks(route, message, {&end, 1});
}

void FileSink::writeBlocks(std::string_view route, std::string_view blocks, std::span<const std::size_t> ends) {
    std::unique_lock lock(mutex);
    if (!roomFor(blocks.size())) waitForRoom(lock, blocks.size());
    append(entryFor(route), blocks, ends);
    if (abandoned || !scheduler) {
        writeDirty(abandoned);
    } else if (pendingTotal - retainedTotal >= flushThreshold) {
        writeDirty(false);
    } else {
        scheduleFlush();
    }
}

void FileSink::flush() {
    std::unique_lock lock(mutex);
    ++flushing;
    for (;;) {
        writeDirty(true);
        sweep(clock());
        if (pendingTotal == 0) break;
        if (abandoned) {
            // Released after the attempt above: once more, and what fails now is given up.
            writeDirty(true);
            break;
        }
        writeWaits.fetch_add(1, std::memory_order_relaxed);
        ++waiters;
        roomMade.wait_for(lock, retryInterval, [this] { return abandoned.load(); });
        --waiters;
    }
    --flushing;
}

void FileSink::abandon() {
    abandoned = true;
    // The mutex is held across the system calls of a write, which on a local file return promptly.
    // Taking it orders the flag before a waiter's look at it: a waiter either sees it or is
    // already waiting for the notification.
    { std::lock_guard lock(mutex); }
    roomMade.notify_all();
}

void FileSink::reopen() {
    // Writers compare generations; nothing here waits for one that is busy or blocked.
    generation.fetch_add(1);
}

SinkFigures FileSink::figures() const {
    constexpr auto relaxed = std::memory_order_relaxed;
    SinkFigures figures;
    figures.messagesWritten = messagesWritten.load(relaxed);
    figures.octetsWritten = octetsWritten.load(relaxed);
    figures.writeWaits = writeWaits.load(relaxed);
    figures.writeErrors = writeErrors.load(relaxed);
    figures.openFiles = openFiles.load(relaxed);
    figures.unwrittenMessages = unwrittenMessages.load(relaxed);
    figures.unwrittenOctets = unwrittenOctets.load(relaxed);
    return figures;
}

std::size_t FileSink::trackedFiles() const {
    std::lock_guard lock(mutex);
    return entries.size();
}

FileSink::Entry& FileSink::entryFor(std::string_view route) {
    // Messages come in runs from one sender, and so do their routes: comparing with the last route is
    // cheaper than hashing the path.
    if (lastEntry != nullptr && lastEntry->path == route) return *lastEntry;
    if (const auto found = entries.find(route); found != entries.end()) {
        lastEntry = &found->second;
        return found->second;
    }
    const auto added = entries.try_emplace(std::string(route)).first;
    added->second.path = added->first;
    lastEntry = &added->second;
    return added->second;
}

void FileSink::append(Entry& entry, std::string_view blocks, std::span<const std::size_t> ends) {
    const auto base = entry.pending.size();
    entry.pending.append(blocks);
    for (const auto end : ends)
        entry.ends.push_back(base + end);
    pendingTotal += blocks.size();
    if (entry.failing()) retainedTotal += blocks.size();
    if (!entry.dirty) {
        entry.dirty = true;
        dirtyEntries.push_back(&entry);
    }
}

bool FileSink::roomFor(std::size_t size) const {
    // A message (or the messages of one read) larger than the whole buffer still goes, alone.
    return pendingTotal == 0 || pendingTotal + size <= bufferLimit;
}

void FileSink::waitForRoom(std::unique_lock<std::mutex>& lock, std::size_t size) {
    while (!roomFor(size) && !abandoned) {
        writeDirty(true);
        if (roomFor(size) || abandoned) return;
        writeWaits.fetch_add(1, std::memory_order_relaxed);
        ++waiters;
        roomMade.wait_for(lock, retryInterval, [&] { return abandoned || roomFor(size); });
        --waiters;
    }
}

void FileSink::writeDirty(bool force) {
    const auto before = pendingTotal;
    const auto now = clock();
    std::size_t kept = 0;
    // Indexed: opening a file may close another, but never adds to the list.
    for (std::size_t i = 0; i < dirtyEntries.size(); ++i) {
        Entry& entry = *dirtyEntries[i];
        if (entry.remaining() > 0 && (force || !entry.failing() || now >= entry.nextAttempt)) writeEntry(entry, now);
        if (entry.remaining() > 0) {
            dirtyEntries[kept++] = &entry;
        } else {
            entry.dirty = false;
            listForReaping(entry);
        }
    }
    dirtyEntries.resize(kept);
    reap();
    if (pendingTotal < before && waiters > 0) roomMade.notify_all();
}

void FileSink::writeEntry(Entry& entry, Clock::time_point now) {
    if (entry.fd >= 0 && entry.generation != generation.load()) closeEntry(entry);
    int error = entry.fd < 0 ? openEntry(entry, now) : 0;
    if (error == 0) error = writeOpen(entry, now);
    if (error == 0) {
        noteSuccess(entry);
    } else {
        noteFailure(entry, error, now);
    }
}

int FileSink::openEntry(Entry& entry, Clock::time_point now) {
    if (openOrder.size() >= maxOpenFiles) evictLeastRecent(now);
    // Read before the open: a reopen() during it makes this descriptor stale, never a stale one current.
    const auto current = generation.load();
    int error = 0;
    entry.fd = openForAppending(entry.path, error);
    // Out of descriptors (a limit below `maxOpenFiles`, or the connections hold many): the files open are
    // closed, least recently written first, until this one opens. Otherwise the file would fail until
    // another was idle for `idleClose`, and its messages wait that long or be lost at a stop.
    while (entry.fd < 0 && (error == EMFILE || error == ENFILE) && !openOrder.empty()) {
        evictLeastRecent(now);
        entry.fd = openForAppending(entry.path, error);
    }
    if (entry.fd < 0) {
        writeErrors.fetch_add(1, std::memory_order_relaxed);
        return error;
    }
    entry.generation = current;
    entry.lastWrite = now;
    entry.openPosition = openOrder.insert(openOrder.end(), &entry);
    openFiles.store(openOrder.size(), std::memory_order_relaxed);
    scheduleSweep();
    return 0;
}

int FileSink::writeOpen(Entry& entry, Clock::time_point now) {
    while (entry.remaining() > 0) {
        const auto result = ::write(entry.fd, entry.pending.data() + entry.written, entry.remaining());
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) {
            const int error = result < 0 ? errno : EIO;
            writeErrors.fetch_add(1, std::memory_order_relaxed);
            // Closed, so that the retry opens the path afresh: the file may have been removed or replaced.
            closeEntry(entry);
            return error;
        }
        advance(entry, static_cast<std::size_t>(result));
    }
    finishWriting(entry);
    entry.lastWrite = now;
    openOrder.splice(openOrder.end(), openOrder, entry.openPosition);
    return 0;
}

void FileSink::advance(Entry& entry, std::size_t octets) {
    entry.written += octets;
    pendingTotal -= octets;
    if (entry.failing()) retainedTotal -= octets;
    octetsWritten.fetch_add(octets, std::memory_order_relaxed);
    const auto done = entry.messagesDone;
    while (entry.messagesDone < entry.ends.size() && entry.ends[entry.messagesDone] <= entry.written)
        ++entry.messagesDone;
    messagesWritten.fetch_add(entry.messagesDone - done, std::memory_order_relaxed);
}

void FileSink::finishWriting(Entry& entry) {
    entry.written = 0;
    entry.messagesDone = 0;
    // The buffer keeps its capacity for the next burst (growing it again per burst costs more than the
    // copies), unless a long failure made it larger than a burst is. A burst ends at the threshold plus the
    // last messages added, which a doubling buffer holds in twice the threshold.
    if (entry.pending.capacity() > keptCapacity) {
        std::string().swap(entry.pending);
        std::vector<std::size_t>().swap(entry.ends);
    } else {
        entry.pending.clear();
        entry.ends.clear();
    }
}

void FileSink::evictLeastRecent(Clock::time_point now) {
    Entry& oldest = *openOrder.front();
    if (oldest.remaining() > 0 && oldest.generation == generation.load()) {
        const int error = writeOpen(oldest, now); // closes the file when it fails
        if (error == 0) {
            noteSuccess(oldest);
        } else {
            noteFailure(oldest, error, now);
        }
    }
    if (oldest.fd >= 0) closeEntry(oldest);
    listForReaping(oldest);
}

void FileSink::closeEntry(Entry& entry) {
    ::close(entry.fd);
    entry.fd = -1;
    openOrder.erase(entry.openPosition);
    openFiles.store(openOrder.size(), std::memory_order_relaxed);
}

void FileSink::noteSuccess(Entry& entry) {
    if (!entry.failing()) return;
    if (entry.failureReported)
        spdlog::info("[Utility] Output file {} is written again after {} failed attempt(s).", entry.path,
                     entry.failedAttempts);
    retainedTotal -= entry.remaining();
    entry.failedAttempts = 0;
    entry.failureReported = false;
}

void FileSink::noteFailure(Entry& entry, int error, Clock::time_point now) {
    if (!entry.failing()) retainedTotal += entry.remaining();
    ++entry.failedAttempts;
    entry.nextAttempt = now + retryInterval;
    if (entry.throttle.shouldReport(error, now)) {
        spdlog::warn("[Utility] Output file {} cannot be written: {}. Writing is retried every second.", entry.path,
                     std::system_category().message(error));
        entry.failureReported = true;
    }
    if (abandoned) {
        drop(entry);
        return;
    }
    scheduleRetry();
}

void FileSink::drop(Entry& entry) {
    const auto octets = entry.remaining();
    unwrittenMessages.fetch_add(entry.ends.size() - entry.messagesDone, std::memory_order_relaxed);
    unwrittenOctets.fetch_add(octets, std::memory_order_relaxed);
    pendingTotal -= octets;
    if (entry.failing()) retainedTotal -= octets;
    finishWriting(entry);
}

void FileSink::sweep(Clock::time_point now) {
    const auto current = generation.load();
    if (sweptGeneration != current) {
        for (auto position = openOrder.begin(); position != openOrder.end();) {
            Entry& entry = **position++;
            if (entry.generation == current) continue;
            closeEntry(entry);
            listForReaping(entry);
        }
        sweptGeneration = current;
    }
    while (!openOrder.empty() && now - openOrder.front()->lastWrite >= idleClose) {
        Entry& entry = *openOrder.front();
        closeEntry(entry);
        listForReaping(entry);
    }
    reap();
}

void FileSink::listForReaping(Entry& entry) {
    if (entry.reapListed) return;
    entry.reapListed = true;
    reapCandidates.push_back(&entry);
}

// Erases the entries that hold nothing any more: closed, nothing waiting. Run only between passes over
// `dirtyEntries`, which may point at any of them.
void FileSink::reap() {
    for (Entry* entry : reapCandidates) {
        entry->reapListed = false;
        if (entry->dirty || entry->fd >= 0 || entry->remaining() > 0) continue;
        if (entry == lastEntry) lastEntry = nullptr;
        entries.erase(entries.find(entry->path));
    }
    reapCandidates.clear();
}

void FileSink::scheduleFlush() {
    // A write while flush() waits needs no flush of its own: flush() writes it before it returns.
    if (flushScheduled || flushing > 0) return;
    flushScheduled = true;
    schedule(0ms, &FileSink::flushTask);
}

void FileSink::scheduleRetry() {
    if (retryScheduled || flushing > 0 || !scheduler) return;
    retryScheduled = true;
    schedule(retryInterval, &FileSink::retryTask);
}

void FileSink::scheduleSweep() {
    if (sweepScheduled || flushing > 0 || !scheduler) return;
    sweepScheduled = true;
    schedule(sweepInterval, &FileSink::sweepTask);
}

void FileSink::schedule(std::chrono::milliseconds delay, void (FileSink::*task)()) {
    scheduler(delay, [line = lifeline, task] {
        std::lock_guard alive(line->mutex);
        if (line->sink != nullptr) (line->sink->*task)();
    });
}

void FileSink::flushTask() {
    std::lock_guard lock(mutex);
    flushScheduled = false;
    writeDirty(false);
    sweep(clock());
}

void FileSink::retryTask() {
    std::lock_guard lock(mutex);
    retryScheduled = false;
    writeDirty(true);
}

void FileSink::sweepTask() {
    std::lock_guard lock(mutex);
    sweepScheduled = false;
    sweep(clock());
    if (!openOrder.empty()) scheduleSweep();
}

} // namespace kestrun
