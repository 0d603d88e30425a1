#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace kestrun {

// Standard output for printed blocks. Blocks are appended whole to a buffer, and the buffer is written
// with one system call when the event loop gets round to the flush that the first unwritten block
// scheduled: a lone message goes out at once, while a burst that keeps the loop busy is written in
// large pieces instead of one call per block. Whatever is buffered is written before the destructor
// returns.
class ConsoleOutput {
public:
    // Queues a task on the event loop, behind the work already waiting there.
    using FlushScheduler = std::function<void(std::function<void()> flush)>;

    explicit ConsoleOutput(int fd);
    ~ConsoleOutput();
    ConsoleOutput(const ConsoleOutput&) = delete;
    ConsoleOutput& operator=(const ConsoleOutput&) = delete;

    // Without a scheduler every block is written at once.
    void setFlushScheduler(FlushScheduler scheduler);

    void write(std::string_view block);
    void flush();

private:
    void writePending(); // `mutex` held

    static constexpr std::size_t flushThreshold = 256 * 1024; // written at once from this size on

    int fd;
    std::mutex mutex; // guards everything below, and keeps the blocks of concurrent printers whole
    std::string pending;
    bool flushScheduled = false;
    FlushScheduler scheduler;
};

} // namespace kestrun
