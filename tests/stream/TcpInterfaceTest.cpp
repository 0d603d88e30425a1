/*
 * Tests a TCP syslog receiving interface by connecting loopback clients to it, run on one or two
 * I/O threads through the parameterized fixture; the single-thread alias holds the tests whose
 * outcome depends on the order in which handlers run. Each test sets fields of `config`, and
 * possibly replaces `handler`, before `start()`, because the interface takes both when it is
 * constructed. The handler copies each delivered message into the inbox, and the log capture
 * records the interface's lines so that a test can wait for an exact text. The descriptor-shortage
 * and receive-buffer tests change process limits and thread capabilities through Linux system
 * calls and restore them before they return.
 */
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "Loopback.hpp"
#include "support/LogCapture.hpp"
#include "support/WaitUntil.hpp"
#include "syslog/core/AddressKey.hpp"
#include "syslog/core/EndpointText.hpp"
#include "syslog/stream/TcpInterface.hpp"

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using stream_testing::Client;
using stream_testing::Inbox;
using stream_testing::IoThreads;
using testing_support::LogCapture;
using testing_support::LogLine;
using testing_support::waitUntil;

namespace {

// Turns address text into the interface's address key, so expectations compare with the keys of
// delivered peers; `make_address` throws on text that is not an address.
syslog::AddressKey keyOf(const char* address) {
    return syslog::makeAddressKey(boost::asio::ip::make_address(address));
}

// A rule whose range is the single address, low and high bound alike; the last field true makes it
// an allow rule, since a rule with false is counted as 'deny' in the settings line of
// LogsTheOptionalSettingsThatAreSet.
syslog::AclRule allowOnly(const char* address, syslog::TrafficLimit limit = {}) {
    return {keyOf(address), keyOf(address), limit, true};
}

// A TCP interface on 127.0.0.1 with a port of the system's choosing, run by `GetParam()` I/O threads.
class TcpInterfaceTest : public ::testing::TestWithParam<int> {
protected:
    // Port 0 lets the system pick a free port, found afterwards through `server()`; the label
    // keeps the configured 0, as in "TCP/[::1]:0".
    TcpInterfaceTest() {
        config.localAddress = "127.0.0.1";
        config.port = 0;
    }

    // Threads come first: the interface is built and torn down on them. Calling it again replaces
    // the threads, which is why RefusesPeersThatTheRulesDeny resets them and restarts `io` in
    // between.
    void start() {
        threads.emplace(io, GetParam());
        interface = std::make_unique<syslog::TcpInterface>(io, config, handler);
    }

    tcp::endpoint server() { return interface->boundEndpoint(); }
    std::string label() { return interface->statusSnapshot().label; }
    std::string interfaceLine(const std::string& text) { return "[Receiver] (Interface " + label() + ") " + text; }
    // The client's own local endpoint is the peer the server sees, so it names the session in the
    // server's lines.
    std::string clientLine(const Client& client, const std::string& text) {
        return "[Receiver] (Client " + syslog::makeLabel("TCP", client.endpoint()) + ") " + text;
    }
    // Waits until the interface has admitted a client and counted `count` of them.
    bool waitForClients(std::size_t count) {
        // The count appears in the line the interface writes after admitting a client, so waiting
        // for "2 client(s)" also means the second one is in.
        return capture.waitFor(interfaceLine(std::to_string(count) + " client(s) are connected."));
    }

    LogCapture capture;
    syslog::TcpConfig config;
    boost::asio::io_context io;
    Inbox inbox;
    // A test may replace this before `start()`; the interface keeps the handler it was given at
    // construction.
    syslog::MessageHandler handler = [this](syslog::TimePoint, const syslog::InterfaceSource& source,
                                            const syslog::AddrPort& peer,
                                            std::string_view message) { inbox.add(source, peer, message); };
    std::optional<IoThreads> threads; // outlives the interface: its destructor needs them
    std::unique_ptr<syslog::TcpInterface> interface;
};

using TcpInterfaceSingleThreadTest = TcpInterfaceTest;

} // namespace

// Two clients at once, one framing by line feed and one by octet count, must come out whole, in
// order per client, and with no two handler calls overlapping.
TEST_P(TcpInterfaceTest, DeliversMessagesOfTwoClientsOneAtATime) {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    // Notices a call entering while another runs.
    handler = [&](syslog::TimePoint, const syslog::InterfaceSource& source, const syslog::AddrPort& peer,
                  std::string_view message) {
        // A second call entering while one runs lifts the counter above 1.
        if (++inside != 1) overlapped = true;
        std::this_thread::sleep_for(100us); // widens the window in which a second call could enter
        inbox.add(source, peer, message);
        --inside;
    };
    start();

    // Each second-client frame is "<length> <message>", e.g. "12 <13>second 0"; `octets` counts
    // only message bodies, without line feeds or length prefixes, which is what `octetsAccepted`
    // must equal.
    constexpr int perClient = 200;
    Client first(server()), second(server());
    std::string firstStream, secondStream;
    std::uint64_t octets = 0;
    for (int i = 0; i < perClient; ++i) {
        const auto a = "<13>first " + std::to_string(i);
        const auto b = "<13>second " + std::to_string(i);
        firstStream += a + "\n";
        secondStream += std::to_string(b.size()) + " " + b;
        octets += a.size() + b.size();
    }
    // Sent in slices so that reads of both clients alternate and cut frames apart.
    for (std::size_t at = 0; at < std::max(firstStream.size(), secondStream.size()); at += 97) {
        if (at < firstStream.size()) first.send(std::string_view(firstStream).substr(at, 97));
        if (at < secondStream.size()) second.send(std::string_view(secondStream).substr(at, 97));
    }
    ASSERT_TRUE(inbox.waitForSize(2 * perClient));

    EXPECT_FALSE(overlapped);
    std::map<std::uint16_t, std::vector<std::string>> byPort;
    for (auto& delivery : inbox.all()) {
        EXPECT_EQ(delivery.kind, syslog::InterfaceKind::Tcp);
        EXPECT_EQ(delivery.label, label());
        EXPECT_EQ(delivery.peer.address, keyOf("127.0.0.1"));
        byPort[delivery.peer.port].push_back(delivery.message);
    }
    ASSERT_EQ(byPort[first.port()].size(), perClient);
    ASSERT_EQ(byPort[second.port()].size(), perClient);
    for (int i = 0; i < perClient; ++i) {
        EXPECT_EQ(byPort[first.port()][i], "<13>first " + std::to_string(i));
        EXPECT_EQ(byPort[second.port()][i], "<13>second " + std::to_string(i));
    }
    const auto status = interface->statusSnapshot();
    EXPECT_EQ(status.messagesAccepted, 2u * perClient);
    EXPECT_EQ(status.octetsAccepted, octets);
    EXPECT_NE(status.lastMessageTime, syslog::TimePoint{});
}

// Each client is awaited until counted before the next connects, so the third is certainly the one
// beyond the limit of 2.
TEST_P(TcpInterfaceTest, RejectsClientsBeyondTheLimit) {
    config.maxClients = 2;
    start();
    Client first(server());
    ASSERT_TRUE(waitForClients(1));
    Client second(server());
    ASSERT_TRUE(waitForClients(2));
    Client third(server());

    EXPECT_TRUE(capture.waitFor(interfaceLine("A client request from " + syslog::endpointText(third.endpoint()) +
                                              " has been rejected. Maximum number of concurrent clients has been "
                                              "reached.")));
    EXPECT_TRUE(third.closedByServer());
    first.send("<13>a\n");
    second.send("<13>b\n");
    ASSERT_TRUE(inbox.waitForSize(2));
    // The rejected third client is never counted.
    EXPECT_FALSE(capture.contains(interfaceLine("3 client(s) are connected.")));
}

// At the limit with eviction on, the newcomer is admitted and the first, oldest, client is closed.
TEST_P(TcpInterfaceTest, EvictsTheOldestClientForANewOne) {
    config.maxClients = 2;
    config.evictOldestClient = true;
    start();
    Client first(server());
    ASSERT_TRUE(waitForClients(1));
    Client second(server());
    ASSERT_TRUE(waitForClients(2));
    Client third(server());

    // The evicted session is still listed until a later pass finds it gone.
    ASSERT_TRUE(waitForClients(3));
    EXPECT_TRUE(capture.contains(interfaceLine(
        "Maximum number of concurrent clients has been reached. The oldest client will be disconnected.")));
    EXPECT_TRUE(first.closedByServer());
    second.send("<13>b\n");
    third.send("<13>c\n");
    ASSERT_TRUE(inbox.waitForSize(2));
    // Only the oldest is evicted; the second keeps its session.
    EXPECT_EQ(capture.count(clientLine(second, "Disconnecting...")), 0u);
}

TEST_P(TcpInterfaceTest, AppliesTheLimitOfTheAdmittingRule) {
    config.aclRules = {allowOnly("127.0.0.1", {1, 0})};
    start();
    Client client(server());
    // One message per calendar second: of three sent at once, at most two (across a second boundary) pass.
    client.send("<13>a\n<13>b\n<13>c\n");
    ASSERT_TRUE(waitUntil([&] {
        const auto status = interface->statusSnapshot();
        return status.messagesAccepted + status.messagesDropped == 3;
    }));
    const auto status = interface->statusSnapshot();
    EXPECT_GE(status.messagesDropped, 1u);
    // Each message is 5 octets once its line feed is taken off ("<13>a"), so 2 dropped messages
    // mean 10 dropped octets.
    EXPECT_EQ(status.octetsDropped, 5 * status.messagesDropped);
    EXPECT_EQ(inbox.size(), status.messagesAccepted);
}

TEST_P(TcpInterfaceTest, DestroyingDisconnectsEveryClientFirst) {
    start();
    Client first(server());
    ASSERT_TRUE(waitForClients(1));
    Client second(server());
    ASSERT_TRUE(waitForClients(2));
    // The destroyed line must come after every session's disconnect and destroyed lines: sessions
    // end before the interface does.
    const auto destroyed = interfaceLine("Interface has been destroyed.");
    interface.reset();

    const auto texts = capture.texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), destroyed);
    for (const Client* client : {&first, &second}) {
        EXPECT_EQ(capture.count(clientLine(*client, "Disconnecting...")), 1u);
        EXPECT_EQ(capture.count(clientLine(*client, "Session has been destroyed.")), 1u);
    }
    EXPECT_TRUE(first.closedByServer());
    EXPECT_TRUE(second.closedByServer());
}

// Runs every TcpInterfaceTest once with one I/O thread and once with two, named "1Threads" and
// "2Threads".
INSTANTIATE_TEST_SUITE_P(IoThreadCounts, TcpInterfaceTest, ::testing::Values(1, 2),
                         [](const auto& info) { return std::to_string(info.param) + "Threads"; });

// With one I/O thread a departed client's handlers have all run before the next accept is handled,
// so the removal pass is deterministic.
TEST_P(TcpInterfaceSingleThreadTest, ArchivesADepartedClientWhenTheNextClientIsAdmitted) {
    config.aclRules = {allowOnly("127.0.0.1")};
    start();
    Client departing(server());
    departing.send("<13>a\n<13>b\n");
    ASSERT_TRUE(inbox.waitForSize(2));
    departing.close();
    ASSERT_TRUE(capture.waitFor(clientLine(departing, "Client has been disconnected.")));

    // A request that the rules refuse removes nothing.
    Client denied(server(), "127.0.0.2");
    ASSERT_TRUE(capture.waitFor(interfaceLine("A client request from " + syslog::endpointText(denied.endpoint()) +
                                              " has been discarded. Rejected by the interface ACL.")));
    // The history is still empty: a refused request does not run the removal pass that archives
    // departed sessions.
    EXPECT_EQ(interface->historySnapshot().filled, 0u);

    capture.clear();
    Client next(server());
    ASSERT_TRUE(waitForClients(1));
    // Admitting the next client runs the pass: the departed session goes into history slot 0 and
    // `next` moves on to 1.
    EXPECT_TRUE(capture.contains(interfaceLine("1 disconnected clients(s) have been removed.")));
    const auto history = interface->historySnapshot();
    ASSERT_EQ(history.filled, 1u);
    EXPECT_EQ(history.next, 1u);
    const auto& record = history.records[0];
    EXPECT_EQ(record.peer.port, departing.port());
    EXPECT_EQ(record.messagesAccepted, 2u);
    EXPECT_EQ(record.state, syslog::StreamSession::Disconnected);
    EXPECT_GE(record.ended, record.started);
    EXPECT_NE(record.started, syslog::TimePoint{});
}

// A client leaves while the next one connects, both seen by the same poll: the departed session's
// cancelled idle timer is still queued behind the accept. Destroying the session from the accept
// handler would wait for that timer on the only thread that can run it; it is left for a later pass.
TEST_P(TcpInterfaceSingleThreadTest, LeavesADepartedSessionWithQueuedHandlersForALaterPass) {
    // The idle timeout gives each session a pending timer, whose cancellation on departure queues
    // a handler.
    config.idleDisconnectSeconds = 60;
    start();
    Client departing(server());
    ASSERT_TRUE(waitForClients(1));

    std::promise<void> release;
    std::promise<void> blocked;
    // Occupies the only I/O thread, so that the close and the new connection are both pending when
    // it returns and are seen by the same poll; the 5 s bound frees the thread if the test fails
    // before release.
    boost::asio::post(io, [&] {
        blocked.set_value();
        release.get_future().wait_for(5s);
    });
    // Waits until the thread is inside the blocking handler, otherwise the close could be handled
    // before it.
    blocked.get_future().wait();
    departing.close();
    Client next(server());
    release.set_value();

    next.send("<13>next\n");
    ASSERT_TRUE(inbox.waitForSize(1));
    ASSERT_TRUE(capture.waitFor(clientLine(departing, "Client has been disconnected.")));

    capture.clear();
    Client last(server());
    // Two clients, `next` and `last`: the departed session, left alone at `next`'s admission, is
    // removed at `last`'s.
    ASSERT_TRUE(waitForClients(2));
    EXPECT_TRUE(capture.contains(interfaceLine("1 disconnected clients(s) have been removed.")));
    EXPECT_EQ(interface->historySnapshot().records[0].peer.port, departing.port());
}

TEST_P(TcpInterfaceSingleThreadTest, RefusesPeersThatTheRulesDeny) {
    struct Case {
        bool warnOnAclDeny;
        spdlog::level::level_enum level;
    };
    // The deny line is written at warn level when `warnOnAclDeny` is set and at trace level
    // otherwise, exactly once in either case.
    for (const Case c : {Case{true, spdlog::level::warn}, Case{false, spdlog::level::trace}}) {
        SCOPED_TRACE(c.warnOnAclDeny);
        config.aclRules = {allowOnly("127.0.0.1")};
        config.warnOnAclDeny = c.warnOnAclDeny;
        start();
        Client denied(server(), "127.0.0.2");
        EXPECT_TRUE(denied.closedByServer());
        const LogLine expected{c.level,
                               interfaceLine("A client request from " + syslog::endpointText(denied.endpoint()) +
                                             " has been discarded. Rejected by the interface ACL.")};
        const auto lines = capture.lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), expected), 1);
        EXPECT_EQ(interface->statusSnapshot().messagesDenied, 1u);
        EXPECT_FALSE(capture.contains(interfaceLine("1 client(s) are connected.")));
        // A deadline 5 s ahead leaves time for a report to be produced.
        const auto report = interface->reportBefore(std::chrono::steady_clock::now() + std::chrono::seconds(5));
        ASSERT_TRUE(report);
        ASSERT_EQ(report->refused.size(), 1u);
        EXPECT_EQ(report->refused[0].address, syslog::makeAddressKey(denied.endpoint().address()));
        EXPECT_EQ(report->refused[0].refusals, 1u);
        // Teardown order matters: interface before its threads, and `io.restart()` because an
        // io_context whose run has returned must be restarted before it runs again on the next
        // pass.
        interface.reset();
        threads.reset();
        io.restart();
    }
}

TEST_P(TcpInterfaceSingleThreadTest, LogsItsSettingsWhenCreatedAndDestroyed) {
    config.socketBufferSize = 65536; // below any system limit
    start();
    const auto subject = "[Receiver] (Interface " + label() + ") ";
    interface.reset();
    // Unset options write no line of their own; maximum message size 10000, client limit 100 and
    // history size 1000 come from the default config.
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{
                  "[Receiver] (Client TCP/127.0.0.1:0) Socket buffer size has been changed to 65536.",
                  subject + "Maximum message size = 10000. Maximum number of concurrent clients = 100.",
                  subject + "Options: Use CR and/or LF to split stream = true. Detect octet-counting "
                            "algorithm = true.",
                  subject + "Session history size has been changed to 1000.",
                  subject + "Interface has been created.",
                  subject + "Interface has been destroyed.",
              }));
}

TEST_P(TcpInterfaceSingleThreadTest, LogsTheOptionalSettingsThatAreSet) {
    // With 0 no buffer line is written, unlike the 65536 of the test before.
    config.socketBufferSize = 0;
    config.evictOldestClient = true;
    config.idleDisconnectSeconds = 5;
    config.splitOnCrLf = false;
    config.detectOctetCounting = false;
    config.aclRules = {{keyOf("10.0.0.0"), keyOf("10.255.255.255"), {}, false}, allowOnly("127.0.0.1", {10, 0})};
    config.maxMessageSize = 2048;
    config.maxClients = 7;
    start();
    const auto subject = "[Receiver] (Interface " + label() + ") ";
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                   subject + "Maximum message size = 2048. Maximum number of concurrent clients = 7.",
                                   subject + "Option: Disconnect the oldest client to accept a new one = true.",
                                   subject + "Option: Disconnect client if no messages have been received for 5 "
                                             "seconds.",
                                   subject + "Options: Use CR and/or LF to split stream = false. Detect "
                                             "octet-counting algorithm = false.",
                                   subject + "ACL has 1 'deny' rule(s) and 1 'allow' rule(s) (1 with traffic "
                                             "limitation).",
                                   subject + "Session history size has been changed to 1000.",
                                   subject + "Interface has been created.",
                               }));
}

// Without the privilege to exceed net.core.rmem_max the request is capped, and said so.
TEST_P(TcpInterfaceSingleThreadTest, ReportsACappedReceiveBuffer) {
    // Asking 4096 more than the system maximum forces a cap unless the thread holds CAP_NET_ADMIN.
    std::uint32_t systemLimit = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> systemLimit;
    ASSERT_GT(systemLimit, 0u);
    config.socketBufferSize = systemLimit + 4096;

    // Capabilities are per thread: drop CAP_NET_ADMIN from this thread's effective set for the
    // construction, which sets the option on this thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the capability interface spreads the bits over two 32-bit words, hence two data
    // structs.
    __user_cap_data_struct saved[2]{};
    ASSERT_EQ(::syscall(SYS_capget, &header, saved), 0);
    auto reduced = std::to_array(saved);
    // The capability's number divided by 32 picks the word and the remainder picks the bit; only
    // the effective set is cleared, so the capability can be taken back.
    reduced[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
    ASSERT_EQ(::syscall(SYS_capset, &header, reduced.data()), 0);
    start();
    // Restores the saved set right after construction, so the rest of the test and later tests run
    // with it.
    ASSERT_EQ(::syscall(SYS_capset, &header, saved), 0);

    const LogLine expected{spdlog::level::warn, "[Receiver] (Client TCP/127.0.0.1:0) Socket buffer size is " +
                                                    std::to_string(systemLimit) + " instead of " +
                                                    std::to_string(config.socketBufferSize) +
                                                    ": the system limit net.core.rmem_max applies."};
    // The cap warning is the first line the interface writes.
    EXPECT_EQ(capture.lines().front(), expected);
}

TEST_P(TcpInterfaceSingleThreadTest, UpdateTakesEffectForTheNextClient) {
    start();
    Client first(server());
    ASSERT_TRUE(waitForClients(1));

    // A copy that differs only in the client limit and the history size.
    auto changed = config;
    changed.maxClients = 1;
    changed.historySize = 10;
    capture.clear();
    {
        // `update` and the read of the buffer size are made with `configMutex()` held.
        std::lock_guard lock(interface->configMutex());
        ASSERT_EQ(interface->socketBufferSize(), config.socketBufferSize);
        interface->update(changed);
    }
    EXPECT_TRUE(capture.contains(interfaceLine("Changing session history size to 10.")));
    EXPECT_TRUE(capture.contains(interfaceLine("Session history size has been changed to 10.")));
    EXPECT_EQ(interface->statusSnapshot().maxClients, 1u);

    Client second(server());
    // The lowered limit of 1 applies to the next accept: `first` stays and `second` is refused.
    EXPECT_TRUE(second.closedByServer());
    EXPECT_TRUE(capture.contains(interfaceLine("A client request from " + syslog::endpointText(second.endpoint()) +
                                               " has been rejected. Maximum number of concurrent clients has been "
                                               "reached.")));

    // The same history size again: nothing about the history.
    capture.clear();
    {
        std::lock_guard lock(interface->configMutex());
        // Updating with an unchanged history size must write nothing about the history.
        interface->update(changed);
    }
    for (const auto& text : capture.texts())
        EXPECT_EQ(text.find("history"), std::string::npos) << text;
}

TEST_P(TcpInterfaceSingleThreadTest, MatchesItsOwnAddressTextAndPort) {
    start();
    struct Case {
        const char* localAddress;
        std::uint16_t port;
        bool matches;
    };
    for (const auto& c : {Case{"127.0.0.1", 0, true}, Case{"127.0.0.01", 0, false}, Case{"127.0.0.1", 1, false}}) {
        syslog::UdpConfig record;
        record.localAddress = c.localAddress;
        record.port = c.port;
        EXPECT_EQ(interface->matches(record), c.matches) << c.localAddress << ":" << c.port;
    }
}

TEST_P(TcpInterfaceSingleThreadTest, RefusesToListenWhereAnotherSocketListens) {
    start();
    auto taken = config;
    // Binding a second listener to the address and port already taken makes the constructor throw,
    // with "bind: " before the system's message.
    taken.port = server().port();
    try {
        syslog::TcpInterface second(io, taken, [](auto, auto, const auto&, auto) {});
        FAIL() << "a second listener was created";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), boost::asio::error::address_in_use);
        EXPECT_EQ(std::string(error.what()), "bind: " + error.code().message());
    }
}

TEST_P(TcpInterfaceSingleThreadTest, ListensOnIPv6Loopback) {
    config.localAddress = "::1";
    start();
    // An IPv6 address is bracketed in the label, ahead of the port.
    EXPECT_EQ(label(), "TCP/[::1]:0");
    Client client(server());
    client.send("<13>six\n");
    ASSERT_TRUE(inbox.waitForSize(1));
    const auto delivery = inbox.all().front();
    EXPECT_EQ(delivery.peer.address, keyOf("::1"));
    EXPECT_EQ(delivery.message, "<13>six");
}

namespace {

// Lowers the soft descriptor limit to the lowest free descriptor, so that no descriptor can be made
// until the limit is restored (at the latest by the destructor).
class DescriptorShortage {
public:
    // `dup(0)` returns the lowest free descriptor, so every lower number is in use; a soft limit
    // equal to it lets those stay open and no new one be made. E.g. with 0 to 9 open the limit
    // becomes 10. `active` is false if the limit could not be lowered.
    DescriptorShortage() {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        const int lowestFree = ::dup(0);
        ::close(lowestFree);
        rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
        active = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorShortage() { end(); }
    // Restores the limit once; the later call from the destructor does nothing.
    void end() {
        if (active) ::setrlimit(RLIMIT_NOFILE, &saved);
        active = false;
    }
    bool active = false;

private:
    rlimit saved{};
};

// Under a descriptor shortage the sanitizers cannot check an object's dynamic type (the check needs
// descriptors of its own): they report a false "invalid vptr" for the retry timer, and leak from that
// report. A timer waited for once before the shortage gets its type checked, and remembered, in time.
bool waitForOneTimer(boost::asio::io_context& io) {
    // The promise is shared with the handler so that it outlives this function: if the 10 s wait
    // runs out, the destroyed timer still calls the handler, as cancelled, and it sets a promise
    // that exists. The wait needs `io` to be running on its threads.
    boost::asio::deadline_timer timer(io, boost::posix_time::milliseconds(1));
    auto fired = std::make_shared<std::promise<void>>();
    timer.async_wait([fired](const boost::system::error_code&) { fired->set_value(); });
    return fired->get_future().wait_for(10s) == std::future_status::ready;
}

} // namespace

// However long a shortage of descriptors lasts, it is said once, and its end once with the count of
// accepts tried meanwhile; the other listeners go on receiving, and the queued connection is accepted
// once descriptors are given back.
TEST_P(TcpInterfaceSingleThreadTest, SaysADescriptorShortageOnceAndKeepsAccepting) {
    start();
    auto otherConfig = config;
    otherConfig.localAddress = "127.0.0.2";
    syslog::TcpInterface other(io, otherConfig, handler);
    Client established(other.boundEndpoint());
    ASSERT_TRUE(waitUntil([&] { return other.statusSnapshot().connectionsAccepted == 1; }));
    ASSERT_TRUE(waitForOneTimer(io));
    const auto shortage = interfaceLine("Error (24) has occured: Too many open files");
    const auto paused = interfaceLine(
        "Accepting has been paused. New connection requests wait until descriptors or memory are available again.");
    const auto resumed = interfaceLine("Accepting has been resumed after ");
    // The client is created before the shortage and connected within it.
    Client client(Client::Unconnected{}, server());
    {
        DescriptorShortage noDescriptors;
        ASSERT_TRUE(noDescriptors.active);
        client.connect(); // completes in the backlog; only the accept needs a descriptor
        ASSERT_TRUE(capture.waitFor(shortage));
        established.send("<13>meanwhile\n");
        ASSERT_TRUE(inbox.waitForSize(1)) << "the other listener still receives";
        // The shortage is held long enough for the accept to be retried (every 100 ms): however many
        // retries fail meanwhile, the shortage is said once. How many fit in is up to the scheduler.
        std::this_thread::sleep_for(350ms);
    }
    client.send("<13>after\n");
    ASSERT_TRUE(inbox.waitForSize(2));
    EXPECT_EQ(inbox.messages(), (std::vector<std::string>{"<13>meanwhile", "<13>after"}));
    EXPECT_EQ(capture.count(shortage), 1u);
    EXPECT_EQ(capture.count(paused), 1u);
    std::size_t resumedLines = 0;
    for (const auto& text : capture.texts()) {
        // Only lines starting with the resumed prefix count; the number right after the prefix is
        // the count of failed accept attempts, at least 1.
        if (text.rfind(resumed, 0) != 0) continue;
        ++resumedLines;
        EXPECT_GE(std::stoul(text.substr(resumed.size())), 1u) << text;
        EXPECT_NE(text.find(" failed attempt(s) in "), std::string::npos) << text;
    }
    EXPECT_EQ(resumedLines, 1u);
    const auto status = interface->statusSnapshot();
    // Once accepting resumes, the state is Accepting again and the last error text is cleared.
    EXPECT_EQ(status.state, syslog::StreamInterface::Accepting);
    EXPECT_EQ(status.lastErrorText, "");
}

// Destroying the interface while its accept retry is pending must finish in under a second and
// still write the destroyed line.
TEST_P(TcpInterfaceSingleThreadTest, StopsWhileWaitingToRetryAnAccept) {
    start();
    ASSERT_TRUE(waitForOneTimer(io));
    const auto shortage = interfaceLine("Error (24) has occured: Too many open files");
    const auto destroyed = interfaceLine("Interface has been destroyed.");
    Client client(Client::Unconnected{}, server());
    DescriptorShortage noDescriptors;
    ASSERT_TRUE(noDescriptors.active);
    client.connect();
    ASSERT_TRUE(capture.waitFor(shortage));
    const auto started = std::chrono::steady_clock::now();
    interface.reset();
    // The shortage lasts through the destruction, so the interface is still waiting to retry when
    // it is destroyed.
    noDescriptors.end();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_TRUE(capture.contains(destroyed));
}

// The single-thread suite runs only with one I/O thread, named "1Thread".
INSTANTIATE_TEST_SUITE_P(OneIoThread, TcpInterfaceSingleThreadTest, ::testing::Values(1),
                         [](const auto&) { return std::string("1Thread"); });
