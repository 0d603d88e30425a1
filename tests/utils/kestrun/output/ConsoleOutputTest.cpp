#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>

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

} // namespace
