#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include "support/LogCapture.hpp"
#include "support/WaitUntil.hpp"
#include "syslog/core/Receiver.hpp"

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using testing_support::LogCapture;
using testing_support::waitUntil;

using Lines = std::vector<std::string>;

// Ports that were free a moment ago for UDP and for TCP alike, all different: the records of a Receiver
// name concrete ports, and one port number serves either kind. A UDP port the system hands out may be
// the local port of some TCP connection on a busy machine, so each is checked for TCP too.
std::vector<std::uint16_t> freePorts(std::size_t count) {
    boost::asio::io_context io;
    std::vector<udp::socket> udpProbes;
    std::vector<boost::asio::ip::tcp::acceptor> tcpProbes;
    std::vector<std::uint16_t> ports;
    for (int attempt = 0; attempt < 100 && ports.size() < count; ++attempt) {
        udp::socket probe(io, udp::endpoint(make_address("127.0.0.1"), 0));
        const auto port = probe.local_endpoint().port();
        boost::asio::ip::tcp::acceptor tcpProbe(io);
        boost::system::error_code error;
        tcpProbe.open(boost::asio::ip::tcp::v4(), error);
        if (!error) tcpProbe.bind({make_address("127.0.0.1"), port}, error);
        if (error) continue;
        udpProbes.push_back(std::move(probe));
        tcpProbes.push_back(std::move(tcpProbe));
        ports.push_back(port);
    }
    if (ports.size() < count) throw std::runtime_error("no free port for both UDP and TCP");
    return ports;
}

std::uint16_t freePort() {
    return freePorts(1).front();
}

syslog::UdpConfig record(std::uint16_t port) {
    syslog::UdpConfig config;
    config.localAddress = "127.0.0.1";
    config.port = port;
    config.socketBufferSize = 0; // the system's size: the log lines stay the same everywhere
    return config;
}

std::string label(std::uint16_t port) {
    return "UDP/127.0.0.1:" + std::to_string(port);
}
std::string about(std::uint16_t port) {
    return "[Receiver] (Interface " + label(port) + ") ";
}

std::string created(std::uint16_t port) {
    return about(port) + "Interface has been created. Maximum message size = 10000.";
}
std::string historySized(std::uint16_t port) {
    return about(port) + "Session history size has been changed to 1000.";
}
std::string destroyed(std::uint16_t port) {
    return about(port) + "Interface has been destroyed.";
}

bool isWorkerLine(const std::string& text) {
    return text.starts_with("[Receiver] Thread ") &&
           (text.ends_with(" has been started.") || text.ends_with(" has been stopped."));
}

// The lines of the applying thread: the workers' own lines come at times of their choosing.
Lines applyingLines(const LogCapture& log) {
    auto texts = log.texts();
    std::erase_if(texts, isWorkerLine);
    return texts;
}

// The labels of the messages delivered so far.
class Deliveries {
public:
    syslog::MessageHandler handler() {
        return [this](syslog::TimePoint, std::string_view label, const syslog::AddrPort&, std::string_view) {
            std::lock_guard guard(mutex);
            labels.emplace_back(label);
        };
    }
    Lines all() {
        std::lock_guard guard(mutex);
        return labels;
    }

private:
    std::mutex mutex;
    Lines labels;
};

void send(std::uint16_t port) {
    boost::asio::io_context io;
    udp::socket sender(io, udp::endpoint(make_address("127.0.0.1"), 0));
    sender.send_to(boost::asio::buffer("ping", 4), udp::endpoint(make_address("127.0.0.1"), port));
}

class ReceiverTest : public ::testing::Test {
protected:
    LogCapture log{spdlog::level::debug};
    Deliveries deliveries;
};

TEST_F(ReceiverTest, ApplyingTheSameConfigurationTwiceUpdatesInPlace) {
    const auto ports = freePorts(2);
    const auto first = ports[0], second = ports[1];
    syslog::ReceiverConfig config;
    for (const auto port : {first, second}) {
        auto udp = record(port);
        udp.aclRules = {{syslog::AddressKey::fromIPv4(0x7F000000), syslog::AddressKey::fromIPv4(0x7FFFFFFF), {}, true}};
        config.udpConfigs.push_back(udp);
    }
    const auto acl = [](std::uint16_t port) {
        return about(port) + "ACL has 0 'deny' rule(s) and 1 'allow' rule(s) (0 with traffic limitation).";
    };

    syslog::Receiver receiver(1, deliveries.handler());
    receiver.apply(config);
    ASSERT_TRUE(log.waitFor("[Receiver] Thread 1/1 has been started."));
    EXPECT_EQ(
        applyingLines(log),
        (Lines{"[Receiver] Applying new configuration...", "[Receiver] 2 UDP interface(s) in the initialization list.",
               historySized(first), acl(first), created(first), historySized(second), acl(second), created(second),
               "[Receiver] 2 UDP interface(s) have been created.",
               "[Receiver] UDP initialization has been finished: 2 active interface(s)."}));

    send(first);
    send(second);
    ASSERT_TRUE(waitUntil([&] { return deliveries.all().size() == 2; }));
    auto labels = deliveries.all();
    std::sort(labels.begin(), labels.end());
    Lines expected{label(first), label(second)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(labels, expected);

    log.clear();
    receiver.apply(config);
    EXPECT_EQ(log.texts(), (Lines{"[Receiver] Applying new configuration...",
                                  "[Receiver] 2 UDP interface(s) in the initialization list.", acl(first), acl(second),
                                  "[Receiver] UDP initialization has been finished: 2 active interface(s)."}));
}

TEST_F(ReceiverTest, EmptyConfigurationRemovesEveryInterfaceAndTheThreadsEnd) {
    const auto ports = freePorts(2);
    const auto first = ports[0], second = ports[1];
    syslog::Receiver receiver(1, deliveries.handler());
    receiver.apply({{record(first), record(second)}, {}, {}});
    ASSERT_TRUE(log.waitFor("[Receiver] Thread 1/1 has been started."));

    log.clear();
    receiver.apply({});
    EXPECT_EQ(applyingLines(log), (Lines{"[Receiver] Applying new configuration...",
                                         "[Receiver] 0 UDP interface(s) in the initialization list.", destroyed(first),
                                         destroyed(second), "[Receiver] 2 UDP interface(s) have been removed."}));
    // With no work left, the worker ends by itself.
    ASSERT_TRUE(log.waitFor("[Receiver] Thread 1/1 has been stopped."));

    log.clear();
    receiver.apply({});
    EXPECT_EQ(log.texts(), Lines{"[Receiver] Applying new configuration..."}) << "no kind has anything to do";

    log.clear();
    receiver.apply({{record(first)}, {}, {}});
    EXPECT_EQ(
        applyingLines(log),
        (Lines{"[Receiver] Applying new configuration...", "[Receiver] 1 UDP interface(s) in the initialization list.",
               historySized(first), created(first), "[Receiver] 1 UDP interface(s) have been created.",
               "[Receiver] UDP initialization has been finished: 1 active interface(s).",
               "[Receiver] Waiting for thread 1/1 to finish...", "[Receiver] Thread 1/1 has finished its work."}));
    ASSERT_TRUE(log.waitFor("[Receiver] Thread 1/1 has been started."));
    send(first);
    EXPECT_TRUE(waitUntil([&] { return deliveries.all().size() == 1; }));
}

TEST_F(ReceiverTest, PortTakenByAnotherSocketIsReportedAndTheRestIsCreated) {
    boost::asio::io_context other;
    udp::socket blocker(other, udp::endpoint(make_address("127.0.0.1"), 0));
    const auto taken = blocker.local_endpoint().port();
    const auto free = freePort();
    const auto inUse = boost::system::error_code(EADDRINUSE, boost::system::system_category()).message();
    const auto failureLine =
        fmt::format("[Receiver] Failed to create interface {}. Error {}: {}", label(taken), EADDRINUSE, inUse);

    syslog::Receiver receiver(2, deliveries.handler());
    receiver.apply({{record(taken)}, {}, {}});
    EXPECT_EQ(log.texts(), (Lines{"[Receiver] Applying new configuration...",
                                  "[Receiver] 1 UDP interface(s) in the initialization list.", failureLine,
                                  "[Receiver] UDP initialization has been finished: 0 active interface(s)."}));

    // The creation label shows the address as configured, in brackets when it holds a colon.
    auto unparsable = record(514);
    unparsable.localAddress = "::zz";
    const auto invalid = boost::system::error_code(EINVAL, boost::system::system_category()).message();
    log.clear();
    receiver.apply({{record(taken), unparsable, record(free)}, {}, {}});
    // No "Waiting for thread" lines: the failed apply started no thread.
    EXPECT_EQ(applyingLines(log),
              (Lines{"[Receiver] Applying new configuration...",
                     "[Receiver] 3 UDP interface(s) in the initialization list.", failureLine,
                     fmt::format("[Receiver] Failed to create interface UDP/[::zz]:514. Error {}: {}", EINVAL, invalid),
                     historySized(free), created(free), "[Receiver] 1 UDP interface(s) have been created.",
                     "[Receiver] UDP initialization has been finished: 1 active interface(s)."}));
    EXPECT_TRUE(log.waitFor("[Receiver] Thread 1/2 has been started."));
    EXPECT_TRUE(log.waitFor("[Receiver] Thread 2/2 has been started."));

    const auto failures = receiver.failedInterfaces();
    ASSERT_EQ(failures.size(), 2u) << "emptied at the start of every apply";
    EXPECT_EQ(failures[0].label, label(taken));
    EXPECT_EQ(failures[0].lastErrorText, inUse);
    EXPECT_EQ(failures[0].messagesAccepted, 0u);
    EXPECT_EQ(failures[1].label, "UDP/[::zz]:514");
    EXPECT_EQ(failures[1].lastErrorText, invalid);
}

TEST_F(ReceiverTest, OnlyAnotherSocketBufferSizeRecreatesTheInterface) {
    struct Case {
        std::string_view name;
        std::function<void(syslog::UdpConfig&)> change;
        Lines lines; // between the "initialization list" and the "initialization has been finished" lines
    };
    const Case cases[] = {
        {"socket buffer size",
         [](syslog::UdpConfig& c) { c.socketBufferSize = 65536; },
         {"{0}Interface has been destroyed.", "[Receiver] 1 UDP interface(s) have been removed.",
          "{0}Socket buffer size has been changed to 65536.", "{0}Session history size has been changed to 1000.",
          "{0}Interface has been created. Maximum message size = 10000.",
          "[Receiver] 1 UDP interface(s) have been created."}},
        {"maximum message size", [](syslog::UdpConfig& c) { c.maxMessageSize = 500; }, {}},
        {"history size",
         [](syslog::UdpConfig& c) { c.historySize = 10; },
         {"{0}Changing session history size to 10.", "{0}Session history size has been changed to 10."}},
        {"access rules",
         [](syslog::UdpConfig& c) {
             c.aclRules = {{{}, {}, {}, false}};
         },
         {"{0}ACL has 1 'deny' rule(s) and 0 'allow' rule(s) (0 with traffic limitation)."}},
        {"warning on denial", [](syslog::UdpConfig& c) { c.warnOnAclDeny = false; }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto port = freePort();
        syslog::Receiver receiver(1, deliveries.handler());
        receiver.apply({{record(port)}, {}, {}});
        ASSERT_TRUE(log.waitFor("[Receiver] Thread 1/1 has been started."));

        auto changed = record(port);
        c.change(changed);
        log.clear();
        receiver.apply({{changed}, {}, {}});
        Lines expected{"[Receiver] Applying new configuration...",
                       "[Receiver] 1 UDP interface(s) in the initialization list."};
        for (const auto& line : c.lines)
            expected.push_back(fmt::format(fmt::runtime(line), about(port)));
        expected.push_back("[Receiver] UDP initialization has been finished: 1 active interface(s).");
        EXPECT_EQ(applyingLines(log), expected);
        log.clear();
    }
}

TEST_F(ReceiverTest, StreamInterfacesAreReconciledAfterUdpOnes) {
    const auto ports = freePorts(2);
    syslog::TcpConfig tcp;
    static_cast<syslog::UdpConfig&>(tcp) = record(ports[1]);
    const auto tcpAbout = "[Receiver] (Interface TCP/127.0.0.1:" + std::to_string(ports[1]) + ") ";

    syslog::Receiver receiver(1, deliveries.handler());
    receiver.apply({{record(ports[0])}, {tcp}, {}});
    // apply() logs its lines before it returns.
    ASSERT_TRUE(log.contains("[Receiver] TCP initialization has been finished: 1 active interface(s)."));
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket client(io);
        client.connect({make_address("127.0.0.1"), ports[1]});
        boost::asio::write(client, boost::asio::buffer(std::string_view("<13>over tcp\n")));
        // The one worker accepts, reads and delivers; the bound only ends a test that would hang.
        ASSERT_TRUE(waitUntil([&] { return !deliveries.all().empty(); }, std::chrono::seconds(30)));
    }
    EXPECT_EQ(deliveries.all(), Lines{"TCP/127.0.0.1:" + std::to_string(ports[1])});

    // Same socket settings: updated in place. Another buffer size: a new listening socket.
    log.clear();
    receiver.apply({{record(ports[0])}, {tcp}, {}});
    EXPECT_FALSE(log.contains(tcpAbout + "Interface has been destroyed."));
    tcp.socketBufferSize = 65536;
    log.clear();
    receiver.apply({{}, {tcp}, {}});
    const auto lines = applyingLines(log);
    const auto position = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) - lines.begin();
    };
    EXPECT_LT(position("[Receiver] 1 UDP interface(s) have been removed."),
              position("[Receiver] 1 TCP interface(s) have been removed."));
    EXPECT_LT(position("[Receiver] 1 TCP interface(s) have been removed."),
              position("[Receiver] 1 TCP interface(s) have been created."));
    EXPECT_LT(position("[Receiver] 1 TCP interface(s) have been created."), static_cast<std::ptrdiff_t>(lines.size()));
}

TEST_F(ReceiverTest, DestructionRemovesTheInterfacesThenJoinsTheThreads) {
    const auto port = freePort();
    auto receiver = std::make_unique<syslog::Receiver>(1, deliveries.handler());
    receiver->apply({{record(port)}, {}, {}});
    ASSERT_TRUE(log.waitFor("[Receiver] Thread 1/1 has been started."));

    log.clear();
    receiver.reset();
    const auto texts = log.texts();
    EXPECT_EQ(
        applyingLines(log),
        (Lines{"[Receiver] Applying new configuration...", "[Receiver] 0 UDP interface(s) in the initialization list.",
               destroyed(port), "[Receiver] 1 UDP interface(s) have been removed.",
               "[Receiver] Waiting for thread 1/1 to finish...", "[Receiver] Thread 1/1 has finished its work."}));
    const auto stopped = std::find(texts.begin(), texts.end(), "[Receiver] Thread 1/1 has been stopped.");
    const auto finished = std::find(texts.begin(), texts.end(), "[Receiver] Thread 1/1 has finished its work.");
    ASSERT_NE(stopped, texts.end());
    EXPECT_LT(stopped, finished);
}

TEST_F(ReceiverTest, ZeroThreadsAreRejected) {
    EXPECT_THROW(syslog::Receiver(0, deliveries.handler()), std::invalid_argument);
}

} // namespace
