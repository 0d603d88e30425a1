#include "syslog/utils/kestrun/sinks/StdoutSink.hpp"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <limits>
#include <thread>

namespace kestrun {
namespace {

// Sent to a writer that abandon() releases. Its handler does nothing; installed without SA_RESTART, it
// makes the write() or poll() that the writer waits in return with EINTR (or with what it wrote so far).
int interruptSignal() {
    return SIGRTMIN;
}

void onInterrupt(int) {}

void installInterruptHandler() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action {};
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(interruptSignal(), &action, nullptr);
    });
}

// The signal may reach the writer just before it enters the call it is meant to end: it is sent again
// until the writer has left, for at most this long.
constexpr int maxInterrupts = 100;
constexpr auto interruptInterval = std::chrono::milliseconds(10);

} // namespace

StdoutSink::StdoutSink(int fd)
    : fd(fd)
    , pieceLimit(pieceLimitOf(fd)) {
    installInterruptHandler();
}

StdoutSink::~StdoutSink() {
    flush();
}

void StdoutSink::setScheduler(Scheduler flushScheduler) {
    std::lock_guard lock(mutex);
    scheduler = std::move(flushScheduler);
}

void StdoutSink::setFailureHandler(FailureHandler handler) {
    std::lock_guard lock(mutex);
    failureHandler = std::move(handler);
}

void StdoutSink::write(std::string_view route, std::string_view block) {
    const std::size_t end = block.size();
    writeBlocks(route, block, {&end, 1});
}

void StdoutSink::writeBlocks(std::string_view, std::string_view blocks, std::span<const std::size_t> ends) {
    std::lock_guard lock(mutex);
    if (failed()) {
        unwritten += blocks.size();
        unwrittenBlocks += ends.size();
        return;
    }
    const auto start = pending.size();
    pending.append(blocks);
    for (const auto end : ends)
        blockEnds.push_back(start + end);
    if (!scheduler || pending.size() >= flushThreshold) {
        writePending();
        return;
    }
    if (!flushScheduled) {
        flushScheduled = true;
        scheduler(std::chrono::milliseconds::zero(), [this] { flush(); });
    }
}

void StdoutSink::flush() {
    std::lock_guard lock(mutex);
    flushScheduled = false;
    writePending();
}

SinkFigures StdoutSink::figures() const {
    SinkFigures figures;
    figures.messagesWritten = writtenBlocks.load(std::memory_order_relaxed);
    figures.octetsWritten = writtenTotal.load(std::memory_order_relaxed);
    figures.writeWaits = waitCount.load(std::memory_order_relaxed);
    figures.writeErrors = failed() ? 1 : 0;
    figures.unwrittenMessages = unwrittenBlocks.load();
    figures.unwrittenOctets = unwritten.load();
    return figures;
}

void StdoutSink::abandon() {
    abandoned = true;
    for (int attempt = 0; attempt < maxInterrupts; ++attempt) {
        {
            std::lock_guard lock(waitMutex);
            if (!waiting) return;
            pthread_kill(waitingThread, interruptSignal());
        }
        std::this_thread::sleep_for(interruptInterval);
    }
}

void StdoutSink::writePending() {
    std::size_t written = 0;
    while (written < pending.size() && !failed()) {
        if (!writeSome(written, pending.size() - written)) break;
    }
    unwritten += pending.size() - written;
    // A block is written once its last octet is.
    const auto whole =
        static_cast<std::uint64_t>(std::upper_bound(blockEnds.begin(), blockEnds.end(), written) - blockEnds.begin());
    writtenBlocks.fetch_add(whole, std::memory_order_relaxed);
    unwrittenBlocks += blockEnds.size() - whole;
    pending.clear();
    blockEnds.clear();
}

std::size_t StdoutSink::wholeBlocksEnd(std::size_t from, std::size_t limit) const {
    // The first block end beyond `from + limit`; the one before it is the last that fits.
    const auto beyond = std::upper_bound(blockEnds.begin(), blockEnds.end(), from + limit);
    if (beyond == blockEnds.begin()) return from;
    return std::max(from, *std::prev(beyond));
}

std::size_t StdoutSink::pieceEnd(std::size_t from, std::size_t limit) const {
    const auto end = wholeBlocksEnd(from, limit);
    return end > from ? end : from + limit;
}

bool StdoutSink::atBlockEnd(std::size_t position) const {
    return position == 0 || std::binary_search(blockEnds.begin(), blockEnds.end(), position);
}

// PIPE_BUF, the most that a pipe takes whole, for any descriptor but a regular file: no reader holds up
// the writes of a file, which therefore need no pieces.
std::size_t StdoutSink::pieceLimitOf(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) return std::numeric_limits<std::size_t>::max();
    return PIPE_BUF;
}

// One step towards writing `size` more octets from `written` on: a write, or a wait for the descriptor.
// False when nothing more is to be tried.
bool StdoutSink::writeSome(std::size_t& written, std::size_t size) {
    const bool released = abandoned;
    if (released) {
        // Only what goes without waiting: a pipe that polls writable takes PIPE_BUF octets at once. And
        // only whole blocks, or the rest of one begun before the release, so that what the reader gets
        // ends where a block ends whenever the descriptor takes it.
        if (!writableNow()) return false;
        const auto end = pieceEnd(written, std::min<std::size_t>(size, PIPE_BUF));
        if (end == written || (atBlockEnd(written) && !atBlockEnd(end))) return false;
        size = end - written;
    } else {
        size = pieceEnd(written, std::min(size, pieceLimit)) - written;
    }
    enterWait();
    // abandon() may have come between the look above and enterWait(), and seen no writer to interrupt:
    // then this write must not wait either.
    if (!released && abandoned) {
        leaveWait();
        return true;
    }
    const auto result = ::write(fd, pending.data() + written, size);
    const int error = errno;
    leaveWait();
    if (result >= 0) {
        written += static_cast<std::size_t>(result);
        writtenTotal.fetch_add(static_cast<std::uint64_t>(result), std::memory_order_relaxed);
        return true;
    }
    if (error == EINTR) return true;
    if (error != EAGAIN && error != EWOULDBLOCK) {
        fail(error);
        return false;
    }
    // A non-blocking descriptor is full: wait until the reader makes room, unless waiting is over.
    if (abandoned) return false;
    pollfd ready{fd, POLLOUT, 0};
    waitCount.fetch_add(1, std::memory_order_relaxed);
    enterWait();
    if (!abandoned) ::poll(&ready, 1, -1);
    leaveWait();
    return true;
}

bool StdoutSink::writableNow() const {
    pollfd ready{fd, POLLOUT, 0};
    return ::poll(&ready, 1, 0) == 1 && (ready.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

void StdoutSink::fail(int error) {
    failure = error;
    if (failureHandler) failureHandler(error);
}

void StdoutSink::enterWait() {
    std::lock_guard lock(waitMutex);
    waiting = true;
    waitingThread = pthread_self();
}

void StdoutSink::leaveWait() {
    std::lock_guard lock(waitMutex);
    waiting = false;
}

} // namespace kestrun
