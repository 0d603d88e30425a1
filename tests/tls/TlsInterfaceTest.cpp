/*
 * Tests the TLS interface's life from outside: what it logs when created or refused, which key
 * files and passwords it accepts, how it reports verification sources, which changes update()
 * applies in place, how eviction frees places, and how it copes with a hosts file turned into a
 * FIFO. The fixture captures every log line, runs the io_context for the interfaces, and builds
 * each interface through make(). Outcomes are read from the captured log and from each
 * connection's result. A client connection's outcome is taken from the server's log line for that
 * client's label, not from the client's own view.
 */
#include "syslog/tls/TlsInterface.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "TlsTesting.hpp"
#include "stream/Loopback.hpp"

namespace {

using stream_testing::IoThreads;
using syslog::CertValidationMode;
using syslog::ClientAuthMode;
using syslog::KeyFormat;
using syslog::TlsConfig;
using syslog::TlsInterface;
using testing_support::LogCapture;
using tls_testing::certificates;
using tls_testing::Handshake;
using tls_testing::TlsClient;
namespace fs = std::filesystem;

// The label of an interface configured for 127.0.0.1 and port 0.
const std::string label = "TLS/127.0.0.1:0";

// Builds the whole text of an interface-level log line so tests can compare lines exactly; it only
// matches interfaces whose label is the one above, as those built from serverConfig() are expected
// to be.
std::string interfaceLine(const std::string& text) {
    return "[Receiver] (Interface " + label + ") " + text;
}

// Interfaces are test-body locals, so they are destroyed before the fixture's members, while the
// io_context and its threads still exist.
class TlsInterfaceTest : public ::testing::Test {
protected:
    // The delivery callback ignores every message; tests that need deliveries build their own
    // interface. Construction may throw, which the failure test relies on.
    std::unique_ptr<TlsInterface> make(const TlsConfig& config) {
        return std::make_unique<TlsInterface>(io, config, [](auto, auto, auto&, auto) {});
    }
    // Whether a client presenting `certificate` (or none) gets through the handshake.
    Handshake handshake(TlsInterface& interface, std::optional<fs::path> certificate = std::nullopt) {
        TlsClient::Options options;
        options.certificate = certificate;
        // The client connects to the port the interface actually bound, since the configuration
        // asks for port 0.
        TlsClient client(interface.boundEndpoint(), options);
        // The client's own result is ignored: it may count the handshake done before the server
        // has decided, so only the server's verdict line for this client's label counts.
        client.handshake();
        return tls_testing::serverVerdict(log, client.label());
    }

    // Declared first, so it exists before the interface logs anything and outlives the other
    // members.
    LogCapture log;
    boost::asio::io_context io;
    IoThreads threads{io};
};

TEST_F(TlsInterfaceTest, TlsOptionsAreDescribedInOneLine) {
    struct Case {
        std::uint32_t minTlsVersion;
        ClientAuthMode clientAuth;
        bool defaultWorkarounds;
        std::string description;
    };
    // Per these descriptions, minTlsVersion 1, 2 and 3 give floors 1.0, 1.1 and 1.2, and 0 adds
    // nothing. Require adds no sentence, while Yes and No each add one. The first case leaves the
    // line as "TLS options: " with its trailing space.
    const Case cases[] = {
        {0, ClientAuthMode::Require, false, ""},
        {3, ClientAuthMode::Yes, true,
         "Min verison 1.2. Request client certificates (do not require). Default "
         "workarounds."},
        {1, ClientAuthMode::No, true, "Min verison 1.0. Do not request client certificates. Default workarounds."},
        {2, ClientAuthMode::Require, false, "Min verison 1.1. "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // The previous iteration's interface is already destroyed; clearing the log makes the
        // count of one refer to this interface alone.
        log.clear();
        auto config = tls_testing::serverConfig();
        config.tlsSettings.minTlsVersion = c.minTlsVersion;
        config.tlsSettings.clientAuth = c.clientAuth;
        config.tlsSettings.defaultWorkarounds = c.defaultWorkarounds;
        auto interface = make(config);
        EXPECT_EQ(log.count(interfaceLine("TLS options: " + c.description)), 1u);
    }
}

TEST_F(TlsInterfaceTest, CreationLoadsCertificateAndKeyThenStartsAccepting) {
    auto config = tls_testing::serverConfig();
    auto interface = make(config);
    const std::vector<std::string> expected{
        interfaceLine("Loading certificate from: " + certificates().serverCert.string()),
        interfaceLine("Loading private key from file: " + certificates().serverKey.string()),
        interfaceLine("TLS options: Do not request client certificates. Default workarounds."),
        interfaceLine("Interface has been created."),
    };
    // Only the expected lines are kept, so other lines may fall between them. The comparison then
    // demands that each appears exactly once and in this order.
    std::vector<std::string> seen;
    for (const auto& text : log.texts())
        if (std::find(expected.begin(), expected.end(), text) != expected.end()) seen.push_back(text);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(handshake(*interface), Handshake::Connected);
}

TEST_F(TlsInterfaceTest, KeysInEveryFormatServeHandshakesAndThePasswordIsNeverLogged) {
    auto& certs = certificates();
    const std::string password = certs.keyPassword;
    const auto longest = std::string(1023, 'p'); // the library offers a buffer of 1024 octets
    struct Case {
        std::string name;
        fs::path key;
        KeyFormat format;
        std::string password;
    };
    // A password given for an unencrypted PEM key must not stop the key from loading.
    const Case cases[] = {
        {"PEM", certs.serverKey, KeyFormat::Pem, ""},
        {"PEM with a password not needed", certs.serverKey, KeyFormat::Pem, password},
        {"encrypted PEM", certs.serverKeyEncrypted, KeyFormat::Pem, password},
        {"encrypted PEM, longest password that fits", certs.encryptedServerKey("longest.key", longest), KeyFormat::Pem,
         longest},
        {"DER", certs.serverKeyDer, KeyFormat::Der, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto config = tls_testing::serverConfig();
        config.tlsSettings.keyFilePath = c.key;
        config.tlsSettings.keyFormat = c.format;
        config.tlsSettings.keyPassword = c.password;
        auto interface = make(config);
        EXPECT_EQ(handshake(*interface), Handshake::Connected);
        // An empty password is skipped because find("") would match at position 0 in every line.
        if (!c.password.empty()) {
            for (const auto& text : log.texts())
                EXPECT_EQ(text.find(c.password), std::string::npos) << text;
        }
    }
}

// Without a key file the key is taken from the certificate file, which may hold both.
TEST_F(TlsInterfaceTest, NoKeyPathTakesTheKeyFromTheCertificateFile) {
    auto& certs = certificates();
    const auto both = certs.directory / "certificate-and-key.pem";
    // The certificate is written first and the key after it, into one file that serves as both
    // certificate and key source.
    std::ofstream(both) << std::ifstream(certs.serverCert).rdbuf() << std::ifstream(certs.serverKey).rdbuf();
    auto config = tls_testing::serverConfig();
    config.tlsSettings.certFilePath = both;
    // With the key path cleared, the log line below shows that the key is read from the
    // certificate file.
    config.tlsSettings.keyFilePath.clear();
    auto interface = make(config);
    EXPECT_TRUE(log.contains(interfaceLine("Loading private key from file: " + both.string())));
    EXPECT_EQ(handshake(*interface), Handshake::Connected);
}

TEST_F(TlsInterfaceTest, CreationFailsWhenCertificateOrKeyCannotBeLoaded) {
    auto& certs = certificates();
    const auto missing = certs.directory / "missing.pem";
    // One octet longer than the longest password accepted by the other test; the key is made with
    // it, yet loading must fail as if the password were wrong.
    const auto tooLong = std::string(1024, 'p');
    const auto tooLongKey = certs.encryptedServerKey("too-long.key", tooLong);
    struct Case {
        std::string name;
        std::function<void(syslog::TlsSettings&)> change;
        std::string errorLine; // exact, or the start of the line when it ends in "Error "
        std::string context;   // the start of the exception's text
        std::string problem;   // the line that follows, saying what to do; empty when there is none
    };
    const auto problem = [](const fs::path& path, const std::string& text) { return path.string() + ": " + text; };
    // As root a file's mode blocks nothing, so the directory itself serves as the unreadable key,
    // giving "Is a directory" instead of "Permission denied".
    auto unreadableKey = certs.directory;
    auto unreadableReason = std::string("Is a directory");
    if (::geteuid() != 0) { // root reads any file whatever its mode
        unreadableKey = certs.directory / "unreadable.key";
        fs::copy_file(certs.serverKey, unreadableKey, fs::copy_options::overwrite_existing);
        fs::permissions(unreadableKey, fs::perms::none);
        unreadableReason = "Permission denied";
    }
    const Case cases[] = {
        {"no certificate", [](auto& s) { s.certFilePath.clear(); }, "Path to the certificate is not set.",
         "use_certificate_chain_file", ""},
        {"missing certificate file", [&](auto& s) { s.certFilePath = missing; },
         "Failed to load certificate from file: " + missing.string() + ". Error ", "use_certificate_chain_file", ""},
        {"wrong key password",
         [&](auto& s) {
             s.keyFilePath = certs.serverKeyEncrypted;
             s.keyPassword = "wrong-Pa55word";
         },
         "Failed to load private key from: " + certs.serverKeyEncrypted.string() + ". Error ", "use_private_key_file",
         problem(certs.serverKeyEncrypted, "the password does not decrypt the private key")},
        {"no password for an encrypted key", [&](auto& s) { s.keyFilePath = certs.serverKeyEncrypted; },
         "Failed to load private key from: " + certs.serverKeyEncrypted.string() + ". Error ", "use_private_key_file",
         problem(certs.serverKeyEncrypted, "the private key is encrypted: give its password with --pwd")},
        {"password as long as the library's buffer",
         [&](auto& s) {
             s.keyFilePath = tooLongKey;
             s.keyPassword = tooLong;
         },
         "Failed to load private key from: " + tooLongKey.string() + ". Error ", "use_private_key_file",
         problem(tooLongKey, "the password does not decrypt the private key")},
        {"DER key read as PEM", [&](auto& s) { s.keyFilePath = certs.serverKeyDer; },
         "Failed to load private key from: " + certs.serverKeyDer.string() + ". Error ", "use_private_key_file",
         problem(certs.serverKeyDer, "holds no private key in the PEM format: check --key-type")},
        {"key file that cannot be read", [&](auto& s) { s.keyFilePath = unreadableKey; },
         "Failed to load private key from: " + unreadableKey.string() + ". Error ", "use_private_key_file",
         problem(unreadableKey, "cannot be read: " + unreadableReason)},
        {"key of another certificate",
         [&](auto& s) {
             // The client certificate's key differs from the server key, so loading the pair must
             // report a mismatch.
             s.certFilePath = certs.clientDnsCert;
             s.keyFilePath = certs.serverKey;
         },
         "Failed to load private key from: " + certs.serverKey.string() + ". Error ", "use_private_key_file",
         problem(certs.serverKey, "the private key does not match the certificate")},
        {"no key file and none in the certificate file", [&](auto& s) { s.keyFilePath.clear(); },
         "Failed to load private key from: " + certs.serverCert.string() + ". Error ", "use_private_key_file",
         problem(certs.serverCert, "holds no private key: give the key file with --key")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto config = tls_testing::serverConfig();
        c.change(config.tlsSettings);
        std::string what;
        try {
            // The returned pointer is discarded. If construction does not throw, `what` stays
            // empty and the prefix check below fails, since every context is non-empty.
            make(config);
        } catch (const boost::system::system_error& error) {
            what = error.what();
        }
        // rfind at position 0 tests that the exception text starts with the expected context.
        EXPECT_EQ(what.rfind(c.context, 0), 0u) << what;
        const auto line = tls_testing::lineStartingWith(log, interfaceLine(c.errorLine));
        ASSERT_TRUE(line.has_value());
        // The "+ 3" asks for at least four characters after "Error ", room for the library's
        // number, a separator and some reason text.
        if (c.errorLine.ends_with("Error ")) {
            // The TLS library's error number, then its reason text.
            EXPECT_GT(line->size(), interfaceLine(c.errorLine).size() + 3) << *line;
        } else {
            EXPECT_EQ(*line, interfaceLine(c.errorLine));
        }
        // The explaining line must come right after the error line, not merely somewhere in the
        // log.
        if (!c.problem.empty()) {
            const auto texts = log.texts();
            const auto at = std::find(texts.begin(), texts.end(), *line);
            ASSERT_NE(at, texts.end());
            ASSERT_NE(at + 1, texts.end());
            EXPECT_EQ(*(at + 1), interfaceLine(c.problem));
        }
        EXPECT_FALSE(log.contains(interfaceLine("Interface has been created.")));
        // The password is taken from the changed settings, so only the cases that set one are
        // checked.
        if (!config.tlsSettings.keyPassword.empty()) {
            for (const auto& text : log.texts())
                EXPECT_EQ(text.find(config.tlsSettings.keyPassword), std::string::npos) << text;
        }
    }
    // Nothing was left listening: the same record can be created at once.
    auto config = tls_testing::serverConfig();
    // The temporary interface is destroyed as soon as the expression ends.
    EXPECT_NO_THROW(make(config));
}

TEST_F(TlsInterfaceTest, VerificationSourceProblemsAreLoggedAndTheInterfaceRuns) {
    auto& certs = certificates();
    const auto missing = certs.directory / "missing-ca.pem";
    struct Case {
        std::string name;
        CertValidationMode mode;
        fs::path path;
        std::vector<std::string> lines; // each exact, or the start of a line when it ends in "Error "
        ClientAuthMode clientAuth = ClientAuthMode::Require;
    };
    // Expected whenever client certificates are requested or required and no verification source
    // is configured.
    const std::string nothingToVerify = "No client certificate can be accepted: nothing to verify one with. Give "
                                        "--default-ca, --ca-file, --ca-dir or --fp-file.";
    const Case cases[] = {
        {"CA file",
         CertValidationMode::CaFile,
         certs.caCert,
         {"CA certificate has been loaded from file: " + certs.caCert.string()}},
        {"missing CA file",
         CertValidationMode::CaFile,
         missing,
         {"Failed to load CA certificate from file: " + missing.string() + ". Error "}},
        {"no CA file",
         CertValidationMode::CaFile,
         {},
         {"Path to the CA certificate file is not set.", "Failed to load CA certificate from file: . Error "}},
        {"CA directory",
         CertValidationMode::CaDir,
         certs.directory,
         {"Directory with CA certificates has been set: " + certs.directory.string()}},
        {"no CA directory", CertValidationMode::CaDir, {}, {"Path to the directory with CA certificates is not set."}},
        {"default CA locations",
         CertValidationMode::DefaultCaDir,
         {},
         {"Use default directory with CA certificates to verify client certificates."}},
        {"no fingerprints file",
         CertValidationMode::Fingerprints,
         {},
         {"Path to the file with fingerprints of client certificates is not set."}},
        {"client certificates requested, nothing to verify them",
         CertValidationMode::None,
         {},
         {nothingToVerify},
         ClientAuthMode::Yes},
        {"client certificates required, nothing to verify them", CertValidationMode::None, {}, {nothingToVerify}},
        {"no client certificates, nothing to verify them", CertValidationMode::None, {}, {}, ClientAuthMode::No},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto config = tls_testing::serverConfig();
        auto& settings = config.tlsSettings;
        settings.certValidation = c.mode;
        settings.clientAuth = c.clientAuth;
        // Each path goes only to its own mode's setting. The fingerprints case sets no path, and
        // its expected line says the path is unset.
        if (c.mode == CertValidationMode::CaFile) settings.caFilePath = c.path;
        if (c.mode == CertValidationMode::CaDir) settings.caDirPath = c.path;
        auto interface = make(config);
        for (const auto& expected : c.lines)
            EXPECT_TRUE(tls_testing::lineStartingWith(log, interfaceLine(expected)).has_value()) << expected;
        // Apart from the cases that expect the warning, it must be absent, including the case that
        // never requests certificates.
        if (c.lines.empty() || c.lines[0] != nothingToVerify) {
            EXPECT_FALSE(log.contains(interfaceLine(nothingToVerify)));
        }
        // None of these problems stops the interface: every case, failed loads included, ends with
        // the creation line.
        EXPECT_TRUE(log.contains(interfaceLine("Interface has been created.")));
    }
}

TEST_F(TlsInterfaceTest, UpdateAppliesInPlaceUnlessTheContextWouldNeedRebuilding) {
    auto& certs = certificates();
    auto config = tls_testing::serverConfig();
    config.tlsSettings.certValidation = CertValidationMode::CaFile;
    config.tlsSettings.caFilePath = certs.caCert;
    auto interface = make(config);
    ASSERT_EQ(handshake(*interface), Handshake::Connected);

    struct Refused {
        std::string name;
        std::function<void(TlsConfig&)> change;
    };
    const Refused refused[] = {
        {"socket buffer size", [](auto& c) { c.socketBufferSize = 65536; }},
        {"certificate", [&](auto& c) { c.tlsSettings.certFilePath = certs.clientIpCert; }},
        {"key", [&](auto& c) { c.tlsSettings.keyFilePath = certs.serverKeyEncrypted; }},
        {"key format", [](auto& c) { c.tlsSettings.keyFormat = KeyFormat::Der; }},
        {"key password", [](auto& c) { c.tlsSettings.keyPassword = "other"; }},
        {"CA file", [&](auto& c) { c.tlsSettings.caFilePath = certs.intermediateCert; }},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        log.clear();
        auto changed = config;
        // Require is added to every refused change, so if anything were applied, the
        // certificate-less handshake after the loop would fail.
        changed.tlsSettings.clientAuth = ClientAuthMode::Require; // would show if applied
        r.change(changed);
        // A refused update returns false and logs no interface line at all: nothing is reported as
        // applied.
        EXPECT_FALSE(interface->update(changed));
        for (const auto& text : log.texts())
            EXPECT_EQ(text.find("(Interface "), std::string::npos) << text;
    }
    EXPECT_EQ(handshake(*interface), Handshake::Connected); // still not requesting certificates

    // In place: the verify mode, the stream settings and the hosts file change for new clients.
    const auto hosts = certs.directory / "update-hosts.txt";
    // Maps the loopback address to the name held by the DNS client certificate, so that name
    // replaces the address in the host check.
    tls_testing::writeFile(hosts, "127.0.0.1 client.kestrun.test\n");
    auto changed = config;
    changed.maxMessageSize = 512;
    changed.tlsSettings.clientAuth = ClientAuthMode::Require;
    changed.tlsSettings.minTlsVersion = 3;
    changed.tlsSettings.hostsFilePath = hosts;
    log.clear();
    EXPECT_TRUE(interface->update(changed));
    // The client limit of 100 comes from serverConfig(); only the message size changed.
    EXPECT_TRUE(log.contains(interfaceLine("Maximum message size = 512. Maximum number of concurrent clients = 100.")));
    EXPECT_TRUE(log.contains(interfaceLine("TLS options: Min verison 1.2. Default workarounds.")));
    // With Require now in force, a client without a certificate is refused.
    EXPECT_EQ(handshake(*interface), Handshake::Failed);
    EXPECT_EQ(handshake(*interface, certs.clientIpCert), Handshake::Failed); // the hosts file names another host
    // The CA-signed certificate carrying the hosts file's name passes both the chain check and the
    // name check.
    EXPECT_EQ(handshake(*interface, certs.clientDnsCert), Handshake::Connected);
}

// An evicted client is sent the close alert and gives its place to the newcomer at once: its answer,
// which syslog clients never send, is not waited for, while one eviction at a time keeps the limit.
TEST_F(TlsInterfaceTest, AnEvictedClientGivesItsPlaceWithoutWaitingForTheAnswerToItsCloseAlert) {
    auto config = tls_testing::serverConfig();
    config.maxClients = 1;
    config.evictOldestClient = true;
    // A long handshake timeout means any wait for the evicted client's answer would show as
    // seconds per newcomer instead of going unnoticed.
    config.tlsSettings.tlsTimeoutMs = 10000;
    stream_testing::Inbox inbox;
    TlsInterface interface(io, config,
                           [&inbox](auto, const syslog::InterfaceSource& source, const syslog::AddrPort& peer,
                                    std::string_view message) { inbox.add(source, peer, message); });
    constexpr std::size_t clientCount = 4;
    std::vector<std::unique_ptr<TlsClient>> clients;
    for (std::size_t i = 0; i < clientCount; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        clients.push_back(std::make_unique<TlsClient>(interface.boundEndpoint()));
        // handshake() and send() return an error code, so false means success.
        ASSERT_FALSE(clients.back()->handshake());
        ASSERT_FALSE(clients.back()->send("<13>client " + std::to_string(i) + "\n"));
        // Each client's message must arrive before the next client connects, so each eviction
        // happens after a delivery.
        ASSERT_TRUE(inbox.waitForSize(i + 1));
        // The client it displaced has had the close alert: its read ends cleanly.
        if (i > 0) {
            EXPECT_EQ(clients[i - 1]->waitForEnd(std::chrono::seconds(2)), boost::asio::error::eof);
        }
    }
    // With four clients and a limit of one, all four are accepted, the first three are evicted in
    // turn (4 - 1 = 3), and none is refused.
    const auto status = interface.statusSnapshot();
    EXPECT_EQ(status.connectionsAccepted, clientCount);
    EXPECT_EQ(status.connectionsEvicted, clientCount - 1);
    EXPECT_EQ(status.connectionsRefused, 0u);
}

TEST_F(TlsInterfaceTest, HostsFileReplacedByAFifoIsRefusedWithALineAndTheListReadLastStays) {
    auto& certs = certificates();
    const auto hosts = certs.directory / "fifo-hosts.txt";
    // Removes any FIFO left by an earlier run so writeFile creates a regular file.
    fs::remove(hosts);
    tls_testing::writeFile(hosts, std::string("127.0.0.1 ") + certs.clientDnsName + "\n");
    auto config = tls_testing::serverConfig();
    config.tlsSettings.clientAuth = ClientAuthMode::Require;
    config.tlsSettings.certValidation = CertValidationMode::CaFile;
    config.tlsSettings.caFilePath = certs.caCert;
    config.tlsSettings.hostsFilePath = hosts;
    auto interface = make(config);
    // The certificate names the host the hosts file gives, not the address: only the list lets it in.
    ASSERT_EQ(handshake(*interface, certs.clientDnsCert), Handshake::Connected);

    fs::remove(hosts);
    // The FIFO takes the regular file's place under the same path.
    ASSERT_EQ(::mkfifo(hosts.c_str(), 0600), 0);
    // The first check a second after the last read meets the FIFO; every client meanwhile, and after it,
    // is checked against the list read last.
    const std::string refused = "[Receiver] (" + label + ") Failed to load hostname(s) from " + hosts.string() +
                                ". Error 22: Not a regular file";
    bool seen = false;
    // Up to 30 clients, each waiting up to 100 ms for the line, gives about three seconds for the
    // periodic recheck to reach the FIFO. A refused client ends the loop at once.
    for (int client = 0; client < 30 && !seen; ++client) {
        const auto verdict = handshake(*interface, certs.clientDnsCert);
        EXPECT_EQ(verdict, Handshake::Connected) << "client " << client;
        if (verdict != Handshake::Connected) break;
        seen = log.waitFor(refused, std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(seen);
    // Still connected by the list read last, and the refusal line stays at one although the FIFO
    // is still in place.
    EXPECT_EQ(handshake(*interface, certs.clientDnsCert), Handshake::Connected);
    EXPECT_EQ(log.count(refused), 1u);

    // An I/O thread caught in the FIFO's open is let go, so that a failure ends the test instead of hanging it.
    const int writer = ::open(hosts.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // A non-blocking open for writing succeeds only while some reader has the FIFO open; opening
    // and closing it releases that reader with an end of file.
    if (writer >= 0) ::close(writer);
    interface.reset();
    // Removes the FIFO so later runs and tests find no special file under this name.
    fs::remove(hosts);
}

} // namespace
