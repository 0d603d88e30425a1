#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Loopback.hpp"
#include "support/LogCapture.hpp"
#include "support/WaitUntil.hpp"
#include "syslog/core/AclRuleText.hpp"
#include "syslog/core/EndpointText.hpp"
#include "syslog/stream/TcpInterface.hpp"

using namespace std::chrono_literals;
using namespace std::string_literals;
using boost::asio::ip::tcp;
using stream_testing::Client;
using stream_testing::Inbox;
using stream_testing::IoThreads;
using testing_support::LogCapture;
using testing_support::waitUntil;

namespace {

syslog::AddressKey keyOf(const char* address) {
    return syslog::makeAddressKey(boost::asio::ip::make_address(address));
}

const std::string signature("\r\n\r\n\0\r\nQUIT\n", 12);

// A binary header naming [2001:db8::7]:40112, with two type-length-value records behind the addresses.
const std::string ipv6WithRecords = signature + "\x21\x21\x00\x2F"s + "\x20\x01\x0D\xB8"s + std::string(11, '\0') +
                                    "\x07"s + "\x20\x01\x0D\xB8"s + std::string(11, '\0') + "\x01\x9C\xB0\x19\x72"s +
                                    "\x01\x00\x02h2\x04\x00\x03\x00\x00\x00"s;
// A binary header of a dual-stack balancer: the IPv4 client `a.b.c.d`:`port` as its IPv4-mapped IPv6
// address, to [::ffff:127.0.0.1]:514.
std::string mappedHeader(const std::string& ipv4Octets, std::uint16_t port) {
    const std::string mapped = std::string(10, '\0') + "\xFF\xFF"s;
    return signature + "\x21\x21\x00\x24"s + mapped + ipv4Octets + mapped + "\x7F\x00\x00\x01"s +
           static_cast<char>(port >> 8) + static_cast<char>(port & 0xFF) + "\x02\x02"s;
}

// The binary header of a balancer's health check.
const std::string local = signature + "\x20\x00\x00\x00"s;

// A TCP interface on 127.0.0.1 behind a load balancer, with a port of the system's choosing, run by two
// I/O threads; its clients are the balancer.
class TcpInterfaceProxyTest : public ::testing::Test {
protected:
    TcpInterfaceProxyTest() {
        config.localAddress = "127.0.0.1";
        config.port = 0;
        config.proxy = true;
    }

    void start() {
        threads.emplace(io, 2);
        interface = std::make_unique<syslog::TcpInterface>(io, config, handler);
    }

    tcp::endpoint server() { return interface->boundEndpoint(); }
    std::string interfaceLine(const std::string& text) {
        return "[Receiver] (Interface " + interface->statusSnapshot().label + ") " + text;
    }

    // Sends `pieces` one by one, each in a segment of its own, and gives the server time to read
    // each one apart.
    static void sendApart(Client& client, const std::vector<std::string>& pieces) {
        for (const auto& piece : pieces) {
            client.send(piece);
            std::this_thread::sleep_for(5ms);
        }
    }

    LogCapture capture;
    syslog::TcpConfig config;
    boost::asio::io_context io;
    Inbox inbox;
    syslog::MessageHandler handler = [this](syslog::TimePoint, const syslog::InterfaceSource& source,
                                            const syslog::AddrPort& peer,
                                            std::string_view message) { inbox.add(source, peer, message); };
    std::optional<IoThreads> threads; // outlives the interface: its destructor needs them
    std::unique_ptr<syslog::TcpInterface> interface;
};

std::vector<std::string> octetByOctet(const std::string& text) {
    std::vector<std::string> pieces;
    for (const char octet : text)
        pieces.emplace_back(1, octet);
    return pieces;
}

} // namespace

// However the header comes apart, the client is the one it names, for the messages, the client's lines
// and its record; the octets behind the header in the same read are the client's first message.
TEST_F(TcpInterfaceProxyTest, TheClientIsTheOneTheHeaderNames) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces; // the header, sent apart
        bool firstMessageInLastPiece;    // otherwise it follows the header in a send of its own
        const char* address;             // of the client the messages come from; null: the balancer's own
        std::uint16_t port;
    };
    const Case cases[] = {
        {"text header octet by octet", octetByOctet("PROXY TCP4 198.51.100.7 192.0.2.1 40112 514\r\n"), false,
         "198.51.100.7", 40112},
        {"binary IPv6 header with records in three reads",
         {ipv6WithRecords.substr(0, 5), ipv6WithRecords.substr(5, 14), ipv6WithRecords.substr(19)},
         false,
         "2001:db8::7",
         40112},
        {"binary header and message in one read", {ipv6WithRecords}, true, "2001:db8::7", 40112},
        {"text header and message in one read",
         {"PROXY TCP6 2001:db8::9 2001:db8::1 7 514\r\n"},
         true,
         "2001:db8::9",
         7},
        {"health check", {local}, false, nullptr, 0},
        {"text UNKNOWN", {"PROXY UNKNOWN\r\n"}, false, nullptr, 0},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        const auto before = inbox.size();
        Client balancer(server());
        auto pieces = c.pieces;
        if (c.firstMessageInLastPiece) pieces.back() += "<13>first\n";
        sendApart(balancer, pieces);
        balancer.send(c.firstMessageInLastPiece ? "<13>second\n" : "<13>first\n<13>second\n");
        ASSERT_TRUE(inbox.waitForSize(before + 2));
        balancer.close();

        const tcp::endpoint client =
            c.address ? tcp::endpoint(boost::asio::ip::make_address(c.address), c.port) : balancer.endpoint();
        const auto deliveries = inbox.all();
        for (std::size_t i = before; i < deliveries.size(); ++i) {
            EXPECT_EQ(deliveries[i].peer.address, syslog::makeAddressKey(client.address()));
            EXPECT_EQ(deliveries[i].peer.port, client.port());
        }
        EXPECT_EQ(deliveries[before].message, "<13>first");
        EXPECT_EQ(deliveries.size(), before + 2) << "no octet of the header is a message";
        const auto clientLabel =
            syslog::makeLabel("TCP", client) + (c.address ? " via " + syslog::endpointText(balancer.endpoint()) : "");
        EXPECT_TRUE(capture.waitFor("[Receiver] (Client " + clientLabel + ") Connection has been accepted."));
    }
    ASSERT_TRUE(waitUntil([&] { return interface->peerRecords().size() == std::size(cases); }));
    EXPECT_EQ(interface->peerRecords()[0].peer.address, keyOf("198.51.100.7"));
    const auto status = interface->statusSnapshot();
    EXPECT_EQ(status.connectionsAccepted, std::size(cases));
    EXPECT_EQ(status.proxyHeadersRefused, 0u);
}

// What cannot be a header ends the connection at once, with the reason, and nothing of it is delivered.
TEST_F(TcpInterfaceProxyTest, RefusesWhatIsNotAHeaderAndSaysWhy) {
    struct Case {
        const char* name;
        std::string sent;
        std::string reason;
    };
    const Case cases[] = {
        {"plain syslog", "<13>hello\n", "it starts with neither \"PROXY \" nor the binary signature"},
        {"bad binary signature", signature.substr(0, 7) + "quit\n" + "\x21\x11\x00\x0C"s + std::string(12, '\1'),
         "it starts with neither \"PROXY \" nor the binary signature"},
        {"binary version 1", signature + "\x11\x11\x00\x0C"s + std::string(12, '\1'),
         "the binary header's version is not 2"},
        {"text line over 107 octets", "PROXY UNKNOWN " + std::string(200, 'x') + "\r\n",
         "the version 1 line is longer than 107 octets"},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client balancer(server());
        balancer.send(c.sent);
        EXPECT_TRUE(balancer.closedByServer());
        EXPECT_TRUE(capture.waitFor(interfaceLine("What " + syslog::endpointText(balancer.endpoint()) +
                                                  " sent is not a PROXY protocol header: " + c.reason + ".")));
    }
    EXPECT_TRUE(waitUntil([&] { return interface->statusSnapshot().proxyHeadersRefused == std::size(cases); }));
    const auto status = interface->statusSnapshot();
    EXPECT_EQ(status.connectionsAccepted, 0u);
    EXPECT_EQ(inbox.size(), 0u);
}

TEST_F(TcpInterfaceProxyTest, EndsAConnectionThatSendsNoHeaderInTime) {
    config.proxyHeaderTimeoutMs = 200;
    start();
    Client silent(server());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.closedByServer());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
    EXPECT_TRUE(capture.waitFor(
        interfaceLine(syslog::endpointText(silent.endpoint()) + " sent no PROXY protocol header within 200 ms.")));

    // A header that has only begun is no better.
    Client slow(server());
    slow.send("PROXY TCP4 198.51");
    EXPECT_TRUE(slow.closedByServer());
    EXPECT_TRUE(capture.waitFor(
        interfaceLine(syslog::endpointText(slow.endpoint()) + " sent no PROXY protocol header within 200 ms.")));
    // Counted once the line is out.
    EXPECT_TRUE(waitUntil([&] { return interface->statusSnapshot().proxyHeadersRefused == 2; }));
    EXPECT_EQ(interface->statusSnapshot().connectionsAccepted, 0u);
}

TEST_F(TcpInterfaceProxyTest, RefusesConnectionsFromOutsideTheTrustedBalancers) {
    config.trustedBalancers = syslog::parseAddressRange("127.0.0.2");
    start();
    Client stranger(server());
    EXPECT_TRUE(stranger.closedByServer());
    EXPECT_TRUE(capture.waitFor(interfaceLine("A client request from " + syslog::endpointText(stranger.endpoint()) +
                                              " has been refused. It is not from a trusted load balancer "
                                              "(--trusted-proxy).")));

    Client balancer(server(), "127.0.0.2");
    balancer.send("PROXY TCP4 198.51.100.7 192.0.2.1 40112 514\r\n<13>hello\n");
    ASSERT_TRUE(inbox.waitForSize(1));
    EXPECT_EQ(inbox.all()[0].peer.address, keyOf("198.51.100.7"));
    const auto status = interface->statusSnapshot();
    EXPECT_EQ(status.connectionsNotFromBalancer, 1u);
    EXPECT_EQ(status.connectionsAccepted, 1u);
}

// The rules see the client, not the balancer, which the rules do not even allow.
TEST_F(TcpInterfaceProxyTest, AccessRulesAndPerPeerLimitsApplyToTheNamedClient) {
    config.aclRules = {{keyOf("198.51.100.7"), keyOf("198.51.100.7"), {2, 0}, true}};
    start();
    Client denied(server());
    denied.send("PROXY TCP4 198.51.100.8 192.0.2.1 1 514\r\n<13>denied\n");
    EXPECT_TRUE(denied.closedByServer());
    EXPECT_TRUE(capture.waitFor(interfaceLine("A client request from 198.51.100.8:1 has been discarded. Rejected by "
                                              "the interface ACL.")));

    Client allowed(server());
    allowed.send("PROXY TCP4 198.51.100.7 192.0.2.1 2 514\r\n<13>a\n<13>b\n<13>c\n");
    ASSERT_TRUE(inbox.waitForSize(2));
    ASSERT_TRUE(waitUntil([&] { return interface->statusSnapshot().messagesDropped == 1; }));
    EXPECT_EQ(inbox.messages(), (std::vector<std::string>{"<13>a", "<13>b"}));
    EXPECT_EQ(interface->statusSnapshot().messagesDenied, 1u);
}

// A dual-stack balancer names an IPv4 client by its mapped IPv6 address: that is the IPv4 client, for
// the rules, the per-peer limit, the records and every text. And an IPv4 address stays IPv4 however
// small: 0.0.0.1 is not ::1.
TEST_F(TcpInterfaceProxyTest, AMappedAddressIsTheIPv4ClientItMaps) {
    for (const auto& [range, allow] : {std::pair{"192.0.2.0/24", false}, {"10.7.7.7=3", true}, {"any", true}})
        for (const auto& rule : syslog::parseAclRules(range, allow))
            config.aclRules.push_back(rule);
    start();
    std::string tenMessages;
    for (int i = 0; i < 10; ++i)
        tenMessages += "<13>m" + std::to_string(i) + "\n";

    const std::pair<const char*, std::string> denied[] = {
        {"v1", "PROXY TCP6 ::ffff:192.0.2.9 ::1 1 514\r\n"},
        {"v2", mappedHeader("\xC0\x00\x02\x09"s, 2)},
    };
    for (const auto& [name, header] : denied) {
        SCOPED_TRACE(name);
        Client balancer(server());
        balancer.send(header + tenMessages);
    }
    for (const char* port : {"1", "2"})
        EXPECT_TRUE(capture.waitFor(interfaceLine("A client request from 192.0.2.9:"s + port +
                                                  " has been discarded. Rejected by the interface ACL.")));
    EXPECT_EQ(inbox.size(), 0u);
    const auto refused = interface->refusedPeers();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ((syslog::AddrPort{refused[0].address, 0}.addressText()), "192.0.2.9");
    EXPECT_EQ(refused[0].refusals, 2u);

    const std::pair<const char*, std::string> limited[] = {
        {"v1", "PROXY TCP6 ::ffff:10.7.7.7 ::1 3 514\r\n"},
        {"v2", mappedHeader("\x0A\x07\x07\x07"s, 4)},
    };
    const auto acceptedLine = [](const std::string& client, const Client& balancer) {
        return "[Receiver] (Client TCP/" + client + " via " + syslog::endpointText(balancer.endpoint()) +
               ") Connection has been accepted.";
    };
    std::uint64_t dropped = 0;
    int port = 3;
    for (const auto& [name, header] : limited) {
        SCOPED_TRACE(name);
        const auto before = inbox.size();
        Client balancer(server());
        balancer.send(header + tenMessages);
        dropped += 7;
        ASSERT_TRUE(waitUntil([&] { return interface->statusSnapshot().messagesDropped == dropped; }));
        EXPECT_EQ(inbox.size(), before + 3);
        EXPECT_TRUE(capture.waitFor(acceptedLine("10.7.7.7:" + std::to_string(port++), balancer)));
    }

    Client tiny(server());
    tiny.send("PROXY TCP4 0.0.0.1 0.0.0.0 5 514\r\n<13>tiny\n");
    ASSERT_TRUE(inbox.waitForSize(7));
    const auto deliveries = inbox.all();
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(deliveries[i].peer.address, keyOf("10.7.7.7"));
        EXPECT_EQ(deliveries[i].peer.addressText(), "10.7.7.7");
    }
    EXPECT_EQ(deliveries[6].peer.addressText(), "0.0.0.1");
    EXPECT_NE(deliveries[6].peer.address, keyOf("::1"));
    EXPECT_TRUE(capture.waitFor(acceptedLine("0.0.0.1:5", tiny)));
}

TEST_F(TcpInterfaceProxyTest, StopsPromptlyWhileConnectionsWaitForTheirHeader) {
    config.proxyHeaderTimeoutMs = 60000;
    start();
    Client silent(server());
    Client partial(server());
    partial.send("PROXY TCP4 ");
    EXPECT_TRUE(capture.contains(interfaceLine("Every connection comes from a load balancer and starts with a PROXY "
                                               "protocol header, within 60000 ms; 3 range(s) of trusted balancers.")));
    // Nothing tells when the partial header has been taken: a short pause makes it likely that both
    // connections are waiting in their reader when the interface stops (and the test holds either way).
    std::this_thread::sleep_for(50ms);
    const auto started = std::chrono::steady_clock::now();
    interface.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_TRUE(silent.closedByServer());
    EXPECT_TRUE(partial.closedByServer());
    // A stop is no fault of the balancer's.
    for (const auto& text : capture.texts()) {
        EXPECT_EQ(text.find("sent no PROXY protocol header"), std::string::npos) << text;
        EXPECT_EQ(text.find("before its PROXY protocol header"), std::string::npos) << text;
    }
}

// A balancer checks itself with a header of its own and ends the connection: no client, and not a line
// above debug level, however often it checks. Its own connection that stays open is a client once the
// wait for the header is over.
TEST_F(TcpInterfaceProxyTest, AHealthCheckIsNoClient) {
    config.proxyHeaderTimeoutMs = 300;
    start();
    const std::vector<std::function<std::string(const tcp::endpoint& balancer)>> checks = {
        [](const tcp::endpoint&) { return local; },
        [](const tcp::endpoint&) { return std::string("PROXY UNKNOWN\r\n"); },
        [this](const tcp::endpoint& balancer) {
            return "PROXY TCP4 127.0.0.1 127.0.0.1 " + std::to_string(balancer.port()) + " " +
                   std::to_string(server().port()) + "\r\n";
        },
    };
    for (const auto& header : checks) {
        Client balancer(server());
        balancer.send(header(balancer.endpoint()));
        balancer.close();
        EXPECT_TRUE(capture.waitFor(interfaceLine(syslog::endpointText(balancer.endpoint()) +
                                                  " has ended its own connection after its header: a health check.")));
    }
    EXPECT_EQ(interface->statusSnapshot().connectionsAccepted, 0u);

    Client quiet(server());
    quiet.send(local);
    ASSERT_TRUE(capture.waitFor("[Receiver] (Client " + syslog::makeLabel("TCP", quiet.endpoint()) +
                                ") Connection has been accepted."));
    quiet.send("<13>late\n");
    ASSERT_TRUE(inbox.waitForSize(1));
    EXPECT_EQ(inbox.all()[0].peer.port, quiet.endpoint().port());
    const auto status = interface->statusSnapshot();
    EXPECT_EQ(status.connectionsAccepted, 1u);
    EXPECT_EQ(status.proxyHeadersRefused, 0u);
    for (const auto& line : capture.lines())
        EXPECT_LT(line.level, spdlog::level::warn) << line.text;
}

// A connection holds its place within the client limit from its accept, whether its header has come or
// not: at the limit a newcomer is refused, or the connection accepted first, a client by then or still
// waiting, is evicted for it. Otherwise half a header would let anyone hold connections without limit.
TEST_F(TcpInterfaceProxyTest, AConnectionHoldsItsPlaceFromItsAcceptHeaderOrNot) {
    struct Case {
        const char* name;
        bool evict;
        std::vector<bool> wholeHeader; // of each connection opened before the newcomer; otherwise half of it
        std::vector<int> completed;    // the connections that send the rest of their header, in this order
        int leaving;                   // the connection evicted for the newcomer; -1: the newcomer is refused
    };
    const Case cases[] = {
        {"two waiting for their header, and no eviction", false, {false, false}, {}, -1},
        {"the one accepted first is still waiting", true, {false, true}, {}, 0},
        {"the one accepted first is a client", true, {true, false}, {}, 0},
        {"the order is that of the accepts, not of the headers", true, {false, false}, {1, 0}, 0},
    };
    const auto header = [](int i) {
        return "PROXY TCP4 198.51.100." + std::to_string(i + 1) + " 192.0.2.1 " + std::to_string(40000 + i) +
               " 514\r\n";
    };
    const std::string half = "PROXY TCP4 198.51.100.";
    const auto rest = [&](int i) { return header(i).substr(half.size()); };
    const auto message = [](int i, const char* what) { return "<13>" + std::string(what) + " " + std::to_string(i); };

    config.maxClients = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config.evictOldestClient = c.evict;
        if (!threads) threads.emplace(io, 2);
        interface = std::make_unique<syslog::TcpInterface>(io, config, handler);
        capture.clear();
        std::size_t expected = inbox.size();

        std::vector<std::unique_ptr<Client>> connections;
        for (std::size_t i = 0; i < c.wholeHeader.size(); ++i) {
            connections.push_back(std::make_unique<Client>(server()));
            const int n = static_cast<int>(i);
            if (!c.wholeHeader[i]) {
                connections.back()->send(half);
                continue;
            }
            connections.back()->send(header(n) + message(n, "first") + "\n");
            ASSERT_TRUE(inbox.waitForSize(++expected));
        }
        for (const int i : c.completed) {
            connections[static_cast<std::size_t>(i)]->send(rest(i) + message(i, "first") + "\n");
            ASSERT_TRUE(inbox.waitForSize(++expected));
        }

        Client newcomer(server());
        if (c.leaving < 0) {
            EXPECT_TRUE(newcomer.closedByServer());
            EXPECT_TRUE(
                capture.waitFor(interfaceLine("A client request from " + syslog::endpointText(newcomer.endpoint()) +
                                              " has been rejected. Maximum number of concurrent clients has "
                                              "been reached.")));
            EXPECT_EQ(interface->statusSnapshot().connectionsRefused, 1u);
        } else {
            EXPECT_TRUE(connections[static_cast<std::size_t>(c.leaving)]->closedByServer());
            newcomer.send(header(9) + message(9, "newcomer") + "\n");
            ASSERT_TRUE(inbox.waitForSize(++expected));
            EXPECT_TRUE(capture.contains(interfaceLine("Maximum number of concurrent clients has been reached. The "
                                                       "oldest client will be disconnected.")));
            EXPECT_EQ(interface->statusSnapshot().connectionsEvicted, 1u);
        }
        // Those that stay keep their place: one still waiting is admitted once its header comes.
        for (std::size_t i = 0; i < connections.size(); ++i) {
            const int n = static_cast<int>(i);
            if (n == c.leaving) continue;
            const bool waiting =
                !c.wholeHeader[i] && std::find(c.completed.begin(), c.completed.end(), n) == c.completed.end();
            connections[i]->send((waiting ? rest(n) : std::string()) + message(n, "still") + "\n");
            ASSERT_TRUE(inbox.waitForSize(++expected));
        }
        EXPECT_EQ(inbox.size(), expected);
        interface.reset();
    }
}
