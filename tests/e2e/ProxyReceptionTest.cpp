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
    EXPECT_EQ(occurrences(kestrun.output(), "From "), 1u) << kestrun.output();
    EXPECT_NE(error.find("[Utility] (" + label +
                         ") Load balancers: 1 connection(s) refused, not from a trusted balancer; 1 ended without a "
                         "valid PROXY protocol header.\n"),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("[Utility] (" + label + ") Busiest peers: 198.51.100.7 (1 message(s), 9 octet(s)"),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("(Client TCP/198.51.100.7:40112 via 127.0.0.2:"), std::string::npos) << error;
}

} // namespace
