#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "syslog/utils/kestrun/sinks/Sink.hpp"

namespace kestrun {

// Standard output as a sink; its messages are called blocks here. Blocks are appended whole to a buffer, and the buffer
// is written with one system call when the event loop gets round to the flush that the first unwritten block scheduled:
// a lone message goes out at once, while a burst that keeps the loop busy is written in large pieces instead of one
// call per block. Whatever is buffered is written before the destructor returns.
//
// Nothing is lost without a word. A descriptor that is not ready (a non-blocking pipe whose reader is
// slow) is waited for. A descriptor that fails for good (the reader has closed the pipe, the disk is
// full) is reported once to the failure handler, and everything from then on is counted as unwritten.
// A writer that waits for a reader that does not read can be released with abandon(): from then on
// only whole blocks that the descriptor takes at once are written (and the rest of a block that the
// release cut short), and the rest is counted.
//
// Into anything but a regular file the buffer goes in pieces of at most PIPE_BUF octets that end where a
// block ends, and a pipe takes such a piece whole or waits: the write that the release interrupts hands
// over nothing, and a reader that resumes reads whole blocks only. A block longer than PIPE_BUF goes in
// pieces of PIPE_BUF; its rest is written after a release as far as the descriptor takes it at once.
class StdoutSink : public Sink {
public:
    // Told the errno value of the write that failed. Called once, on the writing thread.
    using FailureHandler = std::function<void(int error)>;

    explicit StdoutSink(int fd);
    ~StdoutSink() override;
    StdoutSink(const StdoutSink&) = delete;
    StdoutSink& operator=(const StdoutSink&) = delete;

    // Without a scheduler every block is written at once.
    void setScheduler(Scheduler scheduler) override;
    void setFailureHandler(FailureHandler handler);

    // `route` is not read: standard output is one destination.
    void write(std::string_view route, std::string_view block) override;
    // The blocks go into the buffer together, under one lock, and are counted as write() counts them.
    void writeBlocks(std::string_view route, std::string_view blocks, std::span<const std::size_t> ends) override;
    void flush() override;

    // Stops waiting for the descriptor: a write or a wait in progress is interrupted, and later writes
    // take only what the descriptor accepts without waiting. Safe from any thread.
    void abandon() override;

    SinkFigures figures() const override;

    bool failed() const { return failure.load() != 0; }
    std::uint64_t unwrittenOctets() const { return unwritten.load(); }
    // Octets the descriptor has taken so far, and the times a write found a non-blocking descriptor full
    // and waited for its reader (a blocking descriptor waits inside write(), unseen). Counted per system
    // call, not per block; safe from any thread.
    std::uint64_t writtenOctets() const { return writtenTotal.load(std::memory_order_relaxed); }
    std::uint64_t writeWaits() const { return waitCount.load(std::memory_order_relaxed); }

private:
    void writePending();                                    // `mutex` held
    bool writeSome(std::size_t& written, std::size_t size); // `mutex` held
    // The end of the last block that ends within `limit` octets from `from`; `from` when there is none.
    std::size_t wholeBlocksEnd(std::size_t from, std::size_t limit) const; // `mutex` held
    // Where a write from `from` of at most `limit` octets ends: at the end of the last block within them,
    // or, inside a block longer than `limit`, after `limit` octets.
    std::size_t pieceEnd(std::size_t from, std::size_t limit) const; // `mutex` held
    bool atBlockEnd(std::size_t position) const;                     // `mutex` held; 0 counts as one
    static std::size_t pieceLimitOf(int fd);
    bool writableNow() const;
    void fail(int error); // `mutex` held
    // Brackets a system call that may wait, so that abandon() can interrupt it.
    void enterWait();
    void leaveWait();

    static constexpr std::size_t flushThreshold = 256 * 1024; // written at once from this size on

    int fd;
    // The most one write hands over: PIPE_BUF, which a pipe takes whole or not at all, unless `fd` is a
    // regular file. A write cut short by abandon() thus never leaves half a block in a pipe.
    const std::size_t pieceLimit;
    std::mutex mutex; // guards everything below up to `waitMutex`, and keeps the blocks of concurrent printers whole
    std::string pending;
    std::vector<std::size_t> blockEnds; // where each block in `pending` ends, in order
    bool flushScheduled = false;
    Scheduler scheduler;
    FailureHandler failureHandler;

    std::mutex waitMutex;      // guards the two below; held only for a moment, never across a system call
    bool waiting = false;      // a writer is in write() or poll() on `fd`
    pthread_t waitingThread{}; // that writer, while `waiting`

    std::atomic<bool> abandoned{false};
    std::atomic<int> failure{0}; // errno of the failure that ended the output, 0 while it works
    std::atomic<std::uint64_t> unwritten{0};
    std::atomic<std::uint64_t> unwrittenBlocks{0};
    std::atomic<std::uint64_t> writtenTotal{0}; // read by the metrics, relaxed: each is a count on its own
    std::atomic<std::uint64_t> writtenBlocks{0};
    std::atomic<std::uint64_t> waitCount{0};
};

} // namespace kestrun
