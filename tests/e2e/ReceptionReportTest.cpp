/*
 * Checks the reception report that kestrun writes to standard error on SIGUSR1 and again at stop.
 * The report holds exact message and octet counts, connection counters, the busiest peers and the
 * addresses refused by the access rules, each in a set order. Clients use distinct loopback source
 * addresses so that each is a separate peer in the report. --no-from leaves only the message text
 * on standard output. Each test waits for what it sent to be printed before signalling, so the
 * counts are final when read.
 */
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "ChildProcess.hpp"
#include "StreamClient.hpp"

namespace {

using e2e::ChildProcess;
using e2e::occurrences;
using e2e::StreamClient;

// A known load: three peers, one connection refused at the client limit, one message too long.
TEST(ReceptionReport, CountsAtStopAreExactAndSigusr1ReportsWithoutStopping) {
    const auto port = e2e::freePort(true);
    ChildProcess kestrun(KESTRUN_BINARY, {"--proto", "tcp", "--intf", "127.0.0.1", "--port", std::to_string(port),
                                          "--max-conn", "1", "--max-len", "100", "--no-from", "--log-lvl", "1"});
    ASSERT_TRUE(kestrun.waitForError("[Utility] Press Ctrl+C to stop.\n")) << kestrun.error();
    const std::string label = "TCP/127.0.0.1:" + std::to_string(port);
    // Each connection logs this text when it ends. It shows when the single client slot is free
    // again, and lets the ended connections be counted.
    const std::string ended = ") Connection has ended: ";

    {
        StreamClient first("127.0.0.1", port, StreamClient::Security::Plain, "127.0.0.1");
        ASSERT_TRUE(first.connected);
        // Three 6-octet messages, 18 octets in all from 127.0.0.1.
        ASSERT_TRUE(first.send("<13>a1\n<13>a2\n<13>a3\n"));
        ASSERT_TRUE(kestrun.waitForOutput("<13>a3\n")) << kestrun.output();
    }
    // Its place is free once kestrun has seen it go.
    ASSERT_TRUE(kestrun.waitForError(ended)) << kestrun.error();

    {
        StreamClient second("127.0.0.1", port, StreamClient::Security::Plain, "127.0.0.2");
        ASSERT_TRUE(second.connected);
        ASSERT_TRUE(second.send("<13>b1\n<13>b2\n"));
        ASSERT_TRUE(kestrun.waitForOutput("<13>b2\n")) << kestrun.output();
        StreamClient refused("127.0.0.1", port, StreamClient::Security::Plain, "127.0.0.3");
        ASSERT_TRUE(kestrun.waitForError("has been rejected. Maximum number of concurrent clients has been reached."))
            << kestrun.error();
        // The first 100 octets of the long message are delivered and the rest of it is skipped, so that the
        // connection goes on: four messages of 118 octets in all from this peer, and one cut.
        ASSERT_TRUE(second.send("<13>" + std::string(150, 'x') + "\n<13>b3\n"));
        ASSERT_TRUE(kestrun.waitForOutput("<13>b3\n")) << kestrun.output();
    }
    // The 4 messages are b1, b2, the long one and b3. The 118 octets are 6 + 6 + 100 + 6: the
    // 154-octet message counts only as its first 100.
    ASSERT_TRUE(kestrun.waitForError(ended + "4 message(s) and 118 octet(s) accepted")) << kestrun.error();
    // Both connections have ended and been counted before the report is asked for.
    ASSERT_EQ(occurrences(kestrun.error(), ended), 2u) << kestrun.error();

    kestrun.signal(SIGUSR1);
    // Once the report is logged, a third client is accepted and printed, which shows that
    // reception went on.
    ASSERT_TRUE(kestrun.waitForError("[Utility] (" + label + ") Busiest peers: ")) << kestrun.error();
    StreamClient third("127.0.0.1", port, StreamClient::Security::Plain, "127.0.0.3");
    ASSERT_TRUE(third.connected);
    ASSERT_TRUE(third.send("<13>c1\n"));
    ASSERT_TRUE(kestrun.waitForOutput("<13>c1\n")) << "reception goes on after the report";

    kestrun.signal(SIGINT);
    ASSERT_EQ(kestrun.waitForExit(), 0);
    const auto& error = kestrun.error();
    // Two reports: one for SIGUSR1 and the final one at stop.
    EXPECT_EQ(occurrences(error, "[Utility] Report for " + label + ": running "), 2u) << error;
    const auto final = error.rfind("[Utility] Report for " + label + ": running ");
    ASSERT_NE(final, std::string::npos);
    const auto report = error.substr(final);
    // 8 messages are 3 + 4 + 1 and 142 octets are 18 + 118 + 6, including the third client's
    // message.
    EXPECT_NE(report.find(" s; 8 message(s) and 142 octet(s) accepted, "), std::string::npos) << report;
    EXPECT_NE(report.find(" message(s)/s; refused: 0 by the access rules, 0 by the per-peer limit.\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("[Utility] (" + label +
                          ") Connections: 3 accepted, 1 refused at the client limit, 0 evicted, 0 ended by the idle "
                          "timeout; 1 message(s) cut to the maximum message size.\n"),
              std::string::npos)
        << report;
    const auto busiest = report.find("[Utility] (" + label + ") Busiest peers: ");
    ASSERT_NE(busiest, std::string::npos) << report;
    const auto peers = report.substr(busiest);
    const auto second_ = peers.find("127.0.0.2 (4 message(s), 118 octet(s), peak ");
    const auto first_ = peers.find("127.0.0.1 (3 message(s), 18 octet(s), peak ");
    const auto third_ = peers.find("127.0.0.3 (1 message(s), 6 octet(s), peak ");
    ASSERT_NE(second_, std::string::npos) << peers;
    ASSERT_NE(first_, std::string::npos) << peers;
    ASSERT_NE(third_, std::string::npos) << peers;
    EXPECT_LT(second_, first_);
    EXPECT_LT(first_, third_);
    EXPECT_EQ(occurrences(error, "Refused by the access rules:"), 0u) << "no rules, no line of refused addresses";
}

// The rules refuse before a peer record is made: the report lists the refused addresses apart, busiest first.
TEST(ReceptionReport, ListsTheAddressesThatTheAccessRulesRefused) {
    const auto port = e2e::freePort();
    ChildProcess kestrun(KESTRUN_BINARY, {"--proto", "udp", "--intf", "127.0.0.1", "--port", std::to_string(port),
                                          "--deny", "127.0.0.2", "--deny", "127.0.0.3", "--allow", "any", "--no-from"});
    ASSERT_TRUE(kestrun.waitForError("[Utility] Press Ctrl+C to stop.\n")) << kestrun.error();
    const std::string label = "UDP/127.0.0.1:" + std::to_string(port);
    const struct {
        const char* source;
        int datagrams;
    } senders[] = {{"127.0.0.3", 1}, {"127.0.0.2", 3}, {"127.0.0.1", 1}};
    for (const auto& sender : senders)
        for (int i = 0; i < sender.datagrams; ++i)
            ASSERT_TRUE(e2e::sendDatagram(sender.source, port, "<13>x"));
    ASSERT_TRUE(kestrun.waitForOutput("<13>x\n")) << kestrun.output();
    kestrun.signal(SIGUSR1);
    ASSERT_TRUE(kestrun.waitForError("[Utility] (" + label + ") Refused by the access rules: ")) << kestrun.error();
    kestrun.signal(SIGINT);
    ASSERT_EQ(kestrun.waitForExit(), 0);
    EXPECT_EQ(occurrences(kestrun.error(), "[Utility] (" + label +
                                               ") Refused by the access rules: 127.0.0.2 (3 time(s)), 127.0.0.3 (1 "
                                               "time(s)).\n"),
              2u)
        << kestrun.error();
}

} // namespace
