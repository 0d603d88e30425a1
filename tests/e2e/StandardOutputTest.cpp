#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.hpp"
#include "StreamClient.hpp"

namespace {

using e2e::ChildProcess;
using e2e::StreamClient;
using namespace std::chrono_literals;

const std::string readyLine = "[Utility] Press Ctrl+C to stop.\n";
const std::string stopLine = "[Utility] Stop signal (Ctrl+C) has been detected. Stoppping...\n";
const std::string notDrainedLine = "[Utility] Standard output could not be drained: ";

// Several times what a pipe holds (64 KiB), printed with --no-from exactly as sent.
constexpr int messageCount = 20000;

std::string numberedMessages(int count) {
    std::string messages;
    for (int i = 0; i < count; ++i)
        messages += "<13>kestrun output test message " + std::to_string(i) + "\n";
    return messages;
}

ChildProcess startTcpKestrun(unsigned short port, ChildProcess::OutputPipe pipe = ChildProcess::OutputPipe::Blocking,
                             const std::vector<std::string>& more = {}) {
    std::vector<std::string> arguments{"--proto",  "tcp", "--intf", "127.0.0.1", "--port", std::to_string(port),
                                       "--no-from"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return ChildProcess(KESTRUN_BINARY, arguments, {}, pipe);
}

// What /proc shows of a thread that waits for the pipe of its standard output: a write to it, or with
// a non-blocking pipe, the poll until it can be written again.
const std::string blockedWrite = "1 0x1 ";
const std::string pollForOutput = "7 ";

// Reads what is left in the pipe of a program that has ended.
const std::string& remainingOutput(ChildProcess& kestrun) {
    kestrun.pauseOutput(false);
    for (int i = 0; i < 1000 && kestrun.unreadOutput() != 0; ++i)
        kestrun.output();
    return kestrun.output();
}

// A program stopped while its output is blocked, ready for the stop signal: the pipe is full and a
// stream of messages is still waiting to be printed.
class BlockedOutput : public ::testing::Test {
protected:
    explicit BlockedOutput(const std::vector<std::string>& more = {})
        : kestrun(startTcpKestrun(port, ChildProcess::OutputPipe::Blocking, more)) {}

    void SetUp() override {
        ASSERT_TRUE(kestrun.waitForError(readyLine)) << kestrun.error();
        ASSERT_TRUE(kestrun.waitUntilBlocked(SIGTERM));
        kestrun.pauseOutput(true);
        client = std::make_unique<StreamClient>("127.0.0.1", port);
        ASSERT_TRUE(client->connected);
        ASSERT_TRUE(client->send(sent));
        ASSERT_TRUE(kestrun.waitForSystemCall(blockedWrite)) << kestrun.error();
    }

    // What was printed is a prefix of what was sent that ends where a message ends, so that a reader
    // that resumes gets no half message; with the octets reported as not written it is every message
    // accepted, each with its newline. The stop may end the session before it has read everything
    // sent, and then its last message is the part received.
    void expectPrefixAndUnwrittenCount() {
        const auto& error = kestrun.error();
        const auto line = error.find(notDrainedLine);
        ASSERT_NE(line, std::string::npos) << error;
        const auto unwritten = std::stoull(error.substr(line + notDrainedLine.size()));
        EXPECT_NE(error.find(" octet(s) have not been written.\n", line), std::string::npos) << error;
        const auto& printed = remainingOutput(kestrun);
        ASSERT_EQ(sent.compare(0, printed.size(), printed), 0);
        ASSERT_FALSE(printed.empty());
        EXPECT_EQ(printed.back(), '\n');
        EXPECT_GT(unwritten, 0u);
        const std::regex reportLine(R"(: running [0-9.]+ s; ([0-9]+) message\(s\) and ([0-9]+) octet\(s\) accepted)");
        std::smatch report;
        ASSERT_TRUE(std::regex_search(error, report, reportLine)) << error;
        EXPECT_EQ(printed.size() + unwritten, std::stoull(report[1]) + std::stoull(report[2])) << error;
    }

    const unsigned short port = e2e::freePort(true);
    ChildProcess kestrun;
    std::unique_ptr<StreamClient> client;
    const std::string sent = numberedMessages(messageCount);
};

TEST(StandardOutput, NonBlockingPipeWithAPausedReaderGetsEveryMessage) {
    const auto port = e2e::freePort(true);
    auto kestrun = startTcpKestrun(port, ChildProcess::OutputPipe::NonBlocking);
    ASSERT_TRUE(kestrun.waitForError(readyLine)) << kestrun.error();
    kestrun.pauseOutput(true);
    StreamClient client("127.0.0.1", port);
    ASSERT_TRUE(client.connected);
    const auto sent = numberedMessages(messageCount);
    ASSERT_TRUE(client.send(sent));
    ASSERT_TRUE(kestrun.waitForSystemCall(pollForOutput)) << kestrun.error();

    kestrun.pauseOutput(false);
    const auto last = "message " + std::to_string(messageCount - 1) + "\n";
    ASSERT_TRUE(kestrun.waitForOutput(last, 30s)) << kestrun.error();
    EXPECT_TRUE(kestrun.output() == sent) << "printed " << kestrun.output().size() << " of " << sent.size();
    kestrun.signal(SIGINT);
    EXPECT_EQ(kestrun.waitForExit(), 0);
}

TEST(StandardOutput, ClosedReaderStopsTheProgramWithStatusZero) {
    const auto port = e2e::freePort(true);
    auto kestrun = startTcpKestrun(port);
    ASSERT_TRUE(kestrun.waitForError(readyLine)) << kestrun.error();
    kestrun.closeOutput();
    StreamClient client("127.0.0.1", port);
    ASSERT_TRUE(client.connected);
    ASSERT_TRUE(client.send("<13>nobody reads this\n"));
    EXPECT_TRUE(kestrun.waitForError("[Utility] Standard output has been closed by its reader. Stopping...\n"))
        << kestrun.error();
    EXPECT_EQ(kestrun.waitForExit(), 0);
    EXPECT_EQ(kestrun.error().find(stopLine), std::string::npos) << kestrun.error();
}

TEST(StandardOutput, WriteErrorIsLoggedAndEndsTheProgramWithStatusTwo) {
    const auto port = e2e::freePort(true);
    // Every write to /dev/full fails with "No space left on device", as on a full disk.
    ChildProcess kestrun("/bin/sh",
                         {"-c", std::string("exec '") + KESTRUN_BINARY + "' --proto tcp --intf 127.0.0.1 --port " +
                                    std::to_string(port) + " >/dev/full"});
    ASSERT_TRUE(kestrun.waitForError(readyLine)) << kestrun.error();
    StreamClient client("127.0.0.1", port);
    ASSERT_TRUE(client.connected);
    ASSERT_TRUE(client.send("<13>no room for this\n<13>nor for this\n"));
    EXPECT_EQ(kestrun.waitForExit(), 2) << kestrun.error();
    const auto& error = kestrun.error();
    const std::string failure = "[Utility] Standard output failed: No space left on device\n";
    const auto first = error.find(failure);
    EXPECT_NE(first, std::string::npos) << error;
    EXPECT_EQ(error.find(failure, first + 1), std::string::npos) << "logged once: " << error;
}

TEST(StandardOutput, ClosedAtStartIsOpenedOnDevNullWithAWarning) {
    const auto port = e2e::freePort(true);
    ChildProcess kestrun("/bin/sh",
                         {"-c", std::string("exec '") + KESTRUN_BINARY + "' --proto tcp --intf 127.0.0.1 --port " +
                                    std::to_string(port) + " >&-"});
    ASSERT_TRUE(kestrun.waitForError(readyLine)) << kestrun.error();
    EXPECT_NE(kestrun.error().find("[Utility] Standard output was closed at start: it is /dev/null now, and the "
                                   "messages received go nowhere.\n"),
              std::string::npos)
        << kestrun.error();
    // Had descriptor 1 been left free, a descriptor of the event loop would hold it now.
    const auto path = "/proc/" + std::to_string(kestrun.id()) + "/fd/1";
    std::error_code error;
    EXPECT_EQ(std::filesystem::read_symlink(path, error), "/dev/null") << error.message();
    StreamClient client("127.0.0.1", port);
    ASSERT_TRUE(client.connected);
    ASSERT_TRUE(client.send("<13>written to nowhere\n"));
    std::this_thread::sleep_for(200ms);
    kestrun.signal(SIGINT);
    EXPECT_EQ(kestrun.waitForExit(), 0);
    EXPECT_EQ(kestrun.error().find("Standard output failed"), std::string::npos) << kestrun.error();
}

TEST_F(BlockedOutput, StopFinishesWhenTheGracePeriodRunsOut) {
    const auto stopped = std::chrono::steady_clock::now();
    kestrun.signal(SIGTERM);
    ASSERT_EQ(kestrun.waitForExit(30s), 0) << kestrun.error();
    // The output was given its time to drain before it was given up.
    EXPECT_GE(std::chrono::steady_clock::now() - stopped, 4500ms);
    expectPrefixAndUnwrittenCount();
}

TEST_F(BlockedOutput, SecondSignalEndsTheGracePeriodAtOnce) {
    const auto stopped = std::chrono::steady_clock::now();
    kestrun.signal(SIGTERM);
    ASSERT_TRUE(kestrun.waitForError(stopLine)) << kestrun.error();
    kestrun.signal(SIGTERM);
    ASSERT_EQ(kestrun.waitForExit(30s), 0) << kestrun.error();
    // Well within the 5 s that the first signal alone would have waited.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 4500ms);
    expectPrefixAndUnwrittenCount();
}

// Two receiving threads: while one waits in a write of the output, the other takes the interface's lock
// for the connection's next read and waits behind the writer, so that the interface's figures cannot be
// had. (With one thread the writer may be a flush that holds no lock of the interface, and the report
// then has its figures.)
class BlockedOutputOnTwoThreads : public BlockedOutput {
protected:
    BlockedOutputOnTwoThreads()
        : BlockedOutput({"--threads", "2"}) {}
};

// A report asked for while a writer waits for the pipe cannot have the figures that the locks held meanwhile
// guard: it says so at once, and the stop that follows ends when the grace period runs out, as without it.
TEST_F(BlockedOutputOnTwoThreads, ReportWhileBlockedSaysSoAndTheStopStillEnds) {
    kestrun.signal(SIGUSR1);
    ASSERT_TRUE(kestrun.waitForError("[Utility] Report for TCP/127.0.0.1:" + std::to_string(port) +
                                     ": figures not available: output is blocked.\n"))
        << kestrun.error();
    const auto stopped = std::chrono::steady_clock::now();
    kestrun.signal(SIGTERM);
    ASSERT_EQ(kestrun.waitForExit(30s), 0) << kestrun.error();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 8s);
    expectPrefixAndUnwrittenCount();
}

// Standard error on the same stalled pipe as standard output: the signal thread's own lines must not
// make it wait either, or nothing would end the grace period.
TEST(StandardOutput, StopEndsWhenStandardErrorSharesTheStalledPipe) {
    const auto port = e2e::freePort(true);
    ChildProcess kestrun("/bin/sh", {"-c", std::string("exec '") + KESTRUN_BINARY +
                                               "' --proto tcp --intf 127.0.0.1 --no-from --port " +
                                               std::to_string(port) + " 2>&1"});
    ASSERT_TRUE(kestrun.waitForOutput(readyLine)) << kestrun.output();
    ASSERT_TRUE(kestrun.waitUntilBlocked(SIGTERM));
    kestrun.pauseOutput(true);
    StreamClient client("127.0.0.1", port);
    ASSERT_TRUE(client.connected);
    ASSERT_TRUE(client.send(numberedMessages(messageCount)));
    ASSERT_TRUE(kestrun.waitForSystemCall(blockedWrite));
    kestrun.signal(SIGUSR1);
    const auto stopped = std::chrono::steady_clock::now();
    kestrun.signal(SIGTERM);
    ASSERT_EQ(kestrun.waitForExit(30s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 8s);
}

} // namespace
