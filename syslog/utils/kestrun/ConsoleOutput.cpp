/*
 * Buffers printed blocks under one mutex and writes them to the descriptor either at once or from
 * a single flush task queued on the event loop, with `flushScheduled` keeping at most one such
 * task waiting.
 */
#include "syslog/utils/kestrun/ConsoleOutput.hpp"

#include <unistd.h>

#include <cerrno>

namespace kestrun {

ConsoleOutput::ConsoleOutput(int fd)
    : fd(fd) {}

ConsoleOutput::~ConsoleOutput() {
    flush();
}

void ConsoleOutput::setFlushScheduler(FlushScheduler flushScheduler) {
    std::lock_guard lock(mutex);
    scheduler = std::move(flushScheduler);
}

void ConsoleOutput::write(std::string_view block) {
    std::lock_guard lock(mutex);
    pending.append(block);
    // Without a scheduler, or from 256 KiB pending, the block goes out now rather than letting the
    // buffer grow until the loop runs.
    if (!scheduler || pending.size() >= flushThreshold) {
        writePending();
        return;
    }
    if (!flushScheduled) {
        flushScheduled = true;
        scheduler([this] { flush(); });
    }
}

void ConsoleOutput::flush() {
    std::lock_guard lock(mutex);
    // The flag is cleared before writing, so the next block after this flush queues a new task.
    flushScheduled = false;
    writePending();
}

void ConsoleOutput::writePending() {
    for (std::size_t written = 0; written < pending.size();) {
        const auto result = ::write(fd, pending.data() + written, pending.size() - written);
        if (result < 0) {
            if (errno == EINTR) continue;
            break; // the reader has gone (closed pipe, full disk): nothing more can be shown
        }
        written += static_cast<std::size_t>(result);
    }
    pending.clear();
}

} // namespace kestrun
