/*
 * Tests a syslog::TcpSession over a real loopback connection. Each test opens a Client to the
 * fixture's acceptor, and accept() wraps the server end in a session whose delivery callback
 * copies every message text, with its peer, into the Inbox. IoThreads run the io_context, so the
 * session reads on other threads while the test thread waits through Inbox, waitUntil or
 * LogCapture. Tests then check the delivered texts, the session state, its final record and the
 * exact trace lines picked out by clientLines.
 */
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Loopback.hpp"
#include "support/LogCapture.hpp"
#include "support/WaitUntil.hpp"
#include "syslog/core/EndpointText.hpp"
#include "syslog/stream/TcpSession.hpp"

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using stream_testing::Client;
using stream_testing::Inbox;
using stream_testing::IoThreads;
using syslog::StreamSession;
using testing_support::LogCapture;
using testing_support::waitUntil;

namespace {

// One accepted loopback connection at a time, handed to a TcpSession that the test owns.
class TcpSessionTest : public ::testing::Test {
protected:
    // Blocks on the test thread until the connection that the Client has already opened is taken
    // from the backlog; the port check makes sure the accepted socket belongs to this client and
    // not to another one.
    std::unique_ptr<syslog::TcpSession> accept(Client& client) {
        auto socket = acceptor.accept();
        const auto peer = socket.remote_endpoint();
        EXPECT_EQ(peer.port(), client.port());
        return std::make_unique<syslog::TcpSession>(
            io, std::move(socket), peer, config, syslog::TrafficLimit{},
            [this](syslog::TimePoint, const syslog::AddrPort& from, std::span<const syslog::StreamMessage> messages) {
                // A callback may carry several messages; they go into the inbox in the order
                // given, each tagged with the peer reported for the connection.
                for (const auto& message : messages)
                    inbox.add("", from, message.text);
            },
            [](std::uint64_t) {});
    }

    // The lines about one client at `level`, in the order they were logged: by default the trace lines
    // that follow the session step by step.
    std::vector<std::string> clientLines(const Client& client, spdlog::level::level_enum level = spdlog::level::trace) {
        // The prefix the session puts on each of its lines for this client; it is stripped, so
        // "[Receiver] (Client <label>) Client has been connected." comes back as "Client has been
        // connected.", and lines about other clients or at other levels are dropped.
        const auto subject = "[Receiver] (Client " + syslog::makeLabel("TCP", client.endpoint()) + ") ";
        std::vector<std::string> lines;
        for (auto& line : capture.lines())
            if (line.level == level && line.text.starts_with(subject))
                lines.push_back(line.text.substr(subject.size()));
        return lines;
    }

    // Declared first so the capturing logger is in place before anything logs, and destroyed last,
    // after the other members are gone.
    LogCapture capture;
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port; clients connect through acceptor.local_endpoint().
    tcp::acceptor acceptor{io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
    syslog::TcpConfig config;
    Inbox inbox;
    // Declared last, so it is constructed after io and the objects the callbacks reach, and
    // destroyed before them.
    IoThreads threads{io};
};

} // namespace

TEST_F(TcpSessionTest, DeliversMessagesWithThePeerOfTheConnection) {
    Client client(acceptor.local_endpoint());
    auto session = accept(client);
    // Two framings in one stream: "<13>a" ends at the newline, then "11 " announces an octet
    // count, and "<13>abcdefg" is exactly 4 + 7 = 11 octets.
    client.send("<13>a\n11 <13>abcdefg");
    ASSERT_TRUE(inbox.waitForSize(2));
    EXPECT_EQ(inbox.messages(), (std::vector<std::string>{"<13>a", "<13>abcdefg"}));
    const auto peer = inbox.all().front().peer;
    // The peer address is compared in the key form the session delivers, not as a boost address.
    EXPECT_EQ(peer.address, syslog::makeAddressKey(boost::asio::ip::make_address("127.0.0.1")));
    EXPECT_EQ(peer.port, client.port());
    EXPECT_EQ(session->currentState(), StreamSession::Connected);
    // With the default TcpConfig, the first trace line reports a maximum message size of 10000.
    EXPECT_EQ(clientLines(client).front(), "Session has been created. Maxumim message size = 10000.");
}

TEST_F(TcpSessionTest, IdleClientIsTimedOut) {
    config.idleDisconnectSeconds = 1;
    Client client(acceptor.local_endpoint());
    const auto connected = std::chrono::steady_clock::now();
    auto session = accept(client);
    ASSERT_TRUE(waitUntil([&] { return session->finalRecord().has_value(); }, 5s));
    // The clock starts before accept, so the timeout cannot have fired sooner; 900 ms rather than
    // 1 s allows for clock slack.
    EXPECT_GE(std::chrono::steady_clock::now() - connected, 900ms);
    EXPECT_EQ(clientLines(client), (std::vector<std::string>{
                                       "Session has been created. Maxumim message size = 10000.",
                                       "Client has been connected.",
                                       "A timeout has occured.",
                                       "Canceling the current operation...",
                                       "Client has been disconnected.",
                                   }));
    EXPECT_TRUE(client.closedByServer());
}

// The octets never form a message, yet each one shows the client is alive.
TEST_F(TcpSessionTest, ClientTricklingOctetsIsNeverTimedOut) {
    config.idleDisconnectSeconds = 1;
    Client client(acceptor.local_endpoint());
    auto session = accept(client);
    // Eight octets, 300 ms apart, take about 2.4 s, which is longer than the 1 s idle limit, yet
    // no single gap reaches it.
    for (char octet : std::string("<13>abcd")) {
        std::this_thread::sleep_for(300ms); // the pace of the client, not a wait for the receiver
        client.send(std::string(1, octet));
    }
    EXPECT_EQ(session->currentState(), StreamSession::Connected);
    EXPECT_FALSE(capture.contains("[Receiver] (Client " + syslog::makeLabel("TCP", client.endpoint()) +
                                  ") A timeout has occured."));
    // "<13>abcd" has no delimiter and the stream stays open, so nothing is delivered.
    EXPECT_EQ(inbox.size(), 0u);
}

TEST_F(TcpSessionTest, ClientClosingAfterAnUndelimitedMessageGetsItDelivered) {
    Client client(acceptor.local_endpoint());
    auto session = accept(client);
    // No newline: only the end of the stream can complete this message.
    client.send("<13>a");
    client.close();
    ASSERT_TRUE(inbox.waitForSize(1));
    EXPECT_EQ(inbox.messages(), std::vector<std::string>{"<13>a"});
    ASSERT_TRUE(waitUntil([&] { return session->finalRecord().has_value(); }));
    const auto record = *session->finalRecord();
    EXPECT_EQ(record.state, StreamSession::Disconnected);
    EXPECT_NE(record.ended, syslog::TimePoint{});
    EXPECT_GE(record.ended, record.started);
    // "<13>a" counts as one message of 5 octets, the figures the debug summary repeats below.
    EXPECT_EQ(record.messagesAccepted, 1u);
    EXPECT_EQ(clientLines(client).back(), "Client has been disconnected.");
    // At debug level: the connection when it came and, when it went, what it delivered.
    const auto summary = clientLines(client, spdlog::level::debug);
    ASSERT_EQ(summary.size(), 2u);
    EXPECT_EQ(summary[0], "Connection has been accepted.");
    EXPECT_TRUE(
        summary[1].starts_with("Connection has ended: 1 message(s) and 5 octet(s) accepted, 0 message(s) refused, in "))
        << summary[1];

    // Nothing is left to disconnect.
    capture.clear();
    // The session has already ended, so this call must log nothing.
    session->disconnect();
    EXPECT_EQ(capture.texts(), std::vector<std::string>{});
}

// Ended by kestrun itself, a session still delivers what its client had sent: an incomplete message
// goes out as at the end of the stream.
TEST_F(TcpSessionTest, DestroyingAConnectedSessionDeliversItsIncompleteMessage) {
    Client client(acceptor.local_endpoint());
    auto session = accept(client);
    client.send("<13>partial");
    // Waiting for the "11 octet(s)" line (the length of "<13>partial") makes sure the octets are
    // inside the session before it is destroyed.
    ASSERT_TRUE(capture.waitFor("[Receiver] (Client " + syslog::makeLabel("TCP", client.endpoint()) +
                                ") 11 octet(s) have been received."));
    capture.clear();
    // The lines are read straight after reset, with no wait, so every one of them, including the
    // delivery, must be logged before the destructor returns.
    session.reset();
    EXPECT_EQ(clientLines(client), (std::vector<std::string>{
                                       "Disconnecting...",
                                       "Canceling the current operation...",
                                       "A message has been received (11 octet(s)).",
                                       "Client has been disconnected.",
                                       "Session has been destroyed.",
                                   }));
    EXPECT_EQ(inbox.messages(), std::vector<std::string>{"<13>partial"});
    EXPECT_TRUE(client.closedByServer());
}

TEST_F(TcpSessionTest, IdleTimeoutDeliversTheIncompleteMessage) {
    config.idleDisconnectSeconds = 1;
    Client client(acceptor.local_endpoint());
    auto session = accept(client);
    client.send("<13>first\n<13>partial");
    ASSERT_TRUE(waitUntil([&] { return session->finalRecord().has_value(); }, 5s));
    // "<13>first" ends at its newline; "<13>partial" is delivered only when the idle timeout
    // closes the session, and both count as accepted.
    EXPECT_EQ(inbox.messages(), (std::vector<std::string>{"<13>first", "<13>partial"}));
    EXPECT_EQ(session->finalRecord()->messagesAccepted, 2u);
}

TEST_F(TcpSessionTest, EvictedSessionDisconnectsOnce) {
    Client client(acceptor.local_endpoint());
    auto session = accept(client);
    capture.clear();
    session->disconnect();
    // Only one "Disconnecting..." line is expected, so the second call must add nothing.
    session->disconnect(); // already Disconnecting: nothing more
    ASSERT_TRUE(waitUntil([&] { return session->finalRecord().has_value(); }));
    EXPECT_EQ(clientLines(client), (std::vector<std::string>{
                                       "Disconnecting...",
                                       "Canceling the current operation...",
                                       "Client has been disconnected.",
                                   }));
    EXPECT_TRUE(client.closedByServer());
}
