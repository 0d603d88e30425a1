#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "ChildProcess.hpp"
#include "StreamClient.hpp"
#include "support/HttpClient.hpp"
#include "support/WaitUntil.hpp"

namespace {

using e2e::ChildProcess;
using e2e::StreamClient;
using testing_support::HttpClient;
using namespace std::chrono_literals;

const std::string readyLine = "[Utility] Press Ctrl+C to stop.\n";

void sendDatagram(unsigned short port, const std::string& payload) {
    sockaddr_storage target;
    const socklen_t length = e2e::socketAddress("127.0.0.1", port, target);
    const int fd = ::socket(target.ss_family, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&target), length),
              static_cast<ssize_t>(payload.size()));
    ::close(fd);
}

boost::asio::ip::tcp::endpoint loopback(unsigned short port) {
    return {boost::asio::ip::make_address("127.0.0.1"), port};
}

// The samples of an exposition text: series (name and labels) to value.
std::map<std::string, std::string> samples(const std::string& text) {
    std::map<std::string, std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.front() == '#') continue;
        const auto space = line.rfind(' ');
        found[line.substr(0, space)] = line.substr(space + 1);
    }
    return found;
}

// `promtool check metrics` on `text`: its exit status, and what it said about problems.
std::pair<int, std::string> promtoolCheck(const std::string& text) {
    const auto path = std::filesystem::temp_directory_path() / ("kestrun-scrape-" + std::to_string(::getpid()));
    std::ofstream(path) << text;
    ChildProcess promtool("/bin/sh", {"-c", "exec promtool check metrics < \"$0\"", path.string()});
    const auto status = promtool.waitForExit(30s);
    std::filesystem::remove(path);
    return {status.value_or(-1), promtool.output() + promtool.error()};
}

// The output counter moves just after each write, so a scrape can fall between a write that the test has
// already read and its count: scrape until the counter has caught up with what was read, or 5 s have passed.
std::string scrapeWithOutputCounted(HttpClient& scraper, ChildProcess& kestrun) {
    std::string body;
    testing_support::waitUntil([&] {
        const auto response = scraper.request("GET", "/metrics");
        if (!response || response->result_int() != 200) return false;
        body = response->body();
        return samples(body)["kestrun_output_octets_total"] == std::to_string(kestrun.output().size());
    });
    return body;
}

// UDP and TCP messages flow, and every scrape counts exactly what was sent so far; the text passes
// promtool's check.
TEST(Metrics, ScrapesCountWhatWasSentAndPassPromtool) {
    const auto udpPort = e2e::freePort();
    const auto tcpPort = e2e::freePort(true);
    const auto metricsPort = e2e::freePort(true);
    ChildProcess kestrun(KESTRUN_BINARY, {"--listen", "udp://127.0.0.1:" + std::to_string(udpPort), "--listen",
                                          "tcp://127.0.0.1:" + std::to_string(tcpPort), "--metrics",
                                          "127.0.0.1:" + std::to_string(metricsPort), "--no-from", "--log-lvl", "1"});
    ASSERT_TRUE(kestrun.waitForError(readyLine)) << kestrun.error();
    EXPECT_NE(kestrun.error().find("[Utility] Metrics are served at http://127.0.0.1:" + std::to_string(metricsPort) +
                                   "/metrics\n"),
              std::string::npos)
        << kestrun.error();
    const std::string udp = "{interface=\"127.0.0.1:" + std::to_string(udpPort) + "\",proto=\"udp\"";
    const std::string tcp = "{interface=\"127.0.0.1:" + std::to_string(tcpPort) + "\",proto=\"tcp\"";

    for (const auto* message : {"<13>u1", "<13>u2", "<13>u3"})
        sendDatagram(udpPort, message);
    StreamClient client("127.0.0.1", tcpPort);
    ASSERT_TRUE(client.connected);
    ASSERT_TRUE(client.send("<13>t1\n<13>t2\n"));
    ASSERT_TRUE(kestrun.waitForOutput("<13>u3\n")) << kestrun.output();
    ASSERT_TRUE(kestrun.waitForOutput("<13>t2\n")) << kestrun.output();

    HttpClient scraper(loopback(metricsPort));
    const auto first = scrapeWithOutputCounted(scraper, kestrun);
    auto figures = samples(first);
    EXPECT_EQ(figures["kestrun_messages_received_total" + udp + "}"], "3") << first;
    EXPECT_EQ(figures["kestrun_octets_received_total" + udp + "}"], "18") << first;
    EXPECT_EQ(figures["kestrun_messages_received_total" + tcp + "}"], "2") << first;
    EXPECT_EQ(figures["kestrun_octets_received_total" + tcp + "}"], "12") << first;
    EXPECT_EQ(figures["kestrun_connections_accepted_total" + tcp + "}"], "1") << first;
    EXPECT_EQ(figures["kestrun_connections_current" + tcp + "}"], "1") << first;
    EXPECT_EQ(figures["kestrun_peer_messages_total" + udp + ",peer=\"127.0.0.1\"}"], "3") << first;
    EXPECT_EQ(figures["kestrun_peer_messages_total" + tcp + ",peer=\"127.0.0.1\"}"], "2") << first;
    EXPECT_EQ(figures["kestrun_output_octets_total"], std::to_string(kestrun.output().size())) << first;
    EXPECT_EQ(figures["kestrun_output_waits_total"], "0") << first;
    const auto build = figures.lower_bound("kestrun_build_info{version=\"");
    ASSERT_NE(build, figures.end());
    EXPECT_TRUE(build->first.starts_with("kestrun_build_info{version=\"")) << first;
    EXPECT_EQ(build->second, "1") << first;
    const auto started = std::stod(figures["kestrun_process_start_time_seconds"]);
    const auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(started, now);
    EXPECT_GT(started, now - 120);

    // By severity (<13> is a notice) and by size (6 octets each: the first bucket), both interfaces.
    for (const auto& [labels, messages] : {std::pair{udp, "3"}, std::pair{tcp, "2"}}) {
        EXPECT_EQ(figures["kestrun_messages_by_severity_total" + labels + ",severity=\"notice\"}"], messages) << first;
        EXPECT_EQ(figures["kestrun_messages_by_severity_total" + labels + ",severity=\"none\"}"], "0") << first;
        EXPECT_EQ(figures["kestrun_message_size_octets_bucket" + labels + ",le=\"64\"}"], messages) << first;
        EXPECT_EQ(figures["kestrun_message_size_octets_bucket" + labels + ",le=\"+Inf\"}"], messages) << first;
        EXPECT_EQ(figures["kestrun_message_size_octets_count" + labels + "}"], messages) << first;
    }
    EXPECT_EQ(figures["kestrun_message_size_octets_sum" + udp + "}"], "18") << first;
    // The standard process metrics. The system's start time of the process comes before the program's own
    // reading of its clock: by the time the loader and a sanitizer's start-up take, and by up to a second
    // more, since the system gives its boot time in whole seconds.
    EXPECT_GT(std::stod(figures["process_resident_memory_bytes"]), 0) << first;
    EXPECT_GE(std::stod(figures["process_virtual_memory_bytes"]), std::stod(figures["process_resident_memory_bytes"]));
    EXPECT_GT(std::stod(figures["process_open_fds"]), 3) << first;
    EXPECT_GE(std::stod(figures["process_max_fds"]), std::stod(figures["process_open_fds"])) << first;
    EXPECT_GE(std::stod(figures["process_cpu_seconds_total"]), 0) << first;
    const auto processStart = std::stod(figures["process_start_time_seconds"]);
    EXPECT_LE(processStart, started + 0.1) << first;
    EXPECT_GE(processStart, started - 5.0) << first;

    const auto [status, problems] = promtoolCheck(first);
    EXPECT_EQ(status, 0) << problems << "\n" << first;
    EXPECT_EQ(problems, "") << first;

    // More of both, and the TCP client goes: the same connection's next scrape has moved with them.
    sendDatagram(udpPort, "<13>u4");
    sendDatagram(udpPort, "<13>u5");
    ASSERT_TRUE(client.send("<13>t3\n"));
    ASSERT_TRUE(kestrun.waitForOutput("<13>u5\n")) << kestrun.output();
    ASSERT_TRUE(kestrun.waitForOutput("<13>t3\n")) << kestrun.output();
    client.close();
    ASSERT_TRUE(kestrun.waitForError(") Connection has ended: ")) << kestrun.error(); // at debug level
    const auto second = scrapeWithOutputCounted(scraper, kestrun);
    figures = samples(second);
    EXPECT_EQ(figures["kestrun_messages_received_total" + udp + "}"], "5") << second;
    EXPECT_EQ(figures["kestrun_messages_received_total" + tcp + "}"], "3") << second;
    EXPECT_EQ(figures["kestrun_connections_current" + tcp + "}"], "0") << second;
    EXPECT_EQ(figures["kestrun_output_octets_total"], std::to_string(kestrun.output().size())) << second;
    EXPECT_EQ(std::stod(figures["kestrun_process_start_time_seconds"]), started);

    kestrun.signal(SIGINT);
    EXPECT_EQ(kestrun.waitForExit(), 0);
}

// Sends each of `payloads` as one datagram from one socket, so from one source port.
void sendDatagramsFromOneSocket(unsigned short port, const std::vector<std::string>& payloads) {
    sockaddr_storage target;
    const socklen_t length = e2e::socketAddress("127.0.0.1", port, target);
    const int fd = ::socket(target.ss_family, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    for (const auto& payload : payloads)
        EXPECT_EQ(::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&target), length),
                  static_cast<ssize_t>(payload.size()));
    ::close(fd);
}

// The history ring keeps 1,000 peer records: one connection (one UDP source port) sends 1,000 messages,
// then 1,100 others send one each, so the first record is replaced. The address's series still counts
// every message, and no scrape on the way shows less than the one before.
TEST(Metrics, PeerTotalsKeepCountingWhenTheirRecordsAreReplaced) {
    const auto udpPort = e2e::freePort();
    const auto tcpPort = e2e::freePort(true);
    const auto metricsPort = e2e::freePort(true);
    ChildProcess kestrun(KESTRUN_BINARY, {"--listen", "udp://127.0.0.1:" + std::to_string(udpPort), "--listen",
                                          "tcp://127.0.0.1:" + std::to_string(tcpPort), "--metrics",
                                          "127.0.0.1:" + std::to_string(metricsPort), "--no-from"});
    ASSERT_TRUE(kestrun.waitForError(readyLine)) << kestrun.error();
    HttpClient scraper(loopback(metricsPort));

    struct Listener {
        std::string kind;
        std::string labels;
        std::function<void(const std::vector<std::string>&)> sendFromOnePeer;
        std::function<void(const std::string&)> sendFromANewPeer;
    };
    const Listener listeners[] = {
        {"udp", "{interface=\"127.0.0.1:" + std::to_string(udpPort) + "\",proto=\"udp\"",
         [&](const std::vector<std::string>& messages) { sendDatagramsFromOneSocket(udpPort, messages); },
         [&](const std::string& message) { sendDatagram(udpPort, message); }},
        {"tcp", "{interface=\"127.0.0.1:" + std::to_string(tcpPort) + "\",proto=\"tcp\"",
         [&](const std::vector<std::string>& messages) {
             StreamClient client("127.0.0.1", tcpPort);
             ASSERT_TRUE(client.connected);
             std::string stream;
             for (const auto& message : messages)
                 stream += message + "\n";
             ASSERT_TRUE(client.send(stream));
         },
         [&](const std::string& message) {
             StreamClient client("127.0.0.1", tcpPort);
             ASSERT_TRUE(client.connected);
             ASSERT_TRUE(client.send(message + "\n"));
         }},
    };
    for (const auto& listener : listeners) {
        SCOPED_TRACE(listener.kind);
        const auto received = "kestrun_messages_received_total" + listener.labels + "}";
        const auto peer = "kestrun_peer_messages_total" + listener.labels + ",peer=\"127.0.0.1\"}";
        std::uint64_t sent = 0, lastPeerTotal = 0;
        // Waits until the interface has accepted all that was sent, then holds the peer's series to it.
        const auto checkScrape = [&] {
            std::map<std::string, std::string> figures;
            const bool caughtUp = testing_support::waitUntil(
                [&] {
                    kestrun.output(); // reads what it printed, so that its output never waits for us
                    const auto response = scraper.request("GET", "/metrics");
                    if (!response) return false;
                    figures = samples(response->body());
                    return figures[received] == std::to_string(sent);
                },
                10s);
            ASSERT_TRUE(caughtUp) << "accepted " << figures[received] << " of " << sent;
            const auto peerTotal = std::stoull(figures[peer]);
            EXPECT_GE(peerTotal, lastPeerTotal) << "a counter went down";
            EXPECT_EQ(peerTotal, sent) << "one address sent them all";
            lastPeerTotal = peerTotal;
        };
        // In hundreds, so that no burst outgrows the socket's receive buffer.
        for (int hundred = 0; hundred < 10; ++hundred) {
            listener.sendFromOnePeer(std::vector<std::string>(100, "<13>" + listener.kind + " from one"));
            sent += 100;
            checkScrape();
        }
        for (int peers = 1; peers <= 1100; ++peers) {
            listener.sendFromANewPeer("<13>" + listener.kind + " from another");
            ++sent;
            if (peers % 100 == 0) checkScrape();
        }
        EXPECT_EQ(lastPeerTotal, 2100u);
    }

    kestrun.signal(SIGINT);
    EXPECT_EQ(kestrun.waitForExit(), 0);
    for (const auto& label : {"UDP/127.0.0.1:" + std::to_string(udpPort), "TCP/127.0.0.1:" + std::to_string(tcpPort)})
        EXPECT_NE(kestrun.error().find("[Utility] (" + label + ") Busiest peers: 127.0.0.1 (2100 message(s), "),
                  std::string::npos)
            << kestrun.error();
}

// While standard output waits for a reader that does not read, a scrape is still answered: the
// interface whose handler waits is left out, and the wait is counted. With two receiving threads, while
// one waits in the output, the other waits behind it holding the interface's lock for the connection's
// next read (with one, the writer may be a flush that holds no lock of the interface).
TEST(Metrics, ScrapeIsAnsweredWhileTheOutputIsBlocked) {
    const auto tcpPort = e2e::freePort(true);
    const auto metricsPort = e2e::freePort(true);
    ChildProcess kestrun(KESTRUN_BINARY,
                         {"--listen", "tcp://127.0.0.1:" + std::to_string(tcpPort), "--metrics",
                          "127.0.0.1:" + std::to_string(metricsPort), "--no-from", "--threads", "2"},
                         {}, ChildProcess::OutputPipe::NonBlocking);
    ASSERT_TRUE(kestrun.waitForError(readyLine)) << kestrun.error();
    kestrun.pauseOutput(true);
    StreamClient client("127.0.0.1", tcpPort);
    ASSERT_TRUE(client.connected);
    std::string messages;
    for (int i = 0; i < 10000; ++i)
        messages += "<13>metrics blocked output message " + std::to_string(i) + "\n";
    ASSERT_TRUE(client.send(messages));
    ASSERT_TRUE(kestrun.waitForSystemCall("7 ")) << kestrun.error();

    HttpClient scraper(loopback(metricsPort));
    const auto asked = std::chrono::steady_clock::now();
    const auto response = scraper.request("GET", "/metrics");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    ASSERT_TRUE(response);
    ASSERT_EQ(response->result_int(), 200);
    auto figures = samples(response->body());
    EXPECT_EQ(figures.count("kestrun_messages_received_total{interface=\"127.0.0.1:" + std::to_string(tcpPort) +
                            "\",proto=\"tcp\"}"),
              0u)
        << response->body();
    EXPECT_EQ(figures["kestrun_output_waits_total"], "1") << response->body();
    EXPECT_NE(figures["kestrun_output_octets_total"], "0") << response->body();

    kestrun.pauseOutput(false);
    ASSERT_TRUE(kestrun.waitForOutput("message 9999\n", 30s));
    kestrun.signal(SIGINT);
    EXPECT_EQ(kestrun.waitForExit(), 0);
}

// ":PORT" serves every address, IPv4 and IPv6 alike; "localhost:PORT" the IPv4 loopback address.
TEST(Metrics, PortAloneServesEveryAddressAndLocalhostTheLoopback) {
    struct Case {
        std::string_view address; // before ":PORT"
        std::string_view served;  // as the log line names it
        std::vector<std::string_view> reached;
    };
    const Case cases[] = {
        {"", "[::]", {"127.0.0.1", "::1"}},
        {"localhost", "127.0.0.1", {"127.0.0.1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const auto port = std::to_string(e2e::freePort(true));
        ChildProcess kestrun(KESTRUN_BINARY, {"--listen", "udp://127.0.0.1:" + std::to_string(e2e::freePort()),
                                              "--metrics", std::string(c.address) + ":" + port});
        ASSERT_TRUE(kestrun.waitForError(readyLine)) << kestrun.error();
        EXPECT_NE(kestrun.error().find("[Utility] Metrics are served at http://" + std::string(c.served) + ":" + port +
                                       "/metrics\n"),
                  std::string::npos)
            << kestrun.error();
        for (const auto address : c.reached) {
            SCOPED_TRACE(address);
            HttpClient scraper({boost::asio::ip::make_address(address), static_cast<unsigned short>(std::stoi(port))});
            const auto response = scraper.request("GET", "/metrics");
            ASSERT_TRUE(response);
            EXPECT_EQ(response->result_int(), 200);
        }
        kestrun.signal(SIGINT);
        EXPECT_EQ(kestrun.waitForExit(), 0);
    }
}

TEST(Metrics, PortThatCannotBeBoundEndsTheProgramWithStatus2) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, loopback(0));
    const auto port = taken.local_endpoint().port();
    ChildProcess kestrun(KESTRUN_BINARY, {"--listen", "udp://127.0.0.1:" + std::to_string(e2e::freePort()), "--metrics",
                                          "127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(kestrun.waitForExit(), 2);
    const auto& error = kestrun.error();
    EXPECT_NE(error.find("[Utility] Metrics cannot be served on 127.0.0.1:" + std::to_string(port) +
                         ": bind: Address already in use\n"),
              std::string::npos)
        << error;
    EXPECT_EQ(error.find(readyLine), std::string::npos) << error;
}

} // namespace
