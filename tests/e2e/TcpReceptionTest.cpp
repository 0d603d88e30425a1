#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.hpp"

namespace {

using e2e::ChildProcess;

// A connected TCP client socket, closed with the object.
class Client {
public:
    Client(const std::string& address, unsigned short port) {
        sockaddr_storage target;
        const socklen_t length = e2e::socketAddress(address, port, target);
        fd = ::socket(target.ss_family, SOCK_STREAM, 0);
        connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&target), length) == 0;
    }
    ~Client() { close(); }
    void send(const std::string& data) const {
        EXPECT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    bool connected = false;

private:
    int fd = -1;
};

ChildProcess startKestrun(const std::string& address, unsigned short port, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{"--proto", "tcp", "--intf", address, "--port", std::to_string(port)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return ChildProcess(KESTRUN_BINARY, arguments);
}

TEST(TcpReception, LoggerWithBothFramingsIsPrinted) {
    const auto port = e2e::freePort(true);
    auto kestrun = startKestrun("127.0.0.1", port);
    ASSERT_TRUE(kestrun.waitForError("[Utility] Press Ctrl+C to stop.\n"));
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
    client.send("<13>lf framed\n11 <13>abcdefg<13>nul framed");
    client.send(std::string(1, '\0') + "16 <13>split\nac");
    client.send("ross\n<13>tail\r\n");
    EXPECT_TRUE(kestrun.waitForOutput("<13>tail\n")) << kestrun.output();
    EXPECT_EQ(kestrun.output().find("<13>lf framed\n"), kestrun.output().find("\n") + 1) << kestrun.output();
    for (const char* message : {"<13>abcdefg\n", "<13>nul framed\n", "<13>split\nacross\n"})
        EXPECT_NE(kestrun.output().find(message), std::string::npos) << message;
    EXPECT_NE(kestrun.output().find("From TCP/[::1]:"), std::string::npos);

    kestrun.signal(SIGINT);
    EXPECT_EQ(kestrun.waitForExit(), 0);
    EXPECT_NE(kestrun.error().find("Disconnecting..."), std::string::npos) << kestrun.error();
    EXPECT_NE(kestrun.error().find("[Receiver] 1 TCP interface(s) have been removed."), std::string::npos);
}

TEST(TcpReception, RunningOutOfDescriptorsDoesNotStopAccepting) {
    const auto port = e2e::freePort(true);
    // The open-files limit of the receiver is lowered below its client limit.
    ChildProcess kestrun("/usr/bin/prlimit", {"--nofile=40:40", KESTRUN_BINARY, "--proto", "tcp", "--intf", "127.0.0.1",
                                              "--port", std::to_string(port), "--max-conn", "500"});
    ASSERT_TRUE(kestrun.waitForError("[Utility] Press Ctrl+C to stop.\n"));
    {
        std::vector<std::unique_ptr<Client>> crowd;
        for (int i = 0; i < 60; ++i)
            crowd.push_back(std::make_unique<Client>("127.0.0.1", port));
        EXPECT_TRUE(kestrun.waitForError("Too many open files")) << kestrun.error();
    }
    // The crowd has gone; a newcomer is accepted once the retries find descriptors again.
    Client late("127.0.0.1", port);
    ASSERT_TRUE(late.connected);
    late.send("<13>after the crowd\n");
    EXPECT_TRUE(kestrun.waitForOutput("<13>after the crowd\n", std::chrono::seconds(15))) << kestrun.error();
    kestrun.signal(SIGINT);
    EXPECT_EQ(kestrun.waitForExit(), 0);
}

} // namespace
