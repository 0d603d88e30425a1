#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "syslog/utils/kestrun/output/ConsoleOutput.hpp"

namespace {

// Once the output is abandoned, what the pipe takes without waiting is written only in whole blocks:
// the reader's last block is never cut, and what did not fit is counted.
TEST(ConsoleOutput, AbandonedOutputWritesWholeBlocksOnly) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // One page: after a first write the pipe polls as full.
    ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
    {
        kestrun::ConsoleOutput output(fds[1]);
        std::function<void()> scheduledFlush;
        output.setFlushScheduler([&](std::function<void()> flush) { scheduledFlush = std::move(flush); });
        output.abandon();
        const std::string block(1999, 'x');
        for (int i = 0; i < 3; ++i)
            output.write(block + "\n");
        ASSERT_TRUE(scheduledFlush);
        scheduledFlush();
        EXPECT_EQ(output.unwrittenOctets(), 2000u);
    }
    ::close(fds[1]);
    std::string read;
    char chunk[8192];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;)
        read.append(chunk, static_cast<std::size_t>(n));
    ::close(fds[0]);
    EXPECT_EQ(read.size(), 4000u);
    EXPECT_EQ(read.back(), '\n');
}

// The metrics' figures: octets the descriptor took, and one wait for a full non-blocking pipe until its
// reader made room.
TEST(ConsoleOutput, CountsOctetsWrittenAndWaitsForTheReader) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
    std::string read;
    {
        kestrun::ConsoleOutput output(fds[1]);
        const std::string block(2999, 'x');
        output.write(block + "\n");
        EXPECT_EQ(output.writtenOctets(), 3000u);
        EXPECT_EQ(output.writeWaits(), 0u);
        // Does not fit in what is left of the page: the write waits for the reader.
        std::thread writer([&] { output.write(block + "\n"); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (output.writeWaits() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(output.writeWaits(), 1u);
        char chunk[8192];
        while (read.size() < 6000 && std::chrono::steady_clock::now() < deadline) {
            const auto n = ::read(fds[0], chunk, sizeof chunk);
            if (n > 0)
                read.append(chunk, static_cast<std::size_t>(n));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (read.size() < 6000) output.abandon(); // releases the writer, so that the failure is reported
        writer.join();
        EXPECT_EQ(output.writtenOctets(), 6000u);
        EXPECT_EQ(output.writeWaits(), 1u);
        EXPECT_EQ(output.unwrittenOctets(), 0u);
    }
    ::close(fds[1]);
    ::close(fds[0]);
    EXPECT_EQ(read.size(), 6000u);
}

} // namespace
