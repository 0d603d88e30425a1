/*
 * Runs the receiver over plain TCP against real clients and checks what it prints and logs. The
 * cases are both syslog framings from the logger utility, mixed framings on one IPv6 connection, a
 * shortage of descriptors, and a storm of resets. Each test starts the program on a free loopback
 * port and waits for its ready line on standard error. It then drives clients and ends the program
 * with SIGINT, expecting status 0. sumAndCount reads numbers back from the error log, where rate
 * limiting folds repeated lines into counts.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "ChildProcess.hpp"
#include "StreamClient.hpp"
#include "support/HttpClient.hpp"

namespace {

using e2e::ChildProcess;
using Client = e2e::StreamClient;
using testing_support::HttpClient;

ChildProcess startKestrun(const std::string& address, unsigned short port, std::vector<std::string> extra = {}) {
    // Options such as limits and log levels are appended after the interface and port, exactly as
    // given.
    std::vector<std::string> arguments{"--proto", "tcp", "--intf", address, "--port", std::to_string(port)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return ChildProcess(KESTRUN_BINARY, arguments);
}

TEST(TcpReception, LoggerWithBothFramingsIsPrinted) {
    const auto port = e2e::freePort(true);
    auto kestrun = startKestrun("127.0.0.1", port);
    ASSERT_TRUE(kestrun.waitForError("[Utility] Press Ctrl+C to stop.\n"));
    // logger runs once per framing. The framing's last option also becomes the message text, so
    // each message can be found on its own.
    for (const auto& framing :
         {std::vector<std::string>{"--tcp"}, std::vector<std::string>{"--tcp", "--octet-count"}}) {
        auto arguments = framing;
        arguments.insert(arguments.end(), {"--server", "127.0.0.1", "--port", std::to_string(port)});
        arguments.push_back("framed with " + framing.back());
        ChildProcess logger("/usr/bin/logger", arguments);
        EXPECT_EQ(logger.waitForExit(), 0);
        EXPECT_TRUE(kestrun.waitForOutput("framed with " + framing.back() + "\n")) << kestrun.output();
    }
    EXPECT_NE(kestrun.output().find("From TCP/127.0.0.1:"), std::string::npos);
    kestrun.signal(SIGINT);
    EXPECT_EQ(kestrun.waitForExit(), 0);
}

TEST(TcpReception, OneConnectionMayMixFramingsOverIPv6AndStopDisconnectsIt) {
    const auto port = e2e::freePort(true);
    auto kestrun = startKestrun("::1", port, {"--log-lvl", "0"});
    ASSERT_TRUE(kestrun.waitForError("[Utility] Press Ctrl+C to stop.\n"));
    Client client("::1", port);
    ASSERT_TRUE(client.connected);
    // An octet count of 11 covers exactly "<13>abcdefg" (4 + 7 characters). The next message has
    // no ending yet, and the NUL at the start of the following write ends it.
    EXPECT_TRUE(client.send("<13>lf framed\n11 <13>abcdefg<13>nul framed"));
    // The count 16 covers "<13>split\nacross" (4 + 5 + 1 + 6) across two writes, so the framer
    // must keep a partial frame, and the embedded line feed must not end it.
    EXPECT_TRUE(client.send(std::string(1, '\0') + "16 <13>split\nac"));
    // The CR LF ending is printed as a plain line feed, which is what the wait below expects.
    EXPECT_TRUE(client.send("ross\n<13>tail\r\n"));
    EXPECT_TRUE(kestrun.waitForOutput("<13>tail\n")) << kestrun.output();
    // The first message must come right after the first line of output, so it is printed directly
    // below the header that names its sender.
    EXPECT_EQ(kestrun.output().find("<13>lf framed\n"), kestrun.output().find("\n") + 1) << kestrun.output();
    for (const char* message : {"<13>abcdefg\n", "<13>nul framed\n", "<13>split\nacross\n"})
        EXPECT_NE(kestrun.output().find(message), std::string::npos) << message;
    EXPECT_NE(kestrun.output().find("From TCP/[::1]:"), std::string::npos);

    kestrun.signal(SIGINT);
    EXPECT_EQ(kestrun.waitForExit(), 0);
    EXPECT_NE(kestrun.error().find("Disconnecting..."), std::string::npos) << kestrun.error();
    EXPECT_NE(kestrun.error().find("[Receiver] 1 TCP interface(s) have been removed."), std::string::npos);
}

// Running out of descriptors is said once, however long it lasts; the other listener and the metrics go
// on meanwhile, and the crowded listener accepts again once descriptors are given back.
TEST(TcpReception, RunningOutOfDescriptorsIsSaidOnceAndStopsNothing) {
    const auto crowded = e2e::freePort(true);
    const auto quiet = e2e::freePort(true);
    const auto metrics = e2e::freePort(true);
    // The open-files limit of the receiver is lowered below its client limit.
    ChildProcess kestrun("/usr/bin/prlimit",
                         {"--nofile=40:40", KESTRUN_BINARY, "--listen", "tcp://127.0.0.1:" + std::to_string(crowded),
                          "--listen", "tcp://127.0.0.1:" + std::to_string(quiet), "--metrics",
                          "127.0.0.1:" + std::to_string(metrics), "--max-conn", "500"});
    ASSERT_TRUE(kestrun.waitForError("[Utility] Press Ctrl+C to stop.\n")) << kestrun.error();
    Client regular("127.0.0.1", quiet);
    ASSERT_TRUE(regular.connected);
    // Kept alive from before the shortage, as a scraper keeps its connection.
    HttpClient scraper(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), metrics));
    ASSERT_TRUE(scraper.request("GET", "/metrics"));
    {
        // The crowd exists only in this block; leaving the block closes its 60 sockets and gives
        // the descriptors back.
        std::vector<std::unique_ptr<Client>> crowd;
        for (int i = 0; i < 60; ++i)
            crowd.push_back(std::make_unique<Client>("127.0.0.1", crowded));
        ASSERT_TRUE(kestrun.waitForError("Too many open files")) << kestrun.error();
        EXPECT_TRUE(regular.send("<13>meanwhile\n"));
        EXPECT_TRUE(kestrun.waitForOutput("<13>meanwhile\n")) << kestrun.error();
        const auto scrape = scraper.request("GET", "/metrics");
        ASSERT_TRUE(scrape);
        EXPECT_EQ(scrape->result_int(), 200);
        // The shortage lasts for a few retries of the accept.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // The crowd has gone; a newcomer is accepted once the retries find descriptors again.
    Client late("127.0.0.1", crowded);
    ASSERT_TRUE(late.connected);
    EXPECT_TRUE(late.send("<13>after the crowd\n"));
    EXPECT_TRUE(kestrun.waitForOutput("<13>after the crowd\n", std::chrono::seconds(15))) << kestrun.error();
    EXPECT_TRUE(kestrun.waitForError(") Accepting has been resumed after ")) << kestrun.error();
    // The shortage lasted across several accept retries, yet it must be logged exactly once.
    EXPECT_EQ(e2e::occurrences(kestrun.error(), "Too many open files"), 1u) << kestrun.error();
    kestrun.signal(SIGINT);
    EXPECT_EQ(kestrun.waitForExit(), 0);
}

// The number in every line that holds `before` right ahead of it, summed; and how many such lines.
std::pair<std::uint64_t, std::size_t> sumAndCount(const std::string& text, const std::string& before,
                                                  const std::string& after = "") {
    // Each line is checked for `before`, then for `after` at or past that point; with the default
    // empty `after`, any line holding `before` counts. stoull parses the digits right after
    // `before`, so such a line must have a number there. For example, "...) 12 similar log line(s)
    // suppressed..." adds 12 and counts 1.
    std::uint64_t sum = 0;
    std::size_t count = 0;
    for (std::size_t line = 0; line < text.size();) {
        const auto end = text.find('\n', line);
        const auto content = text.substr(line, end - line);
        const auto at = content.find(before);
        if (at != std::string::npos && content.find(after, at) != std::string::npos) {
            sum += std::stoull(content.substr(at + before.size()));
            ++count;
        }
        // A last line without a line feed is still checked before the loop ends.
        if (end == std::string::npos) break;
        line = end + 1;
    }
    return {sum, count};
}

TEST(TcpReception, ResetStormIsLoggedAtTwentyClientLinesASecondAndTheRestCounted) {
    const auto port = e2e::freePort(true);
    auto kestrun = startKestrun("127.0.0.1", port, {"--max-conn", "1000"});
    ASSERT_TRUE(kestrun.waitForError("[Utility] Press Ctrl+C to stop.\n"));

    // Each of the 300 clients sends an unfinished message and then resets, so every connection
    // ends with a reset error on the receiver's side.
    constexpr std::size_t resets = 300;
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < resets; ++i) {
        Client client("127.0.0.1", port);
        ASSERT_TRUE(client.connected);
        ASSERT_TRUE(client.send("<13>cut short"));
        client.reset();
    }
    // Whole seconds, rounded down.
    const auto stormSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);

    // Every reset is one error line about its client, logged or counted; the count comes once its
    // second is over.
    const std::string resetLine = ") Error (104) has occured: Connection reset by peer";
    const std::string suppressed = "[Receiver] (Interface TCP/127.0.0.1:" + std::to_string(port) + ") ";
    // Each reset must show up either as its own client line or inside a suppressed count on the
    // interface line, and the lambda adds both.
    const auto accounted = [&] {
        const auto& error = kestrun.error();
        return sumAndCount(error, suppressed, " similar log line(s) suppressed in the last second.").first +
               sumAndCount(error, "[Receiver] (Client TCP/", resetLine).second;
    };
    // Polls for up to about 10 s, because a suppressed count is logged only after its second is
    // over.
    for (int i = 0; i < 1000 && accounted() < resets; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto& error = kestrun.error();
    EXPECT_EQ(accounted(), resets) << error;
    const auto logged = sumAndCount(error, "[Receiver] (Client TCP/", resetLine).second;
    // At most 20 in each second that the storm touched.
    EXPECT_LE(logged, 20 * static_cast<std::size_t>(stormSeconds.count() + 2)) << error;
    // Three hundred resets must exceed the per-second limit at least once, so at least one
    // suppressed count is expected.
    EXPECT_GE(sumAndCount(error, suppressed, " similar log line(s) suppressed in the last second.").second, 1u);

    kestrun.signal(SIGINT);
    EXPECT_EQ(kestrun.waitForExit(), 0);
}

} // namespace
