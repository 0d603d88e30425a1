/*
 * Tests the UDP receiving interface over loopback sockets. The fixture runs one io_context on a
 * worker thread, and each test builds interfaces on it through make or makeGated. Datagrams come
 * from Sender sockets, and each test then checks four things: the copies kept by Deliveries, the
 * captured log lines, and the interface's status and its history or report. Some tests hold a
 * gated handler so that the single receive loop stalls and the system drops datagrams. Teardown
 * order matters: interfaces are destroyed first, then the work guard is released and the worker
 * joined.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/system_error.hpp>

#include "support/LogCapture.hpp"
#include "support/WaitUntil.hpp"
#include "syslog/core/EndpointText.hpp"
#include "syslog/udp/UdpInterface.hpp"

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using spdlog::level::level_enum;
using testing_support::LogCapture;
using testing_support::waitUntil;

// Builds the interface's address key from text through make_address, which throws on text that
// parses as neither IPv4 nor IPv6.
syslog::AddressKey key(const char* text) {
    return syslog::makeAddressKey(make_address(text));
}

// One handler call with its label and message copied into owned strings, so the record stays valid
// after the call returns.
struct Delivery {
    syslog::InterfaceKind kind;
    std::string label;
    syslog::AddrPort peer;
    std::string message;
};

// The handler of the interface under test: keeps a copy of everything delivered.
class Deliveries {
public:
    // The lambda captures this, so every interface holding it must be destroyed before this
    // object; the mutex is needed because the handler runs on the worker thread while the test
    // reads.
    syslog::MessageHandler handler() {
        return [this](syslog::TimePoint, const syslog::InterfaceSource& source, const syslog::AddrPort& peer,
                      std::string_view message) {
            std::lock_guard guard(mutex);
            list.push_back({source.kind, std::string(source.label), peer, std::string(message)});
        };
    }
    // Polls until at least count deliveries have been kept and returns what waitUntil returns, so
    // a missing delivery fails the assertion instead of hanging.
    bool waitForCount(std::size_t count) {
        return waitUntil([&] { return all().size() >= count; });
    }
    // Returns a copy taken under the lock, so callers can iterate while the worker keeps
    // appending.
    std::vector<Delivery> all() {
        std::lock_guard guard(mutex);
        return list;
    }
    // Used between loop cases, so the next case's waitForCount counts only its own deliveries.
    void clear() {
        std::lock_guard guard(mutex);
        list.clear();
    }
    // Payloads only, in the order the handler received them.
    std::vector<std::string> messages() {
        std::vector<std::string> result;
        for (const auto& delivery : all())
            result.push_back(delivery.message);
        return result;
    }

private:
    std::mutex mutex;
    std::vector<Delivery> list;
};

// A peer on loopback with a port of its own.
class Sender {
public:
    // Binding to port 0 lets the system pick a free port; the socket's own io_context is never run
    // because send_to is synchronous.
    explicit Sender(const char* address = "127.0.0.1")
        : socket(io, udp::endpoint(make_address(address), 0)) {}
    // Sends to the sender's own bound address, so a "::1" sender reaches ::1 and the default one
    // reaches 127.0.0.1.
    void send(std::string_view payload, std::uint16_t port) {
        socket.send_to(boost::asio::buffer(payload.data(), payload.size()),
                       udp::endpoint(socket.local_endpoint().address(), port));
    }
    // Names the destination explicitly, for the wildcard interfaces, which are not bound to the
    // sender's address.
    void sendTo(std::string_view payload, const char* address, std::uint16_t port) {
        socket.send_to(boost::asio::buffer(payload.data(), payload.size()), udp::endpoint(make_address(address), port));
    }
    std::uint16_t port() const { return socket.local_endpoint().port(); }
    // The peer as the interface's log lines spell it, for building expected lines.
    std::string text() const { return syslog::endpointText(socket.local_endpoint()); }

private:
    boost::asio::io_context io;
    udp::socket socket;
};

// Opens and binds an IPv6 socket to ::1 using the error_code overloads, so nothing throws; bind is
// tried only if open succeeded, and either failure gives false.
bool ipv6LoopbackWorks() {
    boost::asio::io_context io;
    boost::system::error_code error;
    udp::socket probe(io);
    probe.open(udp::v6(), error);
    if (!error) probe.bind(udp::endpoint(make_address("::1"), 0), error);
    return !error;
}

// Port 0 lets the system choose; tests read the chosen port back through localPort.
syslog::UdpConfig loopbackConfig(std::uint16_t maxMessageSize = 100, const char* address = "127.0.0.1") {
    syslog::UdpConfig config;
    config.localAddress = address;
    config.port = 0;
    config.maxMessageSize = maxMessageSize;
    config.socketBufferSize = 0; // the system's size: the log lines stay the same everywhere
    return config;
}

// Member order matters: io and work exist before the worker starts running io, and the work guard
// keeps run from returning while nothing is pending.
class UdpInterfaceTest : public ::testing::Test {
protected:
    ~UdpInterfaceTest() override {
        // Interfaces wait for their cancelled receive, which needs the worker.
        interfaces.clear();
        // Releasing the guard lets run return once the cancelled receives are done; without it the
        // join below would never finish.
        work.reset();
        worker.join();
    }

    // The interface lives behind a unique_ptr, so the returned reference stays valid as the vector
    // grows; if the constructor throws, nothing is added.
    syslog::UdpInterface& make(const syslog::UdpConfig& config) {
        return *interfaces.emplace_back(std::make_unique<syslog::UdpInterface>(io, config, deliveries.handler()));
    }

    // An interface with a receive buffer of 4 KiB whose handler counts its calls in `entered` and then
    // waits at `gate`: while the test holds the gate, the handler holds the only receive loop, and the
    // system drops what the buffer cannot keep. The handler takes the gate inside the interface's mutex,
    // so the test must take the gate only once the interface exists.
    syslog::UdpInterface& makeGated(std::mutex& gate, std::atomic<std::uint64_t>& entered) {
        auto config = loopbackConfig(100);
        // Small enough that a burst of 100-octet datagrams overflows it while the handler waits.
        config.socketBufferSize = 4096;
        return *interfaces.emplace_back(std::make_unique<syslog::UdpInterface>(
            io, config, [&](syslog::TimePoint, std::string_view, const syslog::AddrPort&, std::string_view) {
                // Counted before waiting, so the test can see the handler has started even while
                // it is blocked at the gate.
                ++entered;
                // The lock is dropped at once: the handler only waits, and only while the test
                // holds the gate.
                std::lock_guard wait(gate);
            }));
    }

    static std::string labelOf(syslog::UdpInterface& udp) { return udp.currentStatus().label; }

    // Holds the interface's lock across read, change and write, so the change starts from the
    // configuration in force.
    void update(syslog::UdpInterface& udp, auto change) {
        auto lock = udp.lock();
        auto config = udp.configuration();
        change(config);
        udp.update(config);
    }

    // Captures from trace up, so the trace-level denial line is also seen.
    LogCapture log{spdlog::level::trace};
    Deliveries deliveries;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread worker{[this] { io.run(); }};
    std::vector<std::unique_ptr<syslog::UdpInterface>> interfaces;
};

TEST_F(UdpInterfaceTest, DatagramsUpToTheBufferArriveWholeLongerOnesCut) {
    auto& udp = make(loopbackConfig(100));
    // With 0 as the socket buffer size there is no buffer line, so creation logs exactly the two
    // lines below.
    const auto label = "UDP/127.0.0.1:" + std::to_string(udp.localPort());
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{
                  "[Receiver] (Interface " + label + ") Session history size has been changed to 1000.",
                  "[Receiver] (Interface " + label + ") Interface has been created. Maximum message size = 100."}));

    struct Case {
        std::string_view name;
        std::size_t sent;
        std::size_t delivered;
    };
    // Each case is filled with its own letter, 'a' + i, so every delivery can be matched to its
    // datagram in order.
    const Case cases[] = {
        {"exactly the maximum", 100, 100},
        {"one octet more is cut", 101, 100},
        {"far longer is cut", 1000, 100},
        {"the next short one arrives whole", 1, 1},
    };
    Sender sender;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        sender.send(std::string(cases[i].sent, 'a' + i), udp.localPort());
    ASSERT_TRUE(deliveries.waitForCount(std::size(cases)));

    const auto all = deliveries.all();
    ASSERT_EQ(all.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(all[i].message, std::string(cases[i].delivered, 'a' + i));
        EXPECT_EQ(all[i].kind, syslog::InterfaceKind::Udp);
        EXPECT_EQ(all[i].label, label);
        EXPECT_EQ(all[i].peer, (syslog::AddrPort{key("127.0.0.1"), sender.port()}));
    }
    // The 100-, 101- and 1000-octet datagrams each log 100 received octets; only the 1-octet one
    // differs.
    EXPECT_EQ(log.count("[Receiver] (Interface " + label + ") 100 octet(s) have been received from " + sender.text()),
              3u);
    const auto status = udp.currentStatus();
    EXPECT_EQ(status.messagesAccepted, 4u);
    // 100 + 100 + 100 + 1 = 301.
    EXPECT_EQ(status.octetsAccepted, 301u);
    // The 101- and 1000-octet datagrams are cut; exactly 100 is not.
    EXPECT_EQ(status.datagramsCut, 2u);
    EXPECT_NE(status.lastMessageTime, syslog::TimePoint{});
}

TEST_F(UdpInterfaceTest, DatagramsTheSystemDropsAreCountedAndWarnedOfOnce) {
    // The handler holds the interface's only receive loop while a burst arrives, far more than a
    // receive buffer of 4 KiB can keep.
    std::mutex gate;
    std::atomic<std::uint64_t> entered{0};
    auto& udp = makeGated(gate, entered);
    // Taken only after makeGated returned, as makeGated's comment requires.
    std::unique_lock closed(gate);
    Sender sender;
    sender.send("first", udp.localPort());
    // Once "first" is inside the handler, the only receive loop is held and later datagrams queue
    // in the 4 KiB buffer.
    ASSERT_TRUE(waitUntil([&] { return entered.load() == 1; }));
    // 300 datagrams of 100 octets, about 30000 octets, far more than the buffer keeps.
    for (int i = 0; i < 300; ++i)
        sender.send(std::string(100, 'x'), udp.localPort());
    closed.unlock();
    // Every datagram queued after the drops carries the count, which the warning tells. One sent at
    // once may find the buffer still full and be dropped too, so a few are sent, each once the one
    // before had time to arrive.
    const auto warnings = [&] {
        std::size_t count = 0;
        for (const auto& text : log.texts())
            count += text.ends_with("dropped by the system since the last report: the receive buffer is full.");
        return count;
    };
    // At most 100 tries of about 50 ms each, stopping at the first warning.
    for (int attempt = 0; attempt < 100 && warnings() == 0; ++attempt) {
        sender.send("after the burst", udp.localPort());
        waitUntil([&] { return warnings() > 0; }, std::chrono::milliseconds(50));
    }
    // Some of the burst fitted in the buffer, so the count is above zero and below 300.
    const auto dropped = udp.currentStatus().datagramsDroppedBySystem;
    ASSERT_GT(dropped, 0u);
    EXPECT_LT(dropped, 300u);
    // Waited for, because the warning may be logged after the status counter changes.
    ASSERT_TRUE(waitUntil([&] {
        return log.count("[Receiver] (Interface " + labelOf(udp) + ") " + std::to_string(dropped) +
                         " datagram(s) dropped by the system since the last report: the "
                         "receive buffer is full.") == 1;
    }));
    // The later retries must not repeat the warning.
    EXPECT_EQ(warnings(), 1u);
}

// The count of the system's drops that /proc/net/udp shows for the IPv4 socket bound to this port.
std::optional<std::uint64_t> procDrops(std::uint16_t port) {
    // Linux's table of IPv4 UDP sockets; an unreadable file just makes getline fail and gives
    // nullopt.
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line); // the heading
    char local[16];
    // The local address column ends in the port as four uppercase hex digits, e.g. port 5140 gives
    // ":1414".
    std::snprintf(local, sizeof local, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words{std::istream_iterator<std::string>(fields), {}};
        // The drops count is the last column of a full row; the first row whose local address ends
        // in that port is taken.
        if (words.size() >= 13 && words[1].ends_with(local)) return std::stoull(words.back());
    }
    return std::nullopt;
}

// The buffer stays full until the handler is done: no datagram queued after the drops carries their
// count, and the status and the report still tell the system's own count, as /proc/net/udp does.
TEST_F(UdpInterfaceTest, DropsAfterTheLastDatagramQueuedAreCounted) {
    std::mutex gate;
    std::atomic<std::uint64_t> entered{0};
    auto& udp = makeGated(gate, entered);
    std::unique_lock closed(gate);
    Sender sender;
    sender.send("first", udp.localPort());
    ASSERT_TRUE(waitUntil([&] { return entered.load() == 1; }));
    const std::uint64_t burst = 300;
    for (std::uint64_t i = 0; i < burst; ++i)
        sender.send(std::string(100, 'x'), udp.localPort());
    // Read while the handler still blocks and after every send returned, so it counts the burst's
    // drops.
    const auto dropped = procDrops(udp.localPort());
    ASSERT_TRUE(dropped);
    ASSERT_GT(*dropped, 0u);
    closed.unlock();
    // Every datagram the system kept reaches the handler: 1 for "first" plus the burst minus the
    // drops.
    ASSERT_TRUE(waitUntil([&] { return entered.load() == 1 + burst - *dropped; }));
    EXPECT_EQ(udp.currentStatus().datagramsDroppedBySystem, *dropped);
    // A deadline 10 s ahead, so the report is due now.
    const auto report = udp.reportBefore(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->status.datagramsDroppedBySystem, *dropped);
    // No further drops happened after the gate opened.
    EXPECT_EQ(procDrops(udp.localPort()), dropped);
}

TEST_F(UdpInterfaceTest, RaisedMaximumTakesEffectAfterTheNextDatagram) {
    auto& udp = make(loopbackConfig(100));
    const auto label = "UDP/127.0.0.1:" + std::to_string(udp.localPort());
    // Raised before any datagram arrives, yet the receive already posted still uses the 100-octet
    // buffer.
    update(udp, [](syslog::UdpConfig& config) { config.maxMessageSize = 200; });

    Sender sender;
    // Caught by the old buffer and cut to 100; the resize only happens after it.
    sender.send(std::string(150, 'x'), udp.localPort());
    ASSERT_TRUE(log.waitFor("[Receiver] (Interface " + label + ") Maximum message size has been changed to 200."));
    sender.send(std::string(150, 'y'), udp.localPort());
    ASSERT_TRUE(deliveries.waitForCount(2));
    EXPECT_EQ(deliveries.messages(), (std::vector<std::string>{std::string(100, 'x'), std::string(150, 'y')}));

    const auto texts = log.texts();
    ASSERT_GE(texts.size(), 4u);
    // The last four lines: the cut receive, the resize, the change and the whole 150-octet
    // receive.
    const std::vector<std::string> resizing(texts.end() - 4, texts.end());
    EXPECT_EQ(resizing,
              (std::vector<std::string>{
                  "[Receiver] (Interface " + label + ") 100 octet(s) have been received from " + sender.text(),
                  "[Receiver] (Interface " + label + ") Changing buffer size to accept maximum message size = 200.",
                  "[Receiver] (Interface " + label + ") Maximum message size has been changed to 200.",
                  "[Receiver] (Interface " + label + ") 150 octet(s) have been received from " + sender.text()}));
    EXPECT_EQ(udp.currentStatus().maxMessageSize, 200);
}

TEST_F(UdpInterfaceTest, DeniedDatagramIsCountedButNotDeliveredUntilTheRulesChange) {
    struct Case {
        bool warnOnAclDeny;
        level_enum level;
    };
    // The same denial is logged at warn or at trace depending on warnOnAclDeny.
    for (const auto c : {Case{true, spdlog::level::warn}, Case{false, spdlog::level::trace}}) {
        SCOPED_TRACE(c.warnOnAclDeny);
        auto config = loopbackConfig();
        config.warnOnAclDeny = c.warnOnAclDeny;
        config.aclRules = {{key("10.0.0.0"), key("10.255.255.255"), {}, true}}; // loopback: implicit deny
        auto& udp = make(config);
        const auto label = "UDP/127.0.0.1:" + std::to_string(udp.localPort());
        EXPECT_TRUE(log.contains("[Receiver] (Interface " + label +
                                 ") ACL has 0 'deny' rule(s) and 1 'allow' rule(s) (0 with traffic limitation)."));

        Sender sender;
        sender.send("hello", udp.localPort());
        // The status counts the denial, but nothing is delivered, so only the status can be
        // awaited.
        ASSERT_TRUE(waitUntil([&] { return udp.currentStatus().messagesDenied == 1; }));
        const testing_support::LogLine denial{c.level, "[Receiver] (Interface " + label + ") 5 octet(s) from " +
                                                           sender.text() +
                                                           " have been discarded. Rejected by the interface ACL."};
        const auto lines = log.lines();
        // Level and text must match, and the line appears exactly once.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), denial), 1);
        const auto status = udp.currentStatus();
        EXPECT_EQ(status.octetsDenied, 5u);
        EXPECT_EQ(status.messagesAccepted, 0u);
        const auto history = udp.currentHistory();
        // A denied peer gets no history record.
        EXPECT_EQ(history.filled, 0u);
        EXPECT_TRUE(history.index.empty());
        // The refused address is kept apart from the peer records, for the report.
        const auto report = udp.reportBefore(std::chrono::steady_clock::now() + std::chrono::seconds(5));
        ASSERT_TRUE(report);
        // The report keeps the refused address and counts its refusals.
        ASSERT_EQ(report->refused.size(), 1u);
        EXPECT_EQ(report->refused[0].address, key("127.0.0.1"));
        EXPECT_EQ(report->refused[0].refusals, 1u);

        // The very next datagram is judged by the new rules.
        update(udp, [](syslog::UdpConfig& changed) {
            changed.aclRules = {{key("127.0.0.0"), key("127.255.255.255"), {}, true}};
        });
        sender.send("again", udp.localPort());
        ASSERT_TRUE(deliveries.waitForCount(1));
        EXPECT_EQ(deliveries.messages(), std::vector<std::string>{"again"});
        // The earlier denial stays counted after the rules change.
        EXPECT_EQ(udp.currentStatus().messagesDenied, 1u);
        EXPECT_EQ(udp.currentHistory().filled, 1u);

        // Destroys the interface and forgets its deliveries, so the next case starts with none.
        interfaces.clear();
        deliveries.clear();
    }
}

TEST_F(UdpInterfaceTest, EmptyDatagramIsSkippedAndTheLoopGoesOn) {
    auto& udp = make(loopbackConfig());
    Sender sender;
    // An empty datagram is neither delivered nor counted, and the receive loop keeps going.
    sender.send("", udp.localPort());
    sender.send("x", udp.localPort());
    ASSERT_TRUE(deliveries.waitForCount(1));
    EXPECT_EQ(deliveries.messages(), std::vector<std::string>{"x"});
    const auto status = udp.currentStatus();
    EXPECT_EQ(status.messagesAccepted, 1u);
    EXPECT_EQ(status.octetsAccepted, 1u);
    // The loop is still receiving after the empty datagram.
    EXPECT_EQ(status.state, syslog::UdpInterface::Receiving);
}

TEST_F(UdpInterfaceTest, TrafficLimitDropsTheExcessOfEachPeer) {
    // Every datagram below has to be handled within one calendar second: start early in one.
    const auto earlyInASecond = [] {
        const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
        // The part of the current second already gone must be under 200 ms.
        return sinceEpoch - std::chrono::floor<std::chrono::seconds>(sinceEpoch) < std::chrono::milliseconds(200);
    };
    struct Case {
        std::uint16_t historySize;
        std::uint64_t accepted;
        std::uint64_t dropped;
    };
    // Without history slots no record is kept, and so no limit can be applied.
    for (const auto c : {Case{1000, 3, 3}, Case{0, 6, 0}}) {
        SCOPED_TRACE(c.historySize);
        auto config = loopbackConfig();
        config.historySize = c.historySize;
        // With this limit the first peer gets 2 of its 5 datagrams through and 3 dropped, and the
        // second peer's 1 arrives: 3 accepted and 3 dropped when history is kept.
        config.aclRules = {{key("127.0.0.0"), key("127.255.255.255"), {2, 0}, true}};
        auto& udp = make(config);
        const auto label = "UDP/127.0.0.1:" + std::to_string(udp.localPort());
        Sender first, second;
        // Waits up to 2 s for the start of a second, so all six sends land in one calendar second.
        ASSERT_TRUE(waitUntil(earlyInASecond, std::chrono::seconds(2)));
        for (int i = 0; i < 5; ++i)
            first.send("a", udp.localPort());
        second.send("b", udp.localPort());
        // Waits until all six datagrams have been judged, either accepted or dropped.
        ASSERT_TRUE(waitUntil([&] {
            const auto status = udp.currentStatus();
            return status.messagesAccepted + status.messagesDropped == 6;
        }));

        const auto status = udp.currentStatus();
        EXPECT_EQ(status.messagesAccepted, c.accepted);
        EXPECT_EQ(status.messagesDropped, c.dropped);
        // Each datagram is one octet, so octets dropped equal messages dropped.
        EXPECT_EQ(status.octetsDropped, c.dropped);
        EXPECT_EQ(log.count("[Receiver] (Interface " + label + ") 1 octet(s) from " + first.text() +
                            " have been discarded. Too many messages/octets per second."),
                  c.dropped);
        ASSERT_FALSE(deliveries.messages().empty());
        EXPECT_EQ(deliveries.messages().back(), "b") << "the second peer has a window of its own";

        const auto history = udp.currentHistory();
        if (c.historySize == 0) {
            EXPECT_TRUE(history.records.empty());
        } else {
            // One record per peer, and the two senders have different ports.
            ASSERT_EQ(history.filled, 2u);
            // The history index is keyed by address and port.
            const auto& record = history.records[history.index.at({key("127.0.0.1"), first.port()})];
            EXPECT_EQ(record.messagesAccepted, 2u);
            EXPECT_EQ(record.messagesRefused, 3u);
            EXPECT_EQ(record.limit, (syslog::TrafficLimit{2, 0}));
        }
        interfaces.clear();
        deliveries.clear();
    }
}

TEST_F(UdpInterfaceTest, Ipv6LoopbackAndBothWildcardsOnOnePort) {
    if (!ipv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback";
    // Interfaces bound to ::1 are labelled with the address in brackets.
    auto& loopback = make(loopbackConfig(100, "::1"));
    Sender sender("::1");
    sender.send("v6", loopback.localPort());
    ASSERT_TRUE(deliveries.waitForCount(1));
    const auto delivered = deliveries.all().front();
    EXPECT_EQ(delivered.label, "UDP/[::1]:" + std::to_string(loopback.localPort()));
    EXPECT_EQ(delivered.peer, (syslog::AddrPort{{1, 0}, sender.port()}));
    EXPECT_TRUE(log.contains("[Receiver] (Interface " + delivered.label +
                             ") 2 octet(s) have been received from [::1]:" + std::to_string(sender.port())));

    // An IPv6 socket is kept to IPv6, so both wildcards can listen on the same port, each for its family.
    auto& anyV4 = make(loopbackConfig(100, "0.0.0.0"));
    auto config = loopbackConfig(100, "::");
    // The IPv6 wildcard reuses the IPv4 wildcard's port, which works only because its socket is
    // kept to IPv6.
    config.port = anyV4.localPort();
    auto& anyV6 = make(config);
    const auto port = std::to_string(anyV4.localPort());
    EXPECT_EQ(labelOf(anyV6), "UDP/[::]:" + port);
    Sender v4, v6("::1");
    v4.sendTo("to v4", "127.0.0.1", anyV4.localPort());
    // Only the "::" interface listens on IPv6, so this reaches it alone.
    v6.sendTo("to v6", "::1", anyV4.localPort());
    // The earlier "v6" delivery plus one for each wildcard.
    ASSERT_TRUE(deliveries.waitForCount(3));
    std::vector<std::string> labelled;
    for (const auto& delivery : deliveries.all())
        labelled.push_back(delivery.label + " " + delivery.message);
    EXPECT_EQ(std::count(labelled.begin(), labelled.end(), "UDP/0.0.0.0:" + port + " to v4"), 1);
    EXPECT_EQ(std::count(labelled.begin(), labelled.end(), "UDP/[::]:" + port + " to v6"), 1);
}

TEST_F(UdpInterfaceTest, SetUpFailuresThrowWithTheFailingStep) {
    boost::asio::io_context other;
    // Holds a loopback port on its own io_context, so binding the same port fails.
    udp::socket blocker(other, udp::endpoint(make_address("127.0.0.1"), 0));
    auto taken = loopbackConfig();
    taken.port = blocker.local_endpoint().port();
    // "1.2.3" parses neither as IPv4 nor as IPv6.
    auto notAnAddress = loopbackConfig(100, "1.2.3");

    struct Case {
        std::string_view name;
        syslog::UdpConfig config;
        std::string_view context;
    };
    const Case cases[] = {
        {"address that parses neither way", notAnAddress, "make_address"},
        {"port bound by another socket", taken, "bind: Address already in use"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            make(c.config);
            ADD_FAILURE() << "no exception";
        } catch (const boost::system::system_error& error) {
            // The start of the exception text names the step that failed.
            EXPECT_EQ(std::string_view(error.what()).substr(0, c.context.size()), c.context) << error.what();
        }
    }
    // A throwing constructor leaves nothing in interfaces.
    EXPECT_TRUE(interfaces.empty());
}

TEST_F(UdpInterfaceTest, SocketBufferLineTellsWhatTheSystemKept) {
    const auto label = [](syslog::UdpInterface& udp) { return "[Receiver] (Interface " + labelOf(udp) + ") "; };
    auto none = loopbackConfig();
    auto granted = loopbackConfig();
    granted.socketBufferSize = 65536;
    auto capped = loopbackConfig();
    capped.socketBufferSize = std::numeric_limits<std::uint32_t>::max(); // beyond what a socket option can hold

    auto& withNone = make(none);
    // Without a requested size, no socket buffer line is logged.
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{label(withNone) + "Session history size has been changed to 1000.",
                                        label(withNone) + "Interface has been created. Maximum message size = 100."}));
    log.clear();

    auto& withGranted = make(granted);
    ASSERT_FALSE(log.lines().empty());
    // A size the system grants is reported at debug level as the first line.
    EXPECT_EQ(log.lines().front(),
              (testing_support::LogLine{spdlog::level::debug,
                                        label(withGranted) + "Socket buffer size has been changed to 65536."}));
    log.clear();

    auto& withCapped = make(capped);
    ASSERT_FALSE(log.lines().empty());
    // The size the system kept depends on the host, so only the level, the start and the end of
    // the line are checked.
    const auto first = log.lines().front();
    const std::string prefix = label(withCapped) + "Socket buffer size is ";
    const std::string suffix = " instead of 4294967295: the system limit net.core.rmem_max applies.";
    EXPECT_EQ(first.level, spdlog::level::warn);
    EXPECT_EQ(first.text.substr(0, prefix.size()), prefix);
    ASSERT_GE(first.text.size(), suffix.size());
    EXPECT_EQ(first.text.substr(first.text.size() - suffix.size()), suffix);
    // No line may claim the requested size was set.
    for (const auto& text : log.texts())
        EXPECT_EQ(text.find("has been changed to 4294967295"), std::string::npos);
}

TEST_F(UdpInterfaceTest, DestroyingAnIdleInterfaceLogsOnlyItsEnd) {
    auto& udp = make(loopbackConfig());
    const auto label = labelOf(udp);
    log.clear();
    // Destruction must not wait long for the cancelled receive.
    const auto start = std::chrono::steady_clock::now();
    interfaces.clear();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    // After the log is cleared, destruction adds only this one debug line.
    EXPECT_EQ(log.lines(),
              (std::vector<testing_support::LogLine>{
                  {spdlog::level::debug, "[Receiver] (Interface " + label + ") Interface has been destroyed."}}));
}

} // namespace
