/*
 * Starts kestrun with display filter options and checks two things. Filter values it cannot use
 * end the program at start with status 2 and a single reason line. Messages the filters hide are
 * still received and counted, and the report names how many were hidden. Test datagrams come from
 * chosen loopback addresses, so kestrun sees them as different peers.
 */
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.hpp"

namespace {

using e2e::ChildProcess;
using e2e::occurrences;

// Sends one datagram to 127.0.0.1:port from a socket bound to `source` (a loopback address).
void sendDatagramFrom(const std::string& source, unsigned short port, const std::string& payload) {
    // An IPv4 UDP socket; the ASSERT returns from this void helper at once if it could not be
    // made.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_storage local, target;
    // Port 0 leaves the source port to the system: only the address matters, since it decides
    // which peer kestrun sees.
    const auto localLength = e2e::socketAddress(source, 0, local);
    const auto targetLength = e2e::socketAddress("127.0.0.1", port, target);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), localLength), 0);
    EXPECT_EQ(::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&target), targetLength),
              static_cast<ssize_t>(payload.size()));
    ::close(fd);
}

TEST(DisplayFilter, WrongFilterValuesAreErrorsAtStartWithStatusTwo) {
    struct Case {
        std::vector<std::string> arguments;
        std::string output;
    };
    const Case cases[] = {
        {{"--match", "disk (full"},
         "the argument ('disk (full') for option '--match' is invalid: missing ): disk (full\n"},
        {{"--severity", "loud"},
         "the argument ('loud') for option '--severity' is invalid: a severity is emerg, alert, crit, err, warning, "
         "notice, info, debug or 0 to 7\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        ChildProcess kestrun(KESTRUN_BINARY, c.arguments);
        // The reason is expected on standard output, with standard error left empty.
        EXPECT_EQ(kestrun.waitForExit(), 2);
        EXPECT_EQ(kestrun.output(), c.output);
        // Nothing of RE2's own on standard error: the reason is in the one error line.
        EXPECT_EQ(kestrun.error(), "");
    }
}

// One UDP socket handles its datagrams in the order sent: once the last is printed, every one before it
// has been shown or hidden.
TEST(DisplayFilter, HiddenMessagesAreReceivedAndCountedAndTheReportSaysHowManyWereHidden) {
    // Both runs send the same five datagrams; the unfiltered run shows all of them and gives the
    // counts to compare against.
    for (const bool filtered : {true, false}) {
        SCOPED_TRACE(filtered ? "filtered" : "no filter");
        const auto port = e2e::freePort();
        std::vector<std::string> arguments{"--intf", "127.0.0.1", "--port", std::to_string(port), "--no-from"};
        if (filtered) arguments.insert(arguments.end(), {"--severity", "warning", "--show-from", "127.0.0.1"});
        ChildProcess kestrun(KESTRUN_BINARY, arguments);
        // Sending before the ready line could reach a port nothing is reading yet, and the
        // datagram would be lost.
        ASSERT_TRUE(kestrun.waitForError("[Utility] Press Ctrl+C to stop.\n")) << kestrun.error();
        sendDatagramFrom("127.0.0.2", port, "<12>from another peer");
        sendDatagramFrom("127.0.0.1", port, "<13>a notice");
        sendDatagramFrom("127.0.0.1", port, "no priority");
        sendDatagramFrom("127.0.0.1", port, "<12>a warning");
        sendDatagramFrom("127.0.0.1", port, "<11>an error");
        ASSERT_TRUE(kestrun.waitForOutput("<11>an error\n")) << kestrun.output();

        kestrun.signal(SIGINT);
        ASSERT_EQ(kestrun.waitForExit(), 0);
        const std::string shown = "<12>a warning\n<11>an error\n";
        // With --no-from, each shown message is just its text and an LF, with no sender line.
        EXPECT_EQ(kestrun.output(), filtered ? shown : "<12>from another peer\n<13>a notice\nno priority\n" + shown);
        const auto& error = kestrun.error();
        const std::string label = "UDP/127.0.0.1:" + std::to_string(port);
        EXPECT_NE(error.find("[Utility] Report for " + label + ": running "), std::string::npos) << error;
        // 69 octets is 21 + 12 + 11 + 13 + 12 for the five payloads. This count is the same in
        // both runs because hidden messages are still accepted.
        EXPECT_NE(error.find(" s; 5 message(s) and 69 octet(s) accepted, "), std::string::npos) << error;
        // The peer that --show-from hides is counted as a peer like any other.
        EXPECT_NE(error.find("127.0.0.2 (1 message(s), 21 octet(s), peak "), std::string::npos) << error;
        EXPECT_EQ(occurrences(error, "[Utility] (" + label + ") 3 message(s) hidden by the display filters.\n"),
                  filtered ? 1u : 0u)
            << error;
        // Counting the bare phrase also catches a hidden-messages line under any other label.
        EXPECT_EQ(occurrences(error, "hidden by the display filters"), filtered ? 1u : 0u) << error;
    }
}

} // namespace
