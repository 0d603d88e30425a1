#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/ChildProcess.hpp"
#include "e2e/StreamClient.hpp"
#include "interop/ScratchDirectory.hpp"
#include "support/TestCertificates.hpp"
#include "support/WaitUntil.hpp"
#include "tls/TlsTesting.hpp"

// A fleet of two kestrun behind haproxy in TCP mode, as the README describes running many: haproxy
// balances the syslog clients by their source address over both, naming each client in a PROXY
// protocol header (version 2 to one kestrun, version 1 to the other), checks both with health checks
// that carry a header of their own, and passes TLS through to one of them. Every client is a loopback
// address of its own (127.0.0.2 and up), and every connection kestrun sees comes from haproxy on
// 127.0.0.1: what kestrun prints, refuses and checks must still be each client's own.

namespace {

using namespace std::chrono_literals;
using e2e::ChildProcess;
using testing_support::TestCertificates;
namespace fs = std::filesystem;

// Generous, for the sanitizer builds; every wait ends as soon as its event is seen.
constexpr auto startTimeout = std::chrono::milliseconds(30s);
constexpr auto deliveryTimeout = std::chrono::milliseconds(30s);

constexpr const char* haproxyProgram = "/usr/sbin/haproxy";
constexpr const char* ready = "[Utility] Press Ctrl+C to stop.\n";

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

struct Ports {
    unsigned short fleet = e2e::freePort(true);    // haproxy: syslog over TCP, balanced over both
    unsigned short tls = e2e::freePort(true);      // haproxy: TLS passed through to the first
    unsigned short first = e2e::freePort(true);    // kestrun behind send-proxy-v2: TCP
    unsigned short firstTls = e2e::freePort(true); // and TLS
    unsigned short second = e2e::freePort(true);   // kestrun behind send-proxy: TCP
};

// haproxy in TCP mode. The health checks come every 100 ms and send a header of their own
// (check-send-proxy), which kestrun must take for the balancer speaking for itself.
std::string haproxyConfiguration(const Ports& ports) {
    const auto local = [](unsigned short port) { return "127.0.0.1:" + std::to_string(port); };
    return "global\n"
           "    maxconn 200\n"
           "defaults\n"
           "    mode tcp\n"
           "    timeout connect 5s\n"
           "    timeout client 60s\n"
           "    timeout server 60s\n"
           "frontend fleet\n"
           "    bind " +
           local(ports.fleet) +
           "\n"
           "    default_backend kestruns\n"
           "backend kestruns\n"
           "    balance source\n"
           "    server first " +
           local(ports.first) +
           " send-proxy-v2 check check-send-proxy inter 100ms\n"
           "    server second " +
           local(ports.second) +
           " send-proxy check check-send-proxy inter 100ms\n"
           "frontend tls\n"
           "    bind " +
           local(ports.tls) +
           "\n"
           "    default_backend kestrun_tls\n"
           "backend kestrun_tls\n"
           "    server first " +
           local(ports.firstTls) + " send-proxy-v2\n";
}

// What a client sends: one message per line, each naming its sender and its number.
std::string messageOf(const std::string& client, int number) {
    return "<13>Dec 17 12:00:00 fleet-host app: client " + client + " #" + std::to_string(number);
}

// Who printed which message, and with which peer address: "client 127.0.0.4 #1" -> "127.0.0.4", read
// from the block's From line or from the JSON line's peer field.
std::map<std::string, std::string> printedPeers(const std::string& output) {
    static const std::regex fromLine(R"(^From TCP/([0-9.]+):[0-9]+ \()");
    static const std::regex jsonPeer(R"re("peer":"([0-9.]+)")re");
    static const std::regex message(R"(client 127\.0\.0\.[0-9]+ #[0-9]+)");
    std::map<std::string, std::string> peers;
    std::istringstream lines(output);
    std::string peer;
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, fromLine)) {
            peer = match[1];
            continue;
        }
        if (std::regex_search(line, match, jsonPeer)) peer = match[1];
        if (std::regex_search(line, match, message)) peers[match[0]] = peer;
    }
    return peers;
}

class HaproxyFleet : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(haproxyProgram))
            << haproxyProgram << " is missing: scripts/setup.sh installs haproxy for builds with the tests";
        writeFile(hosts, "127.0.0.2 " + std::string(TestCertificates::clientDnsName) + "\n");
        // Both refuse the client at 127.0.0.3, which only the header can tell from the others.
        // Debug level, for the lines of the clients' connections and of the health checks.
        const std::vector<std::string> rules{"--deny", "127.0.0.3", "--allow", "any", "--log-lvl", "1"};
        std::vector<std::string> first{"--listen",  "tcp://127.0.0.1:" + std::to_string(ports.first) + "?proxy",
                                       "--listen",  "tls://127.0.0.1:" + std::to_string(ports.firstTls) + "?proxy",
                                       "--cert",    certs.serverCert.string(),
                                       "--key",     certs.serverKey.string(),
                                       "--cl-auth", "require",
                                       "--ca-file", certs.caCert.string(),
                                       "--hosts",   hosts.string()};
        std::vector<std::string> second{"--listen", "tcp://127.0.0.1:" + std::to_string(ports.second) + "?proxy",
                                        "--json"};
        first.insert(first.end(), rules.begin(), rules.end());
        second.insert(second.end(), rules.begin(), rules.end());
        kestruns.push_back(std::make_unique<ChildProcess>(KESTRUN_BINARY, first));
        kestruns.push_back(std::make_unique<ChildProcess>(KESTRUN_BINARY, second));
        for (auto& kestrun : kestruns)
            ASSERT_TRUE(kestrun->waitForError(ready, startTimeout)) << kestrun->error();

        const auto configuration = scratch.path / "haproxy.cfg";
        writeFile(configuration, haproxyConfiguration(ports));
        haproxy = std::make_unique<ChildProcess>(haproxyProgram,
                                                 std::vector<std::string>{"-f", configuration.string(), "-db"});
        ASSERT_TRUE(testing_support::waitUntil(
            [&] {
                return e2e::StreamClient("127.0.0.1", ports.fleet).connected || haproxy->waitForExit(0ms).has_value();
            },
            startTimeout));
        ASSERT_FALSE(haproxy->waitForExit(0ms).has_value()) << haproxy->error();
    }

    void TearDown() override {
        if (haproxy) haproxy->signal(SIGTERM);
        for (auto& kestrun : kestruns) {
            kestrun->signal(SIGINT);
            EXPECT_EQ(kestrun->waitForExit(startTimeout), 0) << kestrun->error();
        }
    }

    std::string allErrors() {
        std::string text;
        for (auto& kestrun : kestruns)
            text += kestrun->error();
        return text + "\nhaproxy:\n" + (haproxy ? haproxy->error() : std::string());
    }

    interop::ScratchDirectory scratch{"haproxy-fleet"};
    TestCertificates certs{"haproxy-fleet"};
    fs::path hosts = scratch.path / "hosts.txt";
    Ports ports;
    std::vector<std::unique_ptr<ChildProcess>> kestruns; // the first behind send-proxy-v2, the second send-proxy
    std::unique_ptr<ChildProcess> haproxy;
};

TEST_F(HaproxyFleet, EveryClientIsSeenAsItselfThroughTheBalancer) {
    // Eight clients, so that balancing by source sends some to each kestrun.
    std::vector<std::string> clients;
    for (int host = 2; host <= 9; ++host)
        clients.push_back("127.0.0." + std::to_string(host));
    constexpr int perClient = 3;
    for (const auto& client : clients) {
        e2e::StreamClient sender("127.0.0.1", ports.fleet, e2e::StreamClient::Security::Plain, client);
        ASSERT_TRUE(sender.connected) << client;
        std::string lines;
        for (int i = 0; i < perClient; ++i)
            lines += messageOf(client, i) + "\n";
        ASSERT_TRUE(sender.send(lines)) << client;
    }

    const std::size_t expected = (clients.size() - 1) * perClient; // all but 127.0.0.3's
    const auto printed = [&] {
        std::map<std::string, std::string> all;
        for (auto& kestrun : kestruns)
            all.merge(printedPeers(kestrun->output()));
        return all;
    };
    EXPECT_TRUE(testing_support::waitUntil([&] { return printed().size() >= expected; }, deliveryTimeout))
        << allErrors();
    // Health checks have come to each, from haproxy itself, and were taken for what they are: neither
    // a client nor a line above debug level.
    const auto checks = [&](ChildProcess& kestrun) {
        return e2e::occurrences(kestrun.error(), "has ended its own connection after its header: a health check.");
    };
    EXPECT_TRUE(testing_support::waitUntil([&] { return checks(*kestruns[0]) >= 2 && checks(*kestruns[1]) >= 2; },
                                           deliveryTimeout))
        << allErrors();
    const auto peers = printed();
    EXPECT_EQ(peers.size(), expected);
    for (const auto& client : clients) {
        for (int i = 0; i < perClient; ++i) {
            const auto key = "client " + client + " #" + std::to_string(i);
            if (client == "127.0.0.3")
                EXPECT_EQ(peers.count(key), 0u) << key;
            else
                EXPECT_EQ(peers.count(key) ? peers.at(key) : "not printed", client) << key;
        }
    }
    // Each kestrun served some of the clients: both header versions were read.
    for (auto& kestrun : kestruns)
        EXPECT_FALSE(printedPeers(kestrun->output()).empty()) << kestrun->output();
    EXPECT_NE(allErrors().find("A client request from 127.0.0.3:"), std::string::npos) << allErrors();
    EXPECT_NE(allErrors().find("has been discarded. Rejected by the interface ACL."), std::string::npos);
    // The clients' lines name them and the balancer they came through.
    EXPECT_TRUE(
        std::regex_search(allErrors(), std::regex(R"(\(Client TCP/127\.0\.0\.2:[0-9]+ via 127\.0\.0\.1:[0-9]+\))")))
        << allErrors();
    // The one warning is the refusal of 127.0.0.3; no error at all.
    std::istringstream lines(allErrors());
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("W ", 0) == 0) {
            EXPECT_NE(line.find("Rejected by the interface ACL."), std::string::npos) << line;
        }
        EXPECT_NE(line.rfind("E ", 0), 0u) << line;
    }
}

TEST_F(HaproxyFleet, TlsPassedThroughIsCheckedAgainstTheClientsOwnHostName) {
    struct Case {
        std::string client;
        tls_testing::Handshake verdict;
    };
    // The hosts file names the certificate's host for 127.0.0.2 only.
    const Case cases[] = {{"127.0.0.2", tls_testing::Handshake::Connected},
                          {"127.0.0.4", tls_testing::Handshake::Failed}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client);
        tls_testing::TlsClient::Options options;
        options.certificate = certs.clientDnsCert;
        options.localAddress = c.client;
        tls_testing::TlsClient client(
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), ports.tls), options);
        const auto handshake = client.handshake();
        if (c.verdict == tls_testing::Handshake::Connected) {
            ASSERT_FALSE(handshake) << handshake.message() << allErrors();
            ASSERT_FALSE(client.send(messageOf(c.client, 0) + "\n"));
            EXPECT_TRUE(kestruns[0]->waitForOutput("From TLS/" + c.client + ":", deliveryTimeout)) << allErrors();
            EXPECT_TRUE(kestruns[0]->waitForOutput(messageOf(c.client, 0) + "\n", deliveryTimeout));
        } else {
            EXPECT_TRUE(kestruns[0]->waitForError("Client certificate refused", deliveryTimeout)) << allErrors();
            EXPECT_NE(kestruns[0]->error().find("Expected name: " + c.client + " (no entry for this address"),
                      std::string::npos)
                << allErrors();
        }
    }
    EXPECT_EQ(e2e::occurrences(kestruns[0]->output(), "From TLS/"), 1u) << kestruns[0]->output();
}

} // namespace
