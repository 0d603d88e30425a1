#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "syslog/utils/kestrun/sinks/StdoutSink.hpp"

namespace {

// Once the output is abandoned, what the pipe takes without waiting is written only in whole blocks:
// the reader's last block is never cut, and what did not fit is counted.
TEST(StdoutSink, AbandonedOutputWritesWholeBlocksOnly) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // One page: after a first write the pipe polls as full.
    ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
    {
        kestrun::StdoutSink output(fds[1]);
        std::function<void()> scheduledFlush;
        output.setScheduler(
            [&](std::chrono::milliseconds, std::function<void()> flush) { scheduledFlush = std::move(flush); });
        output.abandon();
        const std::string block(1999, 'x');
        for (int i = 0; i < 3; ++i)
            output.write({}, block + "\n");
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

// Line `number` of the JSON-like output below: 205 octets with its newline, so that no power of two
// (a pipe's capacity) ends on a line's end.
std::string numberedLine(int number) {
    char head[32];
    std::snprintf(head, sizeof head, "{\"n\":%06d,\"text\":\"", number);
    return head + std::string(205 - 3 - std::char_traits<char>::length(head), 'x') + "\"}\n";
}

std::string readAvailable(int fd) {
    std::string read;
    char chunk[8192];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        read.append(chunk, static_cast<std::size_t>(n));
    return read;
}

// A reader stops while a large flush is on its way into the pipe; the writer is released, and the
// reader, resuming, finds whole lines only, in order, both what the pipe held and what came after.
TEST(StdoutSink, ReaderResumingAfterAbandonmentReadsWholeLinesOnly) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(fds[1], F_SETPIPE_SZ, 65536), 65536);
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    int lines = 0;
    std::string read;
    {
        kestrun::StdoutSink output(fds[1]);
        // The flush that blocks schedule never comes: the buffer goes out in one flush at 256 KiB.
        output.setScheduler([](std::chrono::milliseconds, std::function<void()>) {});
        auto writer = std::async(std::launch::async, [&] {
            while (output.writtenOctets() + output.unwrittenOctets() == 0)
                output.write({}, numberedLine(lines++));
        });
        // The pipe full: the writer waits in the flush for a reader that does not read.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (pollfd full{fds[1], POLLOUT, 0}; ::poll(&full, 1, 0) != 0;) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        output.abandon();
        ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_GT(output.unwrittenOctets(), 0u);
        read = readAvailable(fds[0]);
        for (int i = 0; i < 3; ++i)
            output.write({}, numberedLine(lines++));
        output.flush();
    }
    ::close(fds[1]);
    read += readAvailable(fds[0]);
    ::close(fds[0]);
    ASSERT_FALSE(read.empty());
    EXPECT_EQ(read.back(), '\n');
    std::istringstream in(read);
    int previous = -1;
    for (std::string line; std::getline(in, line);) {
        SCOPED_TRACE(line);
        ASSERT_EQ(line.size(), 204u);
        const int number = std::stoi(line.substr(5, 6));
        EXPECT_EQ(line + "\n", numberedLine(number));
        EXPECT_GT(number, previous);
        previous = number;
    }
    EXPECT_EQ(previous, lines - 1); // the lines written after the reader resumed came whole
}

// The metrics' figures: octets the descriptor took, and one wait for a full non-blocking pipe until its
// reader made room.
TEST(StdoutSink, CountsOctetsWrittenAndWaitsForTheReader) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
    std::string read;
    {
        kestrun::StdoutSink output(fds[1]);
        const std::string block(2999, 'x');
        output.write({}, block + "\n");
        EXPECT_EQ(output.writtenOctets(), 3000u);
        EXPECT_EQ(output.writeWaits(), 0u);
        // Does not fit in what is left of the page: the write waits for the reader.
        std::thread writer([&] { output.write({}, block + "\n"); });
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

// The blocks of one read join what is already buffered: a pipe released from waiting takes only whole
// blocks, wherever they came from, and each block is counted once, written or not.
TEST(StdoutSink, BlocksOfOneReadAreCutAndCountedAsSingleBlocks) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // One page: after a first write the pipe polls as full.
    ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
    kestrun::SinkFigures figures;
    {
        kestrun::StdoutSink output(fds[1]);
        std::function<void()> scheduledFlush;
        output.setScheduler(
            [&](std::chrono::milliseconds, std::function<void()> flush) { scheduledFlush = std::move(flush); });
        output.abandon();
        output.write({}, std::string(1999, 'a') + "\n");
        // 1000, 1500 and 1500 octets: the first piece ends after the first of them, at 3000 octets,
        // the last block end within the 4096 that one write hands over.
        const std::string blocks =
            std::string(999, 'b') + "\n" + std::string(1499, 'c') + "\n" + std::string(1499, 'd') + "\n";
        const std::size_t ends[] = {1000, 2500, 4000};
        output.writeBlocks({}, blocks, ends);
        ASSERT_TRUE(scheduledFlush);
        scheduledFlush();
        figures = output.figures();
    }
    ::close(fds[1]);
    const auto read = readAvailable(fds[0]);
    ::close(fds[0]);
    EXPECT_EQ(read, std::string(1999, 'a') + "\n" + std::string(999, 'b') + "\n");
    EXPECT_EQ(figures.messagesWritten, 2u);
    EXPECT_EQ(figures.octetsWritten, 3000u);
    EXPECT_EQ(figures.unwrittenMessages, 2u);
    EXPECT_EQ(figures.unwrittenOctets, 3000u);
}

// Once the output has failed for good, every block of a read is counted as unwritten, one by one.
TEST(StdoutSink, BlocksOfOneReadAfterAFailureAreCountedUnwritten) {
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int reported = 0;
    {
        kestrun::StdoutSink output(fd);
        output.setFailureHandler([&](int error) {
            EXPECT_EQ(error, ENOSPC);
            ++reported;
        });
        output.write({}, "first\n");
        ASSERT_TRUE(output.failed());
        const std::size_t ends[] = {4, 8, 14};
        output.writeBlocks({}, "one\ntwo\nthree\n", ends);
        const auto figures = output.figures();
        EXPECT_EQ(figures.messagesWritten, 0u);
        EXPECT_EQ(figures.unwrittenMessages, 4u);
        EXPECT_EQ(figures.unwrittenOctets, 6u + 14u);
        EXPECT_EQ(figures.writeErrors, 1u);
    }
    ::close(fd);
    EXPECT_EQ(reported, 1);
}

} // namespace
