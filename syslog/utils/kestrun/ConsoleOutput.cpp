#include "syslog/utils/kestrun/ConsoleOutput.hpp"

#include <unistd.h>

#include <cerrno>

namespace kestrun {

ConsoleOutput::ConsoleOutput(int fd)
    : fd(fd)
    , writer([this] { runWriter(); }) {}

ConsoleOutput::~ConsoleOutput() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    pendingReady.notify_one();
    writer.join();
}

void ConsoleOutput::write(std::string_view block) {
    std::unique_lock lock(mutex);
    pendingDrained.wait(lock, [&] { return pending.size() < maxPending; });
    const bool wasEmpty = pending.empty();
    pending.append(block);
    if (wasEmpty) pendingReady.notify_one();
}

void ConsoleOutput::runWriter() {
    std::string writing;
    std::unique_lock lock(mutex);
    for (;;) {
        pendingReady.wait(lock, [&] { return stopping || !pending.empty(); });
        if (pending.empty()) return; // stopping, and everything has been written
        writing.clear();
        writing.swap(pending);
        lock.unlock();
        pendingDrained.notify_all();
        writeAll(writing);
        lock.lock();
    }
}

void ConsoleOutput::writeAll(const std::string& data) const {
    for (std::size_t written = 0; written < data.size();) {
        const auto result = ::write(fd, data.data() + written, data.size() - written);
        if (result < 0) {
            if (errno == EINTR) continue;
            return; // the reader has gone (closed pipe, full disk): nothing more can be shown
        }
        written += static_cast<std::size_t>(result);
    }
}

} // namespace kestrun
