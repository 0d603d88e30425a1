#include "syslog/tls/TlsSession.hpp"

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TlsTesting.hpp"
#include "stream/Loopback.hpp"
#include "syslog/tls/TlsInterface.hpp"

namespace {

using namespace std::chrono_literals;
using stream_testing::Inbox;
using stream_testing::IoThreads;
using syslog::CertValidationMode;
using syslog::ClientAuthMode;
using syslog::TlsConfig;
using syslog::TlsInterface;
using testing_support::LogCapture;
using tls_testing::certificates;
using tls_testing::Handshake;
using tls_testing::TlsClient;
namespace fs = std::filesystem;

// A TLS interface on loopback run by two I/O threads, with every log line captured. Members are
// destroyed in reverse order: the interface first, while the threads still run its handlers.
class TlsSessionTest : public ::testing::Test {
protected:
    void start(const TlsConfig& config) {
        interface.reset();
        interface = std::make_unique<TlsInterface>(
            io, config, [this](auto, const syslog::InterfaceSource& source, auto& peer, std::string_view message) {
                inbox.add(source, peer, message);
            });
    }
    boost::asio::ip::tcp::endpoint server() const { return interface->boundEndpoint(); }
    std::string serverLabel() const { return interface->statusSnapshot().label; }
    std::string clientLine(const TlsClient& client, const std::string& text) const {
        return "[Receiver] (Client " + client.label() + ") " + text;
    }
    // A file of this test's own in the certificates' directory.
    fs::path dataFile(const std::string& name) const {
        return certificates().directory /
               (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + name);
    }
    std::vector<testing_support::LogLine> warnings() const {
        std::vector<testing_support::LogLine> found;
        for (auto& line : log.lines())
            if (line.level >= spdlog::level::warn) found.push_back(line);
        return found;
    }

    LogCapture log;
    Inbox inbox;
    boost::asio::io_context io;
    IoThreads threads{io, 2};
    std::unique_ptr<TlsInterface> interface;
};

enum class ClientCert { None, IssuedForIp, IssuedForName, SelfSigned, ThroughIntermediate };

std::optional<fs::path> chainFile(ClientCert kind) {
    auto& certs = certificates();
    switch (kind) {
    case ClientCert::None:
        return std::nullopt;
    case ClientCert::IssuedForIp:
        return certs.clientIpCert;
    case ClientCert::IssuedForName:
        return certs.clientDnsCert;
    case ClientCert::SelfSigned:
        return certs.selfSignedCert;
    case ClientCert::ThroughIntermediate:
        return certs.chainedChain;
    }
    return std::nullopt;
}

fs::path keyFile(ClientCert kind) {
    auto& certs = certificates();
    return kind == ClientCert::ThroughIntermediate ? testing_support::TestCertificates::keyOf(certs.chainedCert)
                                                   : testing_support::TestCertificates::keyOf(*chainFile(kind));
}

TEST_F(TlsSessionTest, ClientCertificateIsCheckedByHostNameOrByFingerprint) {
    auto& certs = certificates();
    const auto self = certs.fingerprint(certs.selfSignedCert);
    const auto chained = certs.fingerprint(certs.chainedCert);
    const auto intermediate = certs.fingerprint(certs.intermediateCert);

    struct Case {
        std::string name;
        ClientAuthMode clientAuth;
        CertValidationMode validation;
        std::string hostsFile;        // content; empty: no hosts file
        std::string fingerprintsFile; // content, for fingerprint mode
        ClientCert cert;
        std::string from; // the client's local address
        bool connects;
        std::string unknownFingerprint; // the fingerprint the warn line must name, if any
    };
    const Case cases[] = {
        {"not requested: no certificate", ClientAuthMode::No, CertValidationMode::CaFile, "", "", ClientCert::None,
         "127.0.0.1", true, ""},
        {"not requested: a bad certificate is never looked at", ClientAuthMode::No, CertValidationMode::CaFile, "", "",
         ClientCert::SelfSigned, "127.0.0.1", true, ""},
        {"requested: no certificate", ClientAuthMode::Yes, CertValidationMode::CaFile, "", "", ClientCert::None,
         "127.0.0.1", true, ""},
        {"requested: issued for the client's IP", ClientAuthMode::Yes, CertValidationMode::CaFile, "", "",
         ClientCert::IssuedForIp, "127.0.0.1", true, ""},
        {"requested: self-signed does not verify against the CA file", ClientAuthMode::Yes, CertValidationMode::CaFile,
         "", "", ClientCert::SelfSigned, "127.0.0.1", false, ""},
        {"required: no certificate", ClientAuthMode::Require, CertValidationMode::CaFile, "", "", ClientCert::None,
         "127.0.0.1", false, ""},
        {"required: without a hosts entry the IP must be in the certificate", ClientAuthMode::Require,
         CertValidationMode::CaFile, "", "", ClientCert::IssuedForIp, "127.0.0.1", true, ""},
        {"required: a name-only certificate fails the IP fallback", ClientAuthMode::Require, CertValidationMode::CaFile,
         "", "", ClientCert::IssuedForName, "127.0.0.1", false, ""},
        {"required: the hosts entry's name is in the certificate", ClientAuthMode::Require, CertValidationMode::CaFile,
         "127.0.0.1 client.kestrun.test\n", "", ClientCert::IssuedForName, "127.0.0.1", true, ""},
        {"required: the hosts entry's name replaces the IP", ClientAuthMode::Require, CertValidationMode::CaFile,
         "127.0.0.1 client.kestrun.test\n", "", ClientCert::IssuedForIp, "127.0.0.1", false, ""},
        {"required: a chain through an intermediate verifies", ClientAuthMode::Require, CertValidationMode::CaFile, "",
         "", ClientCert::ThroughIntermediate, "127.0.0.1", true, ""},
        {"required: no verification source rejects every certificate", ClientAuthMode::Require,
         CertValidationMode::None, "", "", ClientCert::IssuedForIp, "127.0.0.1", false, ""},
        {"fingerprints: a listed self-signed certificate", ClientAuthMode::Require, CertValidationMode::Fingerprints,
         "", "127.0.0.1 sha1:" + self + "\n", ClientCert::SelfSigned, "127.0.0.1", true, ""},
        {"fingerprints: the same certificate from another address", ClientAuthMode::Require,
         CertValidationMode::Fingerprints, "", "127.0.0.1 sha1:" + self + "\n", ClientCert::SelfSigned, "127.0.0.2",
         false, self},
        {"fingerprints: an unlisted intermediate", ClientAuthMode::Require, CertValidationMode::Fingerprints, "",
         "127.0.0.1 sha1:" + chained + "\n", ClientCert::ThroughIntermediate, "127.0.0.1", false, intermediate},
        {"fingerprints: leaf and intermediate listed", ClientAuthMode::Require, CertValidationMode::Fingerprints, "",
         "127.0.0.1 sha1:" + chained + "\n127.0.0.1 sha1:" + intermediate + "\n", ClientCert::ThroughIntermediate,
         "127.0.0.1", true, ""},
        {"fingerprints: requested, no certificate", ClientAuthMode::Yes, CertValidationMode::Fingerprints, "", "",
         ClientCert::None, "127.0.0.1", true, ""},
    };

    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++index;
        auto config = tls_testing::serverConfig();
        auto& settings = config.tlsSettings;
        settings.clientAuth = c.clientAuth;
        settings.certValidation = c.validation;
        if (c.validation == CertValidationMode::CaFile) settings.caFilePath = certs.caCert;
        if (!c.hostsFile.empty()) {
            settings.hostsFilePath = dataFile(std::to_string(index) + "-hosts.txt");
            tls_testing::writeFile(settings.hostsFilePath, c.hostsFile);
        }
        if (c.validation == CertValidationMode::Fingerprints) {
            settings.fingerprintsFilePath = dataFile(std::to_string(index) + "-fingerprints.txt");
            tls_testing::writeFile(settings.fingerprintsFilePath, c.fingerprintsFile);
        }
        start(config);
        log.clear();

        TlsClient::Options options;
        options.certificate = chainFile(c.cert);
        if (c.cert != ClientCert::None) options.key = keyFile(c.cert);
        options.localAddress = c.from;
        TlsClient client(server(), options);
        client.handshake();
        const auto verdict = tls_testing::serverVerdict(log, client.label());
        ASSERT_EQ(verdict, c.connects ? Handshake::Connected : Handshake::Failed);

        if (c.connects) {
            const auto before = inbox.size();
            ASSERT_FALSE(client.send("<13>hello\n"));
            ASSERT_TRUE(inbox.waitForSize(before + 1));
            const auto delivery = inbox.all().back();
            EXPECT_EQ(delivery.message, "<13>hello");
            EXPECT_EQ(delivery.kind, syslog::InterfaceKind::Tls);
            EXPECT_EQ(delivery.label, serverLabel());
            EXPECT_TRUE(warnings().empty());
        } else {
            // The client learns of the refusal: its connection ends.
            EXPECT_NE(client.waitForEnd(), boost::asio::error::timed_out);
            EXPECT_TRUE(log.waitFor(clientLine(client, "Client has been disconnected.")));
        }
        const auto unknown = clientLine(client, "The received client certificate is unknown. Fingerprint: sha1:");
        if (c.unknownFingerprint.empty())
            EXPECT_EQ(tls_testing::lineStartingWith(log, unknown), std::nullopt);
        else
            EXPECT_EQ(tls_testing::lineStartingWith(log, unknown), unknown + c.unknownFingerprint);
    }
}

TEST_F(TlsSessionTest, HostNameCheckLogsTheExpectedNameAndWhatTheClientNegotiated) {
    auto config = tls_testing::serverConfig();
    config.tlsSettings.clientAuth = ClientAuthMode::Require;
    config.tlsSettings.certValidation = CertValidationMode::CaFile;
    config.tlsSettings.caFilePath = certificates().caCert;
    start(config);

    TlsClient::Options options;
    options.certificate = certificates().clientIpCert;
    TlsClient client(server(), options);
    client.handshake();
    ASSERT_EQ(tls_testing::serverVerdict(log, client.label()), Handshake::Connected);
    const std::vector<std::string> expected{
        clientLine(client, "Connection has been accepted."),
        clientLine(client, "Session has been created. Maxumim message size = 10000."),
        clientLine(client, "The client certificate will be verified against: 127.0.0.1"),
        clientLine(client, "TLS handshake has been initiated (timeout = 2000 ms)."),
        clientLine(client, "Client has been connected."),
        clientLine(client, "TLS handshake has been completed: TLSv1.3, cipher TLS_AES_256_GCM_SHA384; client "
                           "certificate subject \"CN=client-ip\", issuer \"CN=Kestrun Test CA\", sha1:" +
                               certificates().fingerprint(certificates().clientIpCert) + "."),
    };
    // The handshake's details are logged just after the verdict's line: wait for them.
    ASSERT_TRUE(log.waitFor(expected.back()));
    std::vector<std::string> seen;
    for (const auto& text : log.texts())
        if (text.rfind("[Receiver] (Client " + client.label() + ")", 0) == 0) seen.push_back(text);
    EXPECT_EQ(seen, expected);
}

TEST_F(TlsSessionTest, MinimumVersionRefusesOlderClients) {
    struct Case {
        std::string name;
        std::uint32_t minTlsVersion;
        std::optional<int> clientMaxVersion;
        std::string refusal; // the end of the server's failure line; empty: the client connects
    };
    // The floor refuses an older client for its protocol version. Without a floor, the TLS library's
    // default security level still refuses TLS 1.0 and 1.1, for their signature algorithms: that
    // system policy stays in force.
    const Case cases[] = {
        {"floor 1.2, client up to 1.1", 3, TLS1_1_VERSION, "unsupported protocol"},
        {"floor 1.2, client up to 1.2", 3, TLS1_2_VERSION, ""},
        {"floor 1.2, client up to 1.3", 3, std::nullopt, ""},
        {"no floor, client up to 1.2", 0, TLS1_2_VERSION, ""},
        {"no floor, client up to 1.1", 0, TLS1_1_VERSION, "no suitable signature algorithm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = tls_testing::serverConfig();
        config.tlsSettings.minTlsVersion = c.minTlsVersion;
        start(config);
        TlsClient::Options options;
        options.maxVersion = c.clientMaxVersion;
        TlsClient client(server(), options);
        const auto error = client.handshake();
        const bool connects = c.refusal.empty();
        ASSERT_EQ(tls_testing::serverVerdict(log, client.label()), connects ? Handshake::Connected : Handshake::Failed);
        EXPECT_EQ(!error, connects) << error.message();
        if (!connects) {
            const auto line = tls_testing::lineStartingWith(log, clientLine(client, "TLS handshake has been failed."));
            ASSERT_TRUE(line.has_value());
            EXPECT_TRUE(line->ends_with("): " + c.refusal)) << *line;
        }
    }
}

TEST_F(TlsSessionTest, SilentClientIsDroppedAtTheHandshakeTimeoutWithoutWarning) {
    auto config = tls_testing::serverConfig();
    config.tlsSettings.tlsTimeoutMs = 200;
    start(config);
    stream_testing::Client silent(server()); // plain TCP: never says hello
    const auto label = "TLS/127.0.0.1:" + std::to_string(silent.port());
    const auto line = [&](const std::string& text) { return "[Receiver] (Client " + label + ") " + text; };

    ASSERT_TRUE(log.waitFor(line("Client has been disconnected.")));
    EXPECT_TRUE(silent.closedByServer());
    std::vector<std::string> tail;
    for (const auto& text : log.texts())
        if (text == line("A timeout has occured.") || text == line("Canceling the current operation...") ||
            text == line("Client has been disconnected."))
            tail.push_back(text);
    EXPECT_EQ(tail,
              (std::vector<std::string>{line("A timeout has occured."), line("Canceling the current operation..."),
                                        line("Client has been disconnected.")}));
    EXPECT_TRUE(warnings().empty());
}

TEST_F(TlsSessionTest, ZeroHandshakeTimeoutLetsNoClientConnect) {
    auto config = tls_testing::serverConfig();
    config.tlsSettings.tlsTimeoutMs = 0;
    start(config);
    for (int attempt = 0; attempt < 3; ++attempt) {
        TlsClient client(server());
        // The client's own view may be a finished handshake (TLS 1.3 finishes on its side first), but the
        // server never lets it in and ends the connection. A handshake that the end cut short has seen
        // that end already, and is not read again: the socket gives no new readiness after its end.
        const auto handshake = client.handshake();
        EXPECT_TRUE(log.waitFor(clientLine(client, "Client has been disconnected.")));
        EXPECT_TRUE(log.contains(clientLine(client, "A timeout has occured.")));
        EXPECT_FALSE(log.contains(clientLine(client, "Client has been connected.")));
        EXPECT_NE(handshake ? handshake : client.waitForEnd(), boost::asio::error::timed_out);
    }
    EXPECT_EQ(inbox.size(), 0u);
}

TEST_F(TlsSessionTest, OctetCountedAndDelimitedMessagesArriveDecrypted) {
    start(tls_testing::serverConfig());
    TlsClient client(server());
    ASSERT_FALSE(client.handshake());
    // Split across writes so that framing spans TLS records.
    ASSERT_FALSE(client.send("11 <13>counted<13>lf\n<13>par"));
    ASSERT_FALSE(client.send("ted\r\n"));
    ASSERT_TRUE(inbox.waitForSize(3));
    EXPECT_EQ(inbox.messages(), (std::vector<std::string>{"<13>counted", "<13>lf", "<13>parted"}));
    const auto status = interface->statusSnapshot();
    EXPECT_EQ(status.messagesAccepted, 3u);
}

// A burst of many records is decrypted record after record in one go: frames that straddle records,
// and a frame whose end is still to come when the records run out, must come out whole and in order.
TEST_F(TlsSessionTest, BurstOfManyRecordsArrivesWholeAndInOrder) {
    start(tls_testing::serverConfig());
    TlsClient client(server());
    ASSERT_FALSE(client.handshake());
    std::vector<std::string> expected;
    std::string burst;
    for (int i = 0; i < 6000; ++i) {
        expected.push_back("<13>message " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), 'x'));
        burst += expected.back() + "\n";
    }
    // The first part ends inside a frame, and the rest follows only once the first part is read.
    const auto half = burst.size() / 2 + 7;
    const auto firstPart = burst.substr(0, half);
    ASSERT_FALSE(client.send(firstPart));
    ASSERT_TRUE(inbox.waitForSize(static_cast<std::size_t>(std::count(firstPart.begin(), firstPart.end(), '\n'))));
    ASSERT_FALSE(client.send(burst.substr(half)));
    ASSERT_TRUE(inbox.waitForSize(expected.size()));
    EXPECT_EQ(inbox.messages(), expected);
}

TEST_F(TlsSessionTest, ClientLeavingEndsTheSessionOnce) {
    enum class Leaving { CloseAlert, Close, HalfClose };
    // How the server's shutdown ended, told by its lines: the client's close alert (no line), an error
    // line, or the timeout's line (and no error line: an aborted shutdown is no error of its own).
    enum class ShutdownEnd { Answered, Error, TimedOut };
    const std::string truncated = "Error (1) has occured: stream truncated";
    struct Case {
        std::string name;
        Leaving leaving;
        std::uint32_t tlsTimeoutMs;
        std::optional<std::string> readError;     // the read's error line
        std::vector<ShutdownEnd> shutdownEnds;    // every way the shutdown may correctly end
        std::optional<std::string> shutdownError; // the error line, when it ends with one; any if unset
    };
    const Case cases[] = {
        {"close alert", Leaving::CloseAlert, 10000, std::nullopt, {ShutdownEnd::Answered}, std::nullopt},
        // Our close alert meets a closed socket; the reset or the end of stream ends the shutdown long
        // before its timeout.
        {"closed without a close alert", Leaving::Close, 10000, truncated, {ShutdownEnd::Error}, std::nullopt},
        // Still reading, but its close alert never comes. The shutdown's read sees the end of stream the
        // client has sent, unless the event loop, which reports a socket's end once, gave that report
        // to the read that failed: then only the shutdown's timeout ends the wait.
        {"half-closed without a close alert",
         Leaving::HalfClose,
         300,
         truncated,
         {ShutdownEnd::Error, ShutdownEnd::TimedOut},
         "Error (1) has occured during shutdown: stream truncated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = tls_testing::serverConfig();
        config.tlsSettings.tlsTimeoutMs = c.tlsTimeoutMs;
        start(config);
        log.clear();
        // TLS 1.2: no session tickets arrive after the handshake, so a close with nothing left unread
        // sends a plain end of stream rather than a reset.
        TlsClient::Options options;
        options.maxVersion = TLS1_2_VERSION;
        TlsClient client(server(), options);
        ASSERT_FALSE(client.handshake());
        ASSERT_EQ(tls_testing::serverVerdict(log, client.label()), Handshake::Connected);
        ASSERT_FALSE(client.send("<13>last words"));
        switch (c.leaving) {
        case Leaving::CloseAlert:
            EXPECT_FALSE(client.shutdown());
            break;
        case Leaving::Close:
            client.closeSocket();
            break;
        case Leaving::HalfClose:
            client.endWithoutCloseAlert();
            break;
        }
        // The bound only ends a test that would hang; the lines below tell what ended the session.
        ASSERT_TRUE(log.waitFor(clientLine(client, "Client has been disconnected."), 30s));
        // The last pass delivers the unterminated message before the session ends.
        ASSERT_FALSE(inbox.all().empty());
        EXPECT_EQ(inbox.all().back().message, "<13>last words");
        const auto readError = tls_testing::lineStartingWith(log, clientLine(client, "Error ("));
        if (c.readError)
            EXPECT_EQ(readError, clientLine(client, *c.readError));
        else
            EXPECT_EQ(readError, std::nullopt);

        std::optional<std::string> shutdownErrorLine;
        for (const auto& text : log.texts())
            if (text.starts_with(clientLine(client, "Error (")) && text.find(" during shutdown: ") != std::string::npos)
                shutdownErrorLine = text;
        const bool timedOut = log.contains(clientLine(client, "A timeout has occured."));
        const auto end = timedOut            ? ShutdownEnd::TimedOut
                         : shutdownErrorLine ? ShutdownEnd::Error
                                             : ShutdownEnd::Answered;
        EXPECT_NE(std::find(c.shutdownEnds.begin(), c.shutdownEnds.end(), end), c.shutdownEnds.end())
            << "timed out: " << timedOut << ", shutdown error: " << shutdownErrorLine.value_or("none");
        if (end == ShutdownEnd::TimedOut) {
            EXPECT_EQ(shutdownErrorLine, std::nullopt);
        } else if (end == ShutdownEnd::Error && c.shutdownError) {
            EXPECT_EQ(shutdownErrorLine, clientLine(client, *c.shutdownError));
        }
        EXPECT_EQ(log.count(clientLine(client, "Disconnecting...")), 1u);
        EXPECT_EQ(log.count(clientLine(client, "Client has been disconnected.")), 1u);
    }
}

TEST_F(TlsSessionTest, IdleClientIsDisconnectedAndRemovedLater) {
    auto config = tls_testing::serverConfig();
    config.idleDisconnectSeconds = 1;
    start(config);
    TlsClient idle(server());
    ASSERT_FALSE(idle.handshake());
    ASSERT_EQ(tls_testing::serverVerdict(log, idle.label()), Handshake::Connected);

    ASSERT_TRUE(log.waitFor(clientLine(idle, "Client has been disconnected."), 4s));
    EXPECT_TRUE(log.contains(clientLine(idle, "A timeout has occured.")));
    EXPECT_NE(idle.waitForEnd(), boost::asio::error::timed_out);

    // The idle session is Disconnected: the next admitted client has it removed and archived.
    TlsClient next(server());
    ASSERT_FALSE(next.handshake());
    EXPECT_TRUE(
        log.waitFor("[Receiver] (Interface " + serverLabel() + ") 1 disconnected clients(s) have been removed."));
    EXPECT_EQ(interface->historySnapshot().filled, 1u);
}

// Ended by kestrun itself, at the idle timeout or by eviction, a session still delivers the incomplete
// message its client had sent.
TEST_F(TlsSessionTest, SessionEndedByTheServerDeliversTheIncompleteMessage) {
    auto config = tls_testing::serverConfig();
    config.idleDisconnectSeconds = 1;
    config.maxClients = 1;
    config.evictOldestClient = true;
    start(config);
    TlsClient idle(server());
    ASSERT_FALSE(idle.handshake());
    ASSERT_FALSE(idle.send("<13>complete\n<13>idle"));
    ASSERT_TRUE(log.waitFor(clientLine(idle, "Client has been disconnected."), 4s));
    ASSERT_TRUE(inbox.waitForSize(2));

    TlsClient evicted(server());
    ASSERT_FALSE(evicted.handshake());
    ASSERT_FALSE(evicted.send("<13>evicted"));
    ASSERT_TRUE(log.waitFor(clientLine(evicted, "11 octet(s) have been received.")));
    TlsClient newest(server());
    ASSERT_FALSE(newest.handshake());
    EXPECT_EQ(evicted.waitForEnd(), boost::asio::error::eof); // the server's close alert
    EXPECT_FALSE(evicted.shutdown());
    ASSERT_TRUE(inbox.waitForSize(3));
    EXPECT_EQ(inbox.messages(), (std::vector<std::string>{"<13>complete", "<13>idle", "<13>evicted"}));
}

TEST_F(TlsSessionTest, ServerShutdownWithReadOutstandingFinishesOnce) {
    auto config = tls_testing::serverConfig();
    config.maxClients = 1;
    config.evictOldestClient = true;
    start(config);

    // Eviction: the interface asks the oldest client's session to disconnect.
    TlsClient oldest(server());
    ASSERT_FALSE(oldest.handshake());
    ASSERT_EQ(tls_testing::serverVerdict(log, oldest.label()), Handshake::Connected);
    TlsClient newest(server());
    ASSERT_FALSE(newest.handshake());
    EXPECT_EQ(oldest.waitForEnd(), boost::asio::error::eof); // the server's close alert
    EXPECT_FALSE(oldest.shutdown());
    ASSERT_TRUE(log.waitFor(clientLine(oldest, "Client has been disconnected.")));

    // Destruction: the interface shuts its connected client down while the client answers.
    const auto label = serverLabel();
    auto destroyed = std::async(std::launch::async, [this] { interface.reset(); });
    EXPECT_EQ(newest.waitForEnd(), boost::asio::error::eof);
    newest.shutdown();
    ASSERT_EQ(destroyed.wait_for(5s), std::future_status::ready);

    for (const auto* client : {&oldest, &newest}) {
        EXPECT_EQ(log.count(clientLine(*client, "Disconnecting...")), 1u);
        EXPECT_EQ(log.count(clientLine(*client, "Client has been disconnected.")), 1u);
        EXPECT_EQ(tls_testing::lineStartingWith(log, clientLine(*client, "Error (")), std::nullopt);
    }
    EXPECT_TRUE(log.contains(clientLine(newest, "Session has been destroyed.")));
    EXPECT_EQ(log.texts().back(), "[Receiver] (Interface " + label + ") Interface has been destroyed.");
}

TEST_F(TlsSessionTest, ShutdownOfAClientThatNeverReadsEndsAtTheTimeout) {
    auto config = tls_testing::serverConfig();
    config.tlsSettings.tlsTimeoutMs = 300;
    config.maxClients = 1;
    config.evictOldestClient = true;
    start(config);

    // Neither client reads after its handshake, so neither answers the server's close alert: the evicted
    // one is closed as soon as the alert has gone, the one still there at the stop once the timeout is over.
    TlsClient evicted(server());
    ASSERT_FALSE(evicted.handshake());
    ASSERT_EQ(tls_testing::serverVerdict(log, evicted.label()), Handshake::Connected);
    TlsClient remaining(server());
    ASSERT_FALSE(remaining.handshake());
    ASSERT_TRUE(log.waitFor(clientLine(evicted, "Client has been disconnected."), 3s));

    const auto label = serverLabel();
    auto destroyed = std::async(std::launch::async, [this] { interface.reset(); });
    ASSERT_EQ(destroyed.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(log.count(clientLine(evicted, "A timeout has occured.")), 0u);
    EXPECT_EQ(log.count(clientLine(remaining, "A timeout has occured.")), 1u);
    for (const auto* client : {&evicted, &remaining})
        EXPECT_EQ(log.count(clientLine(*client, "Client has been disconnected.")), 1u);
    EXPECT_TRUE(warnings().empty()) << warnings().front().text;
}

} // namespace
