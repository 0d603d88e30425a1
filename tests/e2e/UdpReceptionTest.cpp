/*
 * Runs the built program as a child process on a free loopback port, sends it UDP datagrams and
 * checks what it writes to standard output and standard error. Each test waits for the ready line
 * on standard error before sending anything. It then stops the program with a signal and checks
 * the exit status. The last test binds the port first, so the program cannot create its interface
 * and has to end on its own.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "ChildProcess.hpp"

namespace {

using e2e::ChildProcess;

// Sends one datagram from a fresh socket of the address's family.
void sendDatagram(const std::string& address, unsigned short port, const std::string& payload) {
    sockaddr_storage target;
    // The family of the filled address picks the socket family, so one helper serves both IPv4 and
    // IPv6 targets.
    const socklen_t length = e2e::socketAddress(address, port, target);
    const int fd = ::socket(target.ss_family, SOCK_DGRAM, 0);
    // A failed ASSERT here returns only from this helper, and the calling test goes on.
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&target), length),
              static_cast<ssize_t>(payload.size()));
    ::close(fd);
}

TEST(UdpReception, RawDatagramsOverIPv4AndIPv6ArePrintedAsBlocks) {
    for (const std::string address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        const auto port = e2e::freePort();
        ChildProcess kestrun(KESTRUN_BINARY, {"--intf", address, "--port", std::to_string(port), "--term", "|"});
        // The ready line is awaited so that the port is bound before the first datagram is sent.
        ASSERT_TRUE(kestrun.waitForError("[Utility] Press Ctrl+C to stop.\n"));
        sendDatagram(address, port, "<13>first\r\n");
        // With --term "|", the trailing CR LF of the datagram is not printed and the terminator
        // ends the block in its place.
        ASSERT_TRUE(kestrun.waitForOutput("<13>first|\n"));
        sendDatagram(address, port, "<13>second");
        ASSERT_TRUE(kestrun.waitForOutput("<13>second|\n"));

        const auto from = address == "::1" ? std::string("From UDP/[::1]:") : std::string("From UDP/127.0.0.1:");
        const auto& output = kestrun.output();
        const auto first = output.find(from);
        ASSERT_NE(first, std::string::npos) << output;
        // The octet count is the size of the raw datagram with its line end: "<13>first\r\n" is 4
        // + 5 + 2 = 11 octets and "<13>second" is 4 + 6 = 10. Both searches start at the From
        // line.
        EXPECT_NE(output.find(" (11 octets)\n<13>first|\n", first), std::string::npos) << output;
        EXPECT_NE(output.find(" (10 octets)\n<13>second|\n", first), std::string::npos) << output;

        kestrun.signal(SIGINT);
        EXPECT_EQ(kestrun.waitForExit(), 0);
        const auto& error = kestrun.error();
        EXPECT_NE(error.find("[Utility] Stop signal (Ctrl+C) has been detected. Stoppping...\n"), std::string::npos);
        EXPECT_NE(error.find("[Receiver] 1 UDP interface(s) have been removed.\n"), std::string::npos) << error;
    }
}

TEST(UdpReception, MessagesFromLoggerArePrintedWithTimestamp) {
    const auto port = e2e::freePort();
    ChildProcess kestrun(KESTRUN_BINARY, {"--intf", "127.0.0.1", "--port", std::to_string(port), "--tmst"});
    ASSERT_TRUE(kestrun.waitForError("[Utility] Press Ctrl+C to stop.\n"));
    ChildProcess logger("/usr/bin/logger",
                        {"--udp", "--server", "127.0.0.1", "--port", std::to_string(port), "hello from logger"});
    EXPECT_EQ(logger.waitForExit(), 0);
    ASSERT_TRUE(kestrun.waitForOutput("hello from logger\n"));
    const auto& output = kestrun.output();
    // The From line must come after a newline, so something is printed before it: the timestamp
    // line.
    EXPECT_NE(output.find("\nFrom UDP/127.0.0.1:"), std::string::npos) << "timestamp line first: " << output;
    // The output must open with the timestamp, whose fifth character is a dash.
    EXPECT_EQ(output[4], '-') << output;
    kestrun.signal(SIGTERM);
    EXPECT_EQ(kestrun.waitForExit(), 0);
}

// With its only interface not created, there is nothing to receive: the program ends at once.
TEST(UdpReception, PortAlreadyInUseIsLoggedAndTheProgramEndsWithTwo) {
    // Binding to port 0 lets the system pick a free loopback port, which getsockname reads back.
    // The socket stays open until the end, so the program's bind on that port fails.
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const auto port = std::to_string(ntohs(address.sin_port));

    ChildProcess kestrun(KESTRUN_BINARY, {"--intf", "127.0.0.1", "--port", port});
    EXPECT_TRUE(kestrun.waitForError("E ")) << kestrun.error();
    EXPECT_TRUE(kestrun.waitForError("[Receiver] Failed to create interface UDP/127.0.0.1:" + port +
                                     ". Error 98: Address already in use\n"))
        << kestrun.error();
    // With no interface created, the program never prints its ready line and exits by itself with
    // status 2, without being sent a signal.
    EXPECT_EQ(kestrun.waitForExit(), 2);
    EXPECT_NE(kestrun.error().find("[Utility] No interface could be created: there is nothing to receive.\n"),
              std::string::npos)
        << kestrun.error();
    EXPECT_EQ(kestrun.error().find("Press Ctrl+C"), std::string::npos) << kestrun.error();
    ::close(holder);
}

} // namespace
