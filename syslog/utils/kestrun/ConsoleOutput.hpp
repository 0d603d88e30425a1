#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kestrun {

// Standard output for printed blocks. Blocks are appended whole to a buffer that a writer thread of
// its own empties with one write per batch: a lone message goes out as soon as it is printed, while a
// burst is written in large pieces instead of one system call per block. Whatever is buffered is
// written before the destructor returns.
class ConsoleOutput {
public:
    explicit ConsoleOutput(int fd);
    ~ConsoleOutput();
    ConsoleOutput(const ConsoleOutput&) = delete;
    ConsoleOutput& operator=(const ConsoleOutput&) = delete;

    void write(std::string_view block);

private:
    void runWriter();
    void writeAll(const std::string& data) const;

    static constexpr std::size_t maxPending = 8 << 20; // a printer waits while this much is unwritten

    int fd;
    std::mutex mutex; // guards everything below
    std::condition_variable pendingReady;
    std::condition_variable pendingDrained;
    std::string pending;
    bool stopping = false;
    std::thread writer; // last: starts once the members above exist
};

} // namespace kestrun
