/*
 * Starts kestrun as a child process with PROXY-protocol reception turned on, connects to it from
 * chosen loopback source addresses through StreamClient, and checks both what it prints on
 * standard output and the summary it writes to standard error once SIGINT stops it. Each test
 * waits for the ready line before any client connects. Each test also reads the report only after
 * waitForExit has returned, so that the whole of standard error is there to search.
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

// kestrun behind a balancer at 127.0.0.2 only: a stranger is refused, a header that is none ends its
// connection, and a client named in a header is printed, limited and reported as itself.
TEST(ProxyReception, TheNamedClientIsPrintedAndTheRefusalsAreReported) {
    const auto port = e2e::freePort(true);
    ChildProcess kestrun(KESTRUN_BINARY, {"--proto", "tcp", "--intf", "127.0.0.1", "--port", std::to_string(port),
                                          "--accept-proxy", "--trusted-proxy", "127.0.0.2", "--log-lvl", "1"});
    ASSERT_TRUE(kestrun.waitForError("[Utility] Press Ctrl+C to stop.\n")) << kestrun.error();
    const std::string label = "TCP/127.0.0.1:" + std::to_string(port);

    StreamClient stranger("127.0.0.1", port, StreamClient::Security::Plain, "127.0.0.1");
    ASSERT_TRUE(stranger.connected);
    EXPECT_TRUE(stranger.closedByReceiver(5));
    // This one comes from the trusted address, but sends a syslog frame where the header should
    // be. It is counted as "ended without a valid PROXY protocol header", not as refused.
    StreamClient noHeader("127.0.0.1", port, StreamClient::Security::Plain, "127.0.0.2");
    ASSERT_TRUE(noHeader.connected);
    ASSERT_TRUE(noHeader.send("<13>no header\n"));
    EXPECT_TRUE(noHeader.closedByReceiver(5));
    {
        StreamClient balancer("127.0.0.1", port, StreamClient::Security::Plain, "127.0.0.2");
        ASSERT_TRUE(balancer.connected);
        ASSERT_TRUE(balancer.send("PROXY TCP4 198.51.100.7 192.0.2.1 40112 514\r\n<13>hello\n"));
        ASSERT_TRUE(kestrun.waitForOutput("From TCP/198.51.100.7:40112 (9 octets)\n<13>hello\n")) << kestrun.output();
    }

    kestrun.signal(SIGINT);
    ASSERT_EQ(kestrun.waitForExit(), 0);
    const auto& error = kestrun.error();
    // Only the balancer's message may reach the output; the two refused connections print nothing.
    EXPECT_EQ(occurrences(kestrun.output(), "From "), 1u) << kestrun.output();
    EXPECT_NE(error.find("[Utility] (" + label +
                         ") Load balancers: 1 connection(s) refused, not from a trusted balancer; 1 ended without a "
                         "valid PROXY protocol header.\n"),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("[Utility] (" + label + ") Busiest peers: 198.51.100.7 (1 message(s), 9 octet(s)"),
              std::string::npos)
        << error;
    // The client line keeps the balancer's own address after "via". Its port is not known in
    // advance, so it is not matched.
    EXPECT_NE(error.find("(Client TCP/198.51.100.7:40112 via 127.0.0.2:"), std::string::npos) << error;
}

// A dual-stack balancer names IPv4 clients by their mapped IPv6 addresses, in either header version:
// the IPv4 rules refuse them and limit them, and they are printed and reported as IPv4. An IPv4
// address stays IPv4 however small.
TEST(ProxyReception, AMappedAddressIsTheIPv4ClientItMaps) {
    const auto port = e2e::freePort(true);
    ChildProcess kestrun(KESTRUN_BINARY,
                         {"--proto", "tcp", "--intf", "127.0.0.1", "--port", std::to_string(port), "--accept-proxy",
                          "--deny", "192.0.2.0/24", "--allow", "10.7.7.7=3", "--allow", "any", "--log-lvl", "1"});
    ASSERT_TRUE(kestrun.waitForError("[Utility] Press Ctrl+C to stop.\n")) << kestrun.error();
    const std::string label = "TCP/127.0.0.1:" + std::to_string(port);
    // Ten 6-octet messages, "<13>m0" to "<13>m9", follow each header.
    std::string tenMessages;
    for (int i = 0; i < 10; ++i)
        tenMessages += "<13>m" + std::to_string(i) + "\n";
    // Version 2, PROXY, AF_INET6 over STREAM: [::ffff:a.b.c.d]:port to [::ffff:127.0.0.1]:514.
    const auto mappedV2 = [](const std::string& ipv4Octets, char port) {
        // Ten zero bytes and two 0xFF bytes form the ::ffff: prefix that maps an IPv4 address into
        // IPv6. The prefix is put before ipv4Octets and again before the second address.
        const std::string mapped = std::string(10, '\0') + "\xFF\xFF";
        return std::string("\r\n\r\n\0\r\nQUIT\n\x21\x21\x00\x24", 16) + mapped + ipv4Octets + mapped + "\x7F" +
               std::string(2, '\0') + "\x01" + '\0' + port + "\x02\x02";
    };
    const std::string headers[] = {
        "PROXY TCP6 ::ffff:192.0.2.9 ::1 1 514\r\n", mappedV2(std::string("\xC0\x00\x02\x09", 4), 2),
        "PROXY TCP6 ::ffff:10.7.7.7 ::1 3 514\r\n",  mappedV2("\x0A\x07\x07\x07", 4),
        "PROXY TCP4 0.0.0.1 0.0.0.0 5 514\r\n",
    };
    for (const auto& header : headers) {
        StreamClient balancer("127.0.0.1", port);
        ASSERT_TRUE(balancer.connected);
        ASSERT_TRUE(balancer.send(header + tenMessages));
    }
    ASSERT_TRUE(kestrun.waitForOutput("From TCP/0.0.0.1:5 (6 octets)\n<13>m9\n")) << kestrun.output();
    ASSERT_TRUE(kestrun.waitForOutput("From TCP/10.7.7.7:4 (6 octets)\n<13>m2\n")) << kestrun.output();

    kestrun.signal(SIGINT);
    ASSERT_EQ(kestrun.waitForExit(), 0);
    const auto& output = kestrun.output();
    const auto& error = kestrun.error();
    EXPECT_EQ(occurrences(output, "From TCP/192.0.2.9:"), 0u) << output;
    EXPECT_EQ(occurrences(output, "From TCP/10.7.7.7:3 "), 3u) << output;
    EXPECT_EQ(occurrences(output, "From TCP/10.7.7.7:4 "), 3u) << output;
    EXPECT_EQ(occurrences(output, "From TCP/0.0.0.1:5 "), 10u) << output;
    // No bracketed IPv6 form is printed: every mapped address comes out as IPv4.
    EXPECT_EQ(occurrences(output, "From TCP/["), 0u) << output;
    EXPECT_NE(error.find("[Utility] Report for " + label + ": "), std::string::npos) << error;
    EXPECT_NE(error.find("refused: 2 by the access rules, 14 by the per-peer limit.\n"), std::string::npos) << error;
    EXPECT_NE(error.find("[Utility] (" + label + ") Refused by the access rules: 192.0.2.9 (2 time(s)).\n"),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("[Utility] (" + label + ") Busiest peers: 0.0.0.1 (10 message(s), 60 octet(s)"),
              std::string::npos)
        << error;
    EXPECT_NE(error.find(", 10.7.7.7 (6 message(s), 36 octet(s)"), std::string::npos) << error;
}

} // namespace
