/*
 * Runs kestrun end to end with its receiver options: several --listen interfaces in one process,
 * interfaces that fail to bind, deny and allow rules with --quiet-deny, --peer-limit,
 * --evict-oldest with --max-conn, two worker threads, and --version. Helpers hold ports taken with
 * sockets of their own and send UDP datagrams from a chosen loopback source. Other helpers pull
 * counts from the reception report that SIGUSR1 asks for, and split the printed output into From
 * blocks. Most tests start a child, wait for the ready line on standard error and drive clients
 * against it. They then stop the child with a signal and check its exit code and logs.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.hpp"
#include "StreamClient.hpp"
#include "support/TestCertificates.hpp"

namespace {

using e2e::ChildProcess;
using e2e::occurrences;
using Client = e2e::StreamClient;
using testing_support::TestCertificates;

// Tests wait for this line before any client connects. Its absence shows a run that gave up before
// receiving.
const std::string ready = "[Utility] Press Ctrl+C to stop.\n";

// A socket of our own on 127.0.0.1:port that keeps the receiver from binding it; listening for TCP.
class PortBlocker {
public:
    // bound is true only if the socket was created and bind succeeded, and, for TCP, listen
    // succeeded too. For UDP a bound socket alone keeps the port taken.
    PortBlocker(unsigned short port, bool tcp) {
        fd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        sockaddr_storage address;
        const auto length = e2e::socketAddress("127.0.0.1", port, address);
        bound =
            fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && (!tcp || ::listen(fd, 1) == 0);
    }
    ~PortBlocker() { ::close(fd); }
    // Copying is deleted because the destructor closes fd, and a copy would close it a second
    // time.
    PortBlocker(const PortBlocker&) = delete;
    PortBlocker& operator=(const PortBlocker&) = delete;

    bool bound = false;

private:
    int fd = -1;
};

// A port on 127.0.0.1 that neither a UDP nor a TCP socket was bound to a moment ago.
unsigned short portFreeForUdpAndTcp() {
    // Takes a port from freePort(true), as the TCP tests use, and binds a UDP socket to it on
    // trial. The temporary's destructor releases that socket at once. Up to 20 ports are tried
    // before 0 is returned.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const auto port = e2e::freePort(true);
        if (PortBlocker(port, false).bound) return port;
    }
    return 0;
}

// Sends one datagram to 127.0.0.1:port from a socket bound to `source` (another loopback address).
void sendDatagramFrom(const std::string& source, unsigned short port, const std::string& payload) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // ASSERT_GE returns from this void function on failure, and no datagram is sent.
    ASSERT_GE(fd, 0);
    sockaddr_storage local, target;
    // Port 0 lets the system pick the source port; the tests match only on the source address.
    const auto localLength = e2e::socketAddress(source, 0, local);
    const auto targetLength = e2e::socketAddress("127.0.0.1", port, target);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), localLength), 0);
    EXPECT_EQ(::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&target), targetLength),
              static_cast<ssize_t>(payload.size()));
    ::close(fd);
}

std::string listen(const std::string& scheme, const std::string& address, unsigned short port) {
    return scheme + "://" + address + ":" + std::to_string(port);
}

TEST(ReceiverOptions, OneRunReceivesOverUdpTcpAndTlsListeners) {
    TestCertificates certs("e2e-listeners");
    const auto port = portFreeForUdpAndTcp();
    const auto tlsPort = e2e::freePort(true);
    // The UDP and TCP listeners share one port number, which is why portFreeForUdpAndTcp chose it.
    // TLS listens on IPv6 loopback with the test certificate and key.
    ChildProcess kestrun(KESTRUN_BINARY, {"--listen", listen("udp", "127.0.0.1", port), "--listen",
                                          listen("tcp", "127.0.0.1", port), "--listen", listen("tls", "[::1]", tlsPort),
                                          "--cert", certs.serverCert.string(), "--key", certs.serverKey.string()});
    ASSERT_TRUE(kestrun.waitForError(ready)) << kestrun.error();
    const auto suffix = ":" + std::to_string(port);
    // Each interface logs a line of its own, labelled kind/address:port.
    for (const auto& label :
         {"UDP/127.0.0.1" + suffix, "TCP/127.0.0.1" + suffix, "TLS/[::1]:" + std::to_string(tlsPort)})
        EXPECT_NE(kestrun.error().find("[Receiver] (Interface " + label + ") "), std::string::npos) << label;

    for (const std::string protocol : {"--udp", "--tcp"}) {
        // logger sends the text "sent with logger --udp" or "sent with logger --tcp", so each
        // protocol's message can be told apart by its last words.
        ChildProcess logger("/usr/bin/logger", {protocol, "--server", "127.0.0.1", "--port", std::to_string(port),
                                                "sent with logger " + protocol});
        EXPECT_EQ(logger.waitForExit(), 0);
        EXPECT_TRUE(kestrun.waitForOutput("sent with logger " + protocol + "\n")) << kestrun.error();
    }
    // The client sends what its standard input holds, then closes at its end.
    const auto input = certs.directory / "tls-input.txt";
    std::ofstream(input) << "<13>sent with openssl\n";
    // exec replaces the shell with openssl, so the child process is openssl itself. -no_ign_eof
    // makes it end the connection at the end of its input, after which it exits.
    ChildProcess client("/bin/sh", {"-c", "exec openssl s_client -quiet -no_ign_eof -connect '[::1]:" +
                                              std::to_string(tlsPort) + "' <'" + input.string() + "'"});
    EXPECT_TRUE(kestrun.waitForOutput("<13>sent with openssl\n")) << kestrun.error();
    // Only that it exits is checked, not its status.
    EXPECT_TRUE(client.waitForExit().has_value());

    // Each message under the From line of the interface kind that received it.
    const auto& output = kestrun.output();
    for (const auto& [from, text] : {std::pair<std::string, std::string>{"From UDP/127.0.0.1:", "logger --udp\n"},
                                     {"From TCP/127.0.0.1:", "logger --tcp\n"},
                                     {"From TLS/[::1]:", "<13>sent with openssl\n"}}) {
        // The nearest "From " before the text must also be the nearest From line of the expected
        // kind. That shows the block holding the text came from that interface.
        const auto at = output.find(text);
        ASSERT_NE(at, std::string::npos) << output;
        EXPECT_EQ(output.rfind("From ", at), output.rfind(from, at)) << from << " in\n" << output;
    }
    kestrun.signal(SIGTERM);
    EXPECT_EQ(kestrun.waitForExit(), 0);
    // SIGTERM stops it as cleanly as SIGINT: exit status 0, and one removal line for each
    // interface kind.
    for (const auto* kind : {"UDP", "TCP", "TLS"})
        EXPECT_NE(kestrun.error().find("[Receiver] 1 " + std::string(kind) + " interface(s) have been removed."),
                  std::string::npos);
}

TEST(ReceiverOptions, ListenersThatCannotBeCreatedLeaveTheOthersRunningButNoneAtAllIsAnError) {
    const auto busyUdp = e2e::freePort();
    const auto busyTcp = e2e::freePort(true);
    // Both blockers stay alive for the whole test, so kestrun cannot bind those ports in either
    // run.
    PortBlocker udpBlocker(busyUdp, false), tcpBlocker(busyTcp, true);
    ASSERT_TRUE(udpBlocker.bound && tcpBlocker.bound);
    const auto freeTcp = e2e::freePort(true);
    {
        // First run: the UDP interface fails and the TCP one on a free port works, so kestrun
        // still reaches the ready line and receives.
        ChildProcess kestrun(KESTRUN_BINARY, {"--listen", listen("udp", "127.0.0.1", busyUdp), "--listen",
                                              listen("tcp", "127.0.0.1", freeTcp)});
        ASSERT_TRUE(kestrun.waitForError(ready)) << kestrun.error();
        EXPECT_NE(kestrun.error().find("Failed to create interface UDP/127.0.0.1:" + std::to_string(busyUdp)),
                  std::string::npos)
            << kestrun.error();
        Client client("127.0.0.1", freeTcp);
        ASSERT_TRUE(client.connected);
        EXPECT_TRUE(client.send("<13>still received\n"));
        EXPECT_TRUE(kestrun.waitForOutput("<13>still received\n"));
        kestrun.signal(SIGINT);
        EXPECT_EQ(kestrun.waitForExit(), 0);
    }
    // Second run: both interfaces fail, so kestrun exits with status 2 and never logs the ready
    // line.
    ChildProcess kestrun(KESTRUN_BINARY, {"--listen", listen("udp", "127.0.0.1", busyUdp), "--listen",
                                          listen("tcp", "127.0.0.1", busyTcp)});
    EXPECT_EQ(kestrun.waitForExit(), 2);
    EXPECT_NE(kestrun.error().find("[Utility] None of the 2 interfaces could be created: there is nothing to receive."),
              std::string::npos)
        << kestrun.error();
    EXPECT_EQ(kestrun.error().find(ready), std::string::npos);
}

TEST(ReceiverOptions, DeniedPeerIsRefusedOverUdpAndTcpAndQuietDenyKeepsItOutOfTheWarnings) {
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "--quiet-deny" : "warnings");
        // Each round gets a fresh port and process, since the previous round's kestrun has exited.
        const auto port = portFreeForUdpAndTcp();
        std::vector<std::string> arguments{"--listen", listen("udp", "127.0.0.1", port),
                                           "--listen", listen("tcp", "127.0.0.1", port),
                                           "--deny",   "127.0.0.2",
                                           "--allow",  "any"};
        if (quiet) arguments.push_back("--quiet-deny");
        ChildProcess kestrun(KESTRUN_BINARY, arguments);
        ASSERT_TRUE(kestrun.waitForError(ready)) << kestrun.error();

        // One socket takes the datagrams in the order sent: the allowed one is printed after the denied one
        // has been handled.
        sendDatagramFrom("127.0.0.2", port, "<13>udp from the denied host");
        sendDatagramFrom("127.0.0.1", port, "<13>udp from an allowed host");
        EXPECT_TRUE(kestrun.waitForOutput("<13>udp from an allowed host\n")) << kestrun.error();
        Client denied("127.0.0.1", port, Client::Security::Plain, "127.0.0.2");
        ASSERT_TRUE(denied.connected);
        // The result is not checked: the receiver may already have closed the connection before
        // this send.
        denied.send("<13>tcp from the denied host\n");
        EXPECT_TRUE(denied.closedByReceiver(10));
        Client allowed("127.0.0.1", port, Client::Security::Plain, "127.0.0.3");
        ASSERT_TRUE(allowed.connected);
        EXPECT_TRUE(allowed.send("<13>tcp from an allowed host\n"));
        EXPECT_TRUE(kestrun.waitForOutput("<13>tcp from an allowed host\n")) << kestrun.error();

        kestrun.signal(SIGINT);
        EXPECT_EQ(kestrun.waitForExit(), 0);
        // Neither denied message reaches the output, quiet or not.
        EXPECT_EQ(kestrun.output().find("denied host"), std::string::npos) << kestrun.output();
        const auto& error = kestrun.error();
        // Both refusals are counted in the report whether or not they were logged.
        EXPECT_EQ(occurrences(error, "refused: 1 by the access rules"), 2u) << error;
        // 28 is the length of "<13>udp from the denied host", which is sent without a newline.
        const std::string udpLine = ") 28 octet(s) from 127.0.0.2:";
        const std::string tcpLine = ") A client request from 127.0.0.2:";
        EXPECT_EQ(occurrences(error, udpLine), quiet ? 0u : 1u) << error;
        EXPECT_EQ(occurrences(error, tcpLine), quiet ? 0u : 1u) << error;
        // With --quiet-deny all three kinds of line disappear. Without it, each refusal logs its
        // own line and one "Rejected by the interface ACL.".
        EXPECT_EQ(occurrences(error, "Rejected by the interface ACL."), quiet ? 0u : 2u) << error;
    }
}

// Messages accepted and refused by the per-peer limit so far, from the latest reception report.
std::pair<std::uint64_t, std::uint64_t> reportedCounts(const std::string& error) {
    // Group 1 is the count of messages accepted and group 2 the count refused by the per-peer
    // limit. Both are totals since start, as the attempt * burst check below relies on.
    static const std::regex report(
        R"(Report for [^ ]+: running [^;]+; (\d+) message\(s\) .*refused: \d+ by the access rules, (\d+) by the per-peer limit\.)");
    std::pair<std::uint64_t, std::uint64_t> counts{};
    // Every match is read and the last one kept, so the newest report wins. With no report yet the
    // pair stays {0, 0}.
    for (auto match = std::sregex_iterator(error.begin(), error.end(), report); match != std::sregex_iterator();
         ++match)
        counts = {std::stoull((*match)[1]), std::stoull((*match)[2])};
    return counts;
}

// Asks for a reception report and waits for it (one interface: one "Report for" line).
void requestReport(ChildProcess& kestrun) {
    // A new report is recognised by the count of "Report for " lines going up, not by its content.
    const auto before = occurrences(kestrun.error(), "Report for ");
    kestrun.signal(SIGUSR1);
    // Waiting for a text that is never logged acts as a 100 ms pause that still collects the
    // child's output. After 100 pauses, about ten seconds, the function returns whether or not a
    // report came.
    for (int i = 0; i < 100 && occurrences(kestrun.error(), "Report for ") == before; ++i)
        kestrun.waitForError("\n(never logged)", std::chrono::milliseconds(100));
}

// Waits for the start of the next calendar second of the system clock, on which the limiter counts.
void waitForTheNextSecond() {
    const auto now = std::chrono::system_clock::now();
    // ceil rounds up to the next whole second: at 12.345 s it gives 13 s, and the sleep ends at
    // 13.020 s, so the burst starts inside the new second.
    const auto next = std::chrono::ceil<std::chrono::seconds>(now);
    std::this_thread::sleep_until(next + std::chrono::milliseconds(20));
}

TEST(ReceiverOptions, PeerLimitLetsExactlyTenMessagesOfABurstThroughInOneSecond) {
    const auto port = e2e::freePort(true);
    ChildProcess kestrun(KESTRUN_BINARY, {"--proto", "tcp", "--intf", "127.0.0.1", "--port", std::to_string(port),
                                          "--peer-limit", "10"});
    ASSERT_TRUE(kestrun.waitForError(ready)) << kestrun.error();

    // A burst that the receiver happens to take on both sides of a second boundary may pass up to twice
    // the limit: then it is tried again, on a new connection, which is a new peer with a fresh limit.
    constexpr std::uint64_t burst = 50;
    // passed is the count printed for this attempt. acceptedBefore is the report's accepted total
    // as it stood after the previous attempt.
    std::uint64_t passed = 0, acceptedBefore = 0;
    for (std::uint64_t attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        // A new connection for each attempt, which kestrun treats as a new peer with a fresh
        // limit.
        Client client("127.0.0.1", port);
        ASSERT_TRUE(client.connected);
        std::string messages;
        for (std::uint64_t i = 0; i < burst; ++i)
            messages += "<13>attempt " + std::to_string(attempt) + " message " + std::to_string(i) + "\n";
        // The burst is built before the wait, so the send follows the start of the second closely.
        waitForTheNextSecond();
        ASSERT_TRUE(client.send(messages));
        for (int i = 0; i < 50; ++i) {
            const auto [accepted, refused] = reportedCounts(kestrun.error());
            // The report totals cover all attempts, so attempt 2 is complete when accepted plus
            // refused reach 100.
            if (accepted + refused == attempt * burst) break;
            requestReport(kestrun);
        }
        const auto [accepted, refused] = reportedCounts(kestrun.error());
        ASSERT_EQ(accepted + refused, attempt * burst) << kestrun.error();
        // The report counts what went to the printer; the output may still be on its way.
        const auto tag = "<13>attempt " + std::to_string(attempt) + " ";
        // If the report says 30 accepted and acceptedBefore is 20, this waits until 10 lines
        // tagged with this attempt are printed.
        for (int i = 0; i < 50 && occurrences(kestrun.output(), tag) < accepted - acceptedBefore; ++i)
            kestrun.waitForOutput("\n(never printed)", std::chrono::milliseconds(100));
        passed = occurrences(kestrun.output(), tag);
        EXPECT_EQ(passed, accepted - acceptedBefore);
        // A burst that straddles one boundary can pass at most two seconds' worth of the limit,
        // hence the range 10 to 20.
        EXPECT_GE(passed, 10u);
        EXPECT_LE(passed, 20u);
        acceptedBefore = accepted;
        // Exactly 10 means the burst fell within one second. Otherwise the loop tries again, up to
        // three attempts in all.
        if (passed == 10) break;
    }
    EXPECT_EQ(passed, 10u) << kestrun.output();
    kestrun.signal(SIGINT);
    EXPECT_EQ(kestrun.waitForExit(), 0);
}

TEST(ReceiverOptions, EvictOldestDisconnectsTheFirstOfThreeClients) {
    const auto port = e2e::freePort(true);
    ChildProcess kestrun(KESTRUN_BINARY, {"--proto", "tcp", "--intf", "127.0.0.1", "--port", std::to_string(port),
                                          "--evict-oldest", "--max-conn", "2"});
    ASSERT_TRUE(kestrun.waitForError(ready)) << kestrun.error();
    std::vector<std::unique_ptr<Client>> clients;
    for (const auto* name : {"first", "second", "third"}) {
        clients.push_back(std::make_unique<Client>("127.0.0.1", port));
        ASSERT_TRUE(clients.back()->connected);
        // Printed before the next one connects, so that the connections are known to be in this order.
        EXPECT_TRUE(clients.back()->send(std::string("<13>from the ") + name + " client\n"));
        ASSERT_TRUE(kestrun.waitForOutput(std::string("<13>from the ") + name + " client\n")) << kestrun.error();
    }
    // The oldest client, the first, is the one closed.
    EXPECT_TRUE(clients[0]->closedByReceiver(10));
    EXPECT_TRUE(kestrun.waitForError("Maximum number of concurrent clients has been reached. The oldest client will "
                                     "be disconnected."));
    EXPECT_TRUE(clients[1]->send("<13>the second client is still connected\n"));
    EXPECT_TRUE(kestrun.waitForOutput("<13>the second client is still connected\n"));
    // 0 checks without waiting: the second connection must still be open.
    EXPECT_FALSE(clients[1]->closedByReceiver(0));
    kestrun.signal(SIGINT);
    EXPECT_EQ(kestrun.waitForExit(), 0);
    // All three connections count as accepted, since the third was taken and the eviction made
    // room for it.
    EXPECT_NE(kestrun.error().find("Connections: 3 accepted, 0 refused at the client limit, 1 evicted"),
              std::string::npos)
        << kestrun.error();
}

// The printed blocks, each a From line and one line of text: the peer's port and the text of each.
std::vector<std::pair<unsigned, std::string>> blocksOf(const std::string& output, std::size_t& malformed) {
    // Group 1 is the peer port, group 2 the printed octet count and group 3 the text line.
    static const std::regex block(R"(From (?:TCP|UDP)/127\.0\.0\.1:(\d+) \((\d+) octets\)\n([^\n]*)\n)");
    std::vector<std::pair<unsigned, std::string>> blocks;
    std::size_t covered = 0;
    for (auto match = std::sregex_iterator(output.begin(), output.end(), block); match != std::sregex_iterator();
         ++match) {
        // A match that does not start where the previous one ended means text lies between blocks
        // and belongs to none, such as a piece of a block interrupted by another thread's output.
        // Text left after the last match counts the same way.
        if (static_cast<std::size_t>(match->position()) != covered) ++malformed;
        covered = match->position() + match->length();
        // The printed octet count must equal the length of the text line, which catches a block
        // whose text was cut or merged.
        if (std::stoul((*match)[2]) != static_cast<std::size_t>((*match)[3].length())) ++malformed;
        blocks.emplace_back(std::stoul((*match)[1]), (*match)[3]);
    }
    if (covered != output.size()) ++malformed;
    return blocks;
}

TEST(ReceiverOptions, TwoThreadsPrintEveryMessageWholeAndEachConnectionInOrder) {
    const auto port = portFreeForUdpAndTcp();
    ChildProcess kestrun(KESTRUN_BINARY, {"--listen", listen("tcp", "127.0.0.1", port), "--listen",
                                          listen("udp", "127.0.0.1", port), "--threads", "2", "--log-lvl", "1"});
    ASSERT_TRUE(kestrun.waitForError(ready)) << kestrun.error();
    // The worker threads log their start on their own, in no set order with the ready line.
    EXPECT_TRUE(kestrun.waitForError("[Receiver] Thread 2/2 has been started.")) << kestrun.error();

    // 20 clients × 200 messages, written 10 per send, plus 300 datagrams: 4300 blocks in all.
    constexpr int clientCount = 20, perClient = 200, perSend = 10;
    // Long texts, different for each client, so that a block written in pieces would show.
    const auto text = [](int client, int message) {
        // Each text ends in 200 copies of one letter, from 'a' for client 0 to 't' for client 19,
        // which the check's [a-z]+ matches.
        return "client " + std::to_string(client) + " message " + std::to_string(message) + " " +
               std::string(200, static_cast<char>('a' + client));
    };
    std::vector<std::thread> senders;
    for (int c = 0; c < clientCount; ++c) {
        // c is captured by value because the loop variable changes. port and text are captured by
        // reference; they outlive the threads, which are joined below.
        senders.emplace_back([&, c] {
            Client client("127.0.0.1", port);
            // A client that failed to connect or send stops early, and the shortfall shows in the
            // counts checked afterwards.
            for (int m = 0; client.connected && m < perClient; m += perSend) {
                std::string frames;
                for (int k = m; k < m + perSend; ++k)
                    frames += text(c, k) + "\n";
                if (!client.send(frames)) break;
            }
        });
    }
    // Datagrams of one socket, meanwhile, sent in steps that the receiver keeps up with.
    constexpr int datagrams = 300;
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_storage target;
        const auto length = e2e::socketAddress("127.0.0.1", port, target);
        for (int d = 0; d < datagrams; ++d) {
            const auto payload = "datagram " + std::to_string(d);
            ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&target), length);
            // At every 50th datagram, 49, 99 and so on, the loop waits until that datagram is
            // printed before sending more.
            if (d % 50 == 49) kestrun.waitForOutput("datagram " + std::to_string(d) + "\n");
        }
        ::close(fd);
    }
    for (auto& sender : senders)
        sender.join();
    // Up to 600 pauses of 100 ms, about a minute, wait for all 4300 From lines before kestrun is
    // stopped.
    for (int i = 0; i < 600 && occurrences(kestrun.output(), "From ") < clientCount * perClient + datagrams; ++i)
        kestrun.waitForOutput("\n(never printed)", std::chrono::milliseconds(100));
    kestrun.signal(SIGINT);
    ASSERT_EQ(kestrun.waitForExit(), 0);

    std::size_t malformed = 0;
    const auto blocks = blocksOf(kestrun.output(), malformed);
    EXPECT_EQ(malformed, 0u);
    // Every message must be printed once, with none lost or merged.
    ASSERT_EQ(blocks.size(), static_cast<std::size_t>(clientCount * perClient + datagrams));
    std::map<int, int> nextOf;      // client -> the message number expected next
    std::map<int, unsigned> portOf; // client -> the port of its connection
    int nextDatagram = 0;
    static const std::regex message(R"(client (\d+) message (\d+) ([a-z]+))");
    for (const auto& [peerPort, line] : blocks) {
        // Datagrams from the one socket must be printed in the order sent. A datagram out of order
        // is not the expected one and then fails the client-message match below.
        if (line == "datagram " + std::to_string(nextDatagram)) {
            ++nextDatagram;
            continue;
        }
        std::smatch parts;
        // The ASSERT stops the test at the first line that is neither the next datagram nor a
        // client message.
        ASSERT_TRUE(std::regex_match(line, parts, message)) << line;
        const int client = std::stoi(parts[1]);
        EXPECT_EQ(line, text(client, std::stoi(parts[2])));
        // operator[] starts each client at 0. Each message must follow the previous one of its
        // client, so one connection's messages keep their order across both threads.
        EXPECT_EQ(std::stoi(parts[2]), nextOf[client]++) << "client " << client;
        // The first message fixes the client's port, and all later ones must come from that same
        // connection.
        if (portOf.count(client) == 0) portOf[client] = peerPort;
        EXPECT_EQ(peerPort, portOf[client]) << "client " << client;
    }
    EXPECT_EQ(nextDatagram, datagrams);
    EXPECT_EQ(nextOf.size(), static_cast<std::size_t>(clientCount));
    for (const auto& [client, next] : nextOf)
        EXPECT_EQ(next, perClient) << "client " << client;
}

TEST(ReceiverOptions, VersionPrintsTheFirstLineOfTheHelpAndExitsWithZero) {
    ChildProcess help(KESTRUN_BINARY, {"--help"});
    // --help exits with status 1. Its first line must start with "kestrun ", which rfind at
    // position 0 checks.
    ASSERT_EQ(help.waitForExit(), 1);
    const auto firstLine = help.output().substr(0, help.output().find('\n') + 1);
    ASSERT_EQ(firstLine.rfind("kestrun ", 0), 0u) << firstLine;

    ChildProcess version(KESTRUN_BINARY, {"--version"});
    EXPECT_EQ(version.waitForExit(), 0);
    // --version prints exactly that first line, newline included, and nothing on standard error.
    EXPECT_EQ(version.output(), firstLine);
    EXPECT_EQ(version.error(), "");
}

} // namespace
