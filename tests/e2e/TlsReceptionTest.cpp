/*
 * Runs the receiver over TLS with generated test certificates and checks who is let in, what is
 * printed, what refusals log and how stops end sessions. Some clients are the openssl command's
 * s_client, wrapped by OpensslClient and fed through a named pipe, so the test times each message
 * and can present a client certificate and chain. Others are a StreamClient, which gives direct
 * control of the handshake, reads and closes. startTlsKestrun fixes the protocol, loopback
 * address, port and server certificate, and each case appends its key and checking options through
 * joined. Every test waits for the ready line on standard error before connecting, and ends the
 * program with a signal, expecting status 0.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.hpp"
#include "StreamClient.hpp"
#include "support/TestCertificates.hpp"

namespace {

using e2e::ChildProcess;
using e2e::occurrences;
using testing_support::TestCertificates;
namespace fs = std::filesystem;

// The openssl command's TLS client, its standard input fed through a named pipe so that the test
// decides when each message goes and the client stays connected in between.
class OpensslClient {
public:
    // `certificate` (with its key, and `chain` sent after it) is the client's; none when empty.
    OpensslClient(const fs::path& directory, unsigned short port, const fs::path& certificate,
                  const fs::path& chain = {})
        : pipe(directory / ("client-input-" + std::to_string(port))) {
        ::mkfifo(pipe.c_str(), 0600);
        // Opened for reading and writing, so that neither end waits for the other to open.
        input = ::open(pipe.c_str(), O_RDWR | O_CLOEXEC);
        // Builds s_client's options: the client certificate, its key as found by
        // TestCertificates::keyOf, and an optional chain, each path single-quoted for the shell.
        std::string credentials;
        if (!certificate.empty())
            credentials =
                " -cert '" + certificate.string() + "' -key '" + TestCertificates::keyOf(certificate).string() + "'";
        if (!chain.empty()) credentials += " -cert_chain '" + chain.string() + "'";
        // exec makes the shell become openssl, so the child's exit is the client's own, with
        // standard input redirected from the pipe. -nocommands stops s_client from treating input
        // lines as its own commands, so each line goes to the server as typed.
        process = std::make_unique<ChildProcess>(
            "/bin/sh",
            std::vector<std::string>{"-c", "exec openssl s_client -quiet -nocommands -connect 127.0.0.1:" +
                                               std::to_string(port) + credentials + " <'" + pipe.string() + "'"});
    }
    // Closing the write end lets s_client see end of file once no other writer remains; the pipe
    // file is removed along with the client.
    ~OpensslClient() {
        ::close(input);
        ::unlink(pipe.c_str());
    }

    void send(const std::string& octets) const {
        // Each send is one write to the pipe. A short write marks the test failed but lets it go
        // on.
        EXPECT_EQ(::write(input, octets.data(), octets.size()), static_cast<ssize_t>(octets.size()));
    }
    ChildProcess& child() { return *process; }

private:
    fs::path pipe;
    int input = -1;
    std::unique_ptr<ChildProcess> process;
};

void writeFile(const fs::path& path, const std::string& content) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the program reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A TLS kestrun on loopback with the test server's certificate, completed by `options` (the key among
// them, since some cases choose which form of it).
ChildProcess startTlsKestrun(const TestCertificates& certs, unsigned short port,
                             const std::vector<std::string>& options) {
    std::vector<std::string> arguments{
        "--proto", "tls", "--intf", "127.0.0.1", "--port", std::to_string(port), "--cert", certs.serverCert.string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return ChildProcess(KESTRUN_BINARY, arguments);
}

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& second) {
    // The first vector is taken by value, so the caller's list is extended on a copy and returned.
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

TEST(TlsReception, CheckedClientsArePrintedAndAStopShutsThemDown) {
    TestCertificates certs("e2e-tls");
    const auto hosts = certs.directory / "hosts.txt";
    // Maps the loopback address to the name carried by the DNS client certificate, for the first
    // case.
    writeFile(hosts, "127.0.0.1 " + std::string(TestCertificates::clientDnsName) + "\n");
    const auto fingerprints = certs.directory / "fingerprints.txt";
    writeFile(fingerprints, "127.0.0.1 sha1:" + certs.fingerprint(certs.selfSignedCert) + "\n");

    struct Case {
        std::string name;
        std::vector<std::string> arguments; // the checking options
        fs::path clientCert;
    };
    // Three ways to accept a required client certificate: a CA plus a name from the hosts file, a
    // CA plus the client's own address, and a fingerprint together with an encrypted server key
    // and its password.
    const Case cases[] = {
        {"host name from the hosts file",
         {"--ca-file", certs.caCert.string(), "--hosts", hosts.string(), "--key", certs.serverKey.string()},
         certs.clientDnsCert},
        {"IP address without a hosts entry",
         {"--ca-file", certs.caCert.string(), "--key", certs.serverKey.string()},
         certs.clientIpCert},
        {"fingerprint, encrypted server key",
         {"--fp-file", fingerprints.string(), "--key", certs.serverKeyEncrypted.string(), "--pwd",
          TestCertificates::keyPassword},
         certs.selfSignedCert},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto port = e2e::freePort(true);
        // Each case gets its own port and program, so one case's logs cannot satisfy the waits of
        // the next.
        auto kestrun = startTlsKestrun(certs, port, joined({"--cl-auth", "require", "--log-lvl", "0"}, c.arguments));
        ASSERT_TRUE(kestrun.waitForError("[Utility] Press Ctrl+C to stop.\n")) << kestrun.error();

        OpensslClient client(certs.directory, port, c.clientCert);
        // Sent in two steps so that both framings are checked over TLS.
        client.send("<13>framed by LF\n");
        ASSERT_TRUE(kestrun.waitForOutput("<13>framed by LF\n")) << kestrun.error();
        // The count 17 covers exactly "<13>octet-counted" (4 + 13 characters), so this frame has
        // no line feed of its own.
        client.send("17 <13>octet-counted");
        ASSERT_TRUE(kestrun.waitForOutput("<13>octet-counted\n")) << kestrun.error();
        EXPECT_NE(kestrun.output().find("From TLS/127.0.0.1:"), std::string::npos) << kestrun.output();
        EXPECT_NE(kestrun.error().find(") Client has been connected."), std::string::npos);

        // Stopped with the client still connected: the session is shut down and the program ends well.
        kestrun.signal(SIGINT);
        EXPECT_EQ(kestrun.waitForExit(), 0) << kestrun.error();
        const auto& error = kestrun.error();
        EXPECT_NE(error.find(") Disconnecting..."), std::string::npos) << error;
        EXPECT_NE(error.find("[Receiver] 1 TLS interface(s) have been removed."), std::string::npos) << error;
        // The key password given with --pwd must never appear in the log.
        EXPECT_EQ(error.find(TestCertificates::keyPassword), std::string::npos) << error;
        // waitForExit gives a value only when the process has ended, so the client must have ended
        // after the server shut its session down.
        EXPECT_EQ(client.child().waitForExit().has_value(), true);
    }
}

TEST(TlsReception, UnknownCertificateIsRefusedWithItsFingerprint) {
    TestCertificates certs("e2e-tls-unknown");
    const auto fingerprints = certs.directory / "fingerprints.txt";
    // Only the self-signed certificate is known here. The client presents a different one, whose
    // fingerprint must be logged so a user can add it.
    writeFile(fingerprints, "127.0.0.1 sha1:" + certs.fingerprint(certs.selfSignedCert) + "\n");
    const auto port = e2e::freePort(true);
    auto kestrun = startTlsKestrun(
        certs, port, {"--key", certs.serverKey.string(), "--cl-auth", "require", "--fp-file", fingerprints.string()});
    ASSERT_TRUE(kestrun.waitForError("[Utility] Press Ctrl+C to stop.\n")) << kestrun.error();

    OpensslClient client(certs.directory, port, certs.clientIpCert);
    // Written before the refusal; since the handshake fails, it must never reach the output.
    client.send("<13>never printed\n");
    ASSERT_TRUE(kestrun.waitForError(") The received client certificate is unknown. Fingerprint: sha1:" +
                                     certs.fingerprint(certs.clientIpCert) + "\n"))
        << kestrun.error();
    // The unknown fingerprint alone does not end things: the failed handshake must be logged as
    // well.
    EXPECT_TRUE(kestrun.waitForError(") TLS handshake has been failed. Error (")) << kestrun.error();
    EXPECT_EQ(client.child().waitForExit().has_value(), true);
    EXPECT_EQ(kestrun.output().find("never printed"), std::string::npos);

    kestrun.signal(SIGINT);
    EXPECT_EQ(kestrun.waitForExit(), 0) << kestrun.error();
}

// A syslog client never reads. Anything the server sends it unasked, such as TLS 1.3 session tickets,
// stays unread, and closing a socket with unread data makes the client's system reset the connection,
// throwing away what the client had not sent yet. So the server sends nothing until its close alert.
TEST(TlsReception, Tls13ClientIsSentNothingButTheCloseAlertAndHasEveryMessagePrinted) {
    TestCertificates certs("e2e-tls-unread");
    const auto port = e2e::freePort(true);
    auto kestrun = startTlsKestrun(certs, port, {"--key", certs.serverKey.string(), "--no-from"});
    ASSERT_TRUE(kestrun.waitForError("[Utility] Press Ctrl+C to stop.\n")) << kestrun.error();

    std::string sent;
    // Ten thousand numbered lines, all sent in one call while the client reads nothing back.
    for (int i = 0; i < 10000; ++i)
        sent += "<13>written and never read back " + std::to_string(i) + "\n";
    e2e::StreamClient client("127.0.0.1", port, e2e::StreamClient::Security::Tls);
    ASSERT_TRUE(client.connected);
    // TLS 1.3 is the version in which a server may send session tickets after the handshake, which
    // is the case under test.
    EXPECT_EQ(client.protocol(), "TLSv1.3");
    ASSERT_TRUE(client.send(sent));
    EXPECT_TRUE(kestrun.waitForOutput("back 9999\n", std::chrono::seconds(30))) << kestrun.error();
    // The output is compared as a whole, so a single lost or reordered message fails the test.
    // Only the sizes are reported, not the long strings.
    EXPECT_TRUE(kestrun.output() == sent) << "printed " << kestrun.output().size() << " of " << sent.size();

    // Only now is what the server sent read: its close alert, and nothing before it.
    EXPECT_TRUE(client.closeAndReadToEnd(10));
    // The ticket callback counted every ticket read during the close, so zero shows the server
    // sent none.
    EXPECT_EQ(client.sessionTickets(), 0);
    kestrun.signal(SIGINT);
    EXPECT_EQ(kestrun.waitForExit(), 0);
}

TEST(TlsReception, StopWithManySilentClientsTakesAboutOneTlsTimeout) {
    TestCertificates certs("e2e-tls-silent");
    const auto port = e2e::freePort(true);
    auto kestrun =
        startTlsKestrun(certs, port, {"--key", certs.serverKey.string(), "--tls-tmout", "1000", "--log-lvl", "0"});
    ASSERT_TRUE(kestrun.waitForError("[Utility] Press Ctrl+C to stop.\n")) << kestrun.error();

    // Connected and never heard from again: none of them reads our close alert, let alone answers it.
    constexpr int clientCount = 20;
    std::vector<std::unique_ptr<e2e::StreamClient>> clients;
    for (int i = 0; i < clientCount; ++i) {
        clients.push_back(std::make_unique<e2e::StreamClient>("127.0.0.1", port, e2e::StreamClient::Security::Tls));
        ASSERT_TRUE(clients.back()->connected);
    }
    const auto connectedCount = [&] { return occurrences(kestrun.error(), ") Client has been connected."); };
    // Waits up to about 20 s for every handshake to be logged, so that the stop finds all 20
    // clients connected.
    for (int i = 0; i < 2000 && connectedCount() < clientCount; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(connectedCount(), static_cast<std::size_t>(clientCount)) << kestrun.error();

    const auto stopped = std::chrono::steady_clock::now();
    kestrun.signal(SIGTERM);
    ASSERT_EQ(kestrun.waitForExit(std::chrono::seconds(60)), 0) << kestrun.error();
    // One after another the shutdowns would take 20 s.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(8));
}

// Connections that never start their handshake would each hold a place until the TLS timeout: at the
// limit the oldest is evicted whatever its state, one at a time, and newcomers beyond that are refused.
TEST(TlsReception, EvictionKeepsSilentHandshakesWithinTheClientLimit) {
    TestCertificates certs("e2e-tls-evict");
    const auto port = e2e::freePort(true);
    // With a limit of 2 and --evict-oldest, each connection beyond the limit pushes out the
    // oldest. The long TLS timeout keeps silent connections from leaving on their own while the
    // test runs.
    auto kestrun = startTlsKestrun(certs, port,
                                   {"--key", certs.serverKey.string(), "--tls-tmout", "10000", "--max-conn", "2",
                                    "--evict-oldest", "--log-lvl", "1"});
    ASSERT_TRUE(kestrun.waitForError("[Utility] Press Ctrl+C to stop.\n")) << kestrun.error();

    constexpr int clientCount = 10;
    std::vector<std::unique_ptr<e2e::StreamClient>> clients;
    for (int i = 0; i < clientCount; ++i) {
        // Plain sockets that never send a ClientHello, so every one of them stays in the handshake
        // state.
        clients.push_back(std::make_unique<e2e::StreamClient>("127.0.0.1", port, e2e::StreamClient::Security::Plain));
        ASSERT_TRUE(clients.back()->connected);
    }
    const std::string accepted = ") Connection has been accepted.";
    const std::string refused = "has been rejected. Maximum number of concurrent clients has been reached.";
    // Each of the 10 connections must be either accepted or refused before the log is replayed.
    const auto decided = [&] { return occurrences(kestrun.error(), accepted) + occurrences(kestrun.error(), refused); };
    for (int i = 0; i < 1000 && decided() < clientCount; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(decided(), static_cast<std::size_t>(clientCount)) << kestrun.error();

    // The connections held, as the log tells them in order: never more than the limit and one on its way out.
    const auto& error = kestrun.error();
    // Replays the log: each accepted line adds one held connection, each ended line removes one,
    // and `most` keeps the peak. For example, two held plus a third accepted while the oldest is
    // still ending gives 3, which is the limit plus one.
    int held = 0;
    int most = 0;
    for (std::size_t at = 0; at < error.size();) {
        const auto end = error.find('\n', at);
        const auto line = error.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.find(accepted) != std::string::npos) most = std::max(most, ++held);
        if (line.find(") Connection has ended: ") != std::string::npos) --held;
        // A last line without a line feed ends the loop after it is checked.
        at = end == std::string::npos ? error.size() : end + 1;
    }
    EXPECT_LE(most, 3) << error;
    EXPECT_GE(occurrences(error, "The oldest client will be disconnected."), 1u) << error;
    kestrun.signal(SIGTERM);
    EXPECT_EQ(kestrun.waitForExit(std::chrono::seconds(30)), 0) << kestrun.error();
}

TEST(TlsReception, RefusedCertificateIsExplainedInWordsAUserCanActOn) {
    TestCertificates certs("e2e-tls-refusals");
    // The foreign CA signs a client certificate that the receiver's CA file cannot link to a known
    // issuer, while the expired client certificate is signed by the test CA.
    const auto foreignCa = certs.extraCertificate("foreign-ca", "/CN=Kestrun Foreign CA", "ca", {}, 2);
    const auto foreignCert = certs.extraCertificate("foreign-client", "/CN=foreign-client", "client_ip", foreignCa, 2);
    const auto expiredCert =
        certs.extraCertificate("expired-client", "/CN=expired-client", "client_ip", certs.caCert, -1);
    const auto hostsWithName = certs.directory / "hosts-name.txt";
    writeFile(hostsWithName, "127.0.0.1 " + std::string(TestCertificates::clientDnsName) + "\n");
    const auto hostsWithoutEntry = certs.directory / "hosts-other.txt";
    writeFile(hostsWithoutEntry, "192.0.2.1 elsewhere.example\n");
    const auto fingerprints = certs.directory / "fingerprints.txt";
    // Fingerprints are listed for another address only, so both certificates the chained client
    // sends are unknown when they come from 127.0.0.1.
    writeFile(fingerprints, "192.0.2.1 sha1:" + certs.fingerprint(certs.chainedCert) + "\n");

    const std::string caFile = certs.caCert.string();
    // The common ending of a detail line when the address has no hosts entry.
    const std::string byAddress = "Expected name: 127.0.0.1 (no entry for this address: checked against the "
                                  "address itself).";
    struct Case {
        std::string name;
        std::vector<std::string> checking; // kestrun's options
        fs::path clientCert;               // none when empty
        fs::path chain;                    // sent after the client's certificate
        std::vector<std::string> lines;    // the start of each detail line, in order
    };
    // Each case names the refusal and the detail lines it must produce. The fingerprint case
    // expects two, the leaf first and then the intermediate.
    const Case cases[] = {
        {"certificate from an unknown CA",
         {"--ca-file", caFile},
         foreignCert,
         {},
         {"Client certificate refused: unable to get local issuer certificate at depth 0 (subject "
          "\"CN=foreign-client\", issuer \"CN=Kestrun Foreign CA\"). " +
          byAddress}},
        {"expired certificate",
         {"--ca-file", caFile},
         expiredCert,
         {},
         {"Client certificate refused: certificate has expired at depth 0 (subject \"CN=expired-client\", issuer "
          "\"CN=Kestrun Test CA\", valid from "}},
        {"name from the hosts file does not match",
         {"--ca-file", caFile, "--hosts", hostsWithName.string()},
         certs.clientIpCert,
         {},
         {"Client certificate refused: the certificate does not carry the expected name at depth 0 (subject "
          "\"CN=client-ip\", issuer \"CN=Kestrun Test CA\"). Expected name: client.kestrun.test (from the hosts "
          "file)."}},
        {"address missing from the hosts file",
         {"--ca-file", caFile, "--hosts", hostsWithoutEntry.string()},
         certs.clientDnsCert,
         {},
         {"Client certificate refused: the certificate does not carry the expected name at depth 0 (subject "
          "\"CN=client.kestrun.test\", issuer \"CN=Kestrun Test CA\"). " +
          byAddress}},
        {"required certificate not sent",
         {"--ca-file", caFile},
         {},
         {},
         {"Client certificate refused: the client sent no certificate, and one is required."}},
        {"fingerprints: leaf and intermediate, both unknown, the leaf first",
         {"--fp-file", fingerprints.string()},
         certs.chainedCert,
         certs.intermediateCert,
         {"Unknown certificate at depth 0: subject \"CN=chained\". To accept it, add to the fingerprints file: "
          "127.0.0.1 sha1:" +
              certs.fingerprint(certs.chainedCert) + "\n",
          "Unknown certificate at depth 1: subject \"CN=Kestrun Test Intermediate\". To accept it, add to the "
          "fingerprints file: 127.0.0.1 sha1:" +
              certs.fingerprint(certs.intermediateCert) + "\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto port = e2e::freePort(true);
        auto kestrun = startTlsKestrun(certs, port,
                                       joined({"--key", certs.serverKey.string(), "--cl-auth", "require"}, c.checking));
        ASSERT_TRUE(kestrun.waitForError("[Utility] Press Ctrl+C to stop.\n")) << kestrun.error();

        // An empty certificate path runs s_client without a certificate, which is what the case of
        // a required certificate not sent needs.
        OpensslClient client(certs.directory, port, c.clientCert, c.chain);
        // Waiting for the last expected line means every earlier line is already in the log when
        // it is searched.
        ASSERT_TRUE(kestrun.waitForError(c.lines.back())) << kestrun.error();
        const auto& error = kestrun.error();
        // After the line that says the handshake failed (or, with fingerprints, the unknown one),
        // each detail line once, in order, about this client.
        auto at = std::min(error.find(") TLS handshake has been failed. Error ("),
                           error.find(") The received client certificate is unknown. Fingerprint: sha1:"));
        // min over the two finds picks whichever line appears first, because a missing one is
        // npos. npos here means neither line was logged.
        ASSERT_NE(at, std::string::npos) << error;
        for (const auto& line : c.lines) {
            // Each detail line is searched from the previous one's position, so the lines must
            // appear in the listed order.
            const auto found = error.find(") " + line, at);
            ASSERT_NE(found, std::string::npos) << line << "\n" << error;
            // rfind gives the line feed before the match, or npos when the match is on the first
            // line; npos plus one wraps to 0, the start of the log.
            const auto lineStart = error.rfind('\n', found) + 1;
            const auto whole = error.substr(lineStart, error.find('\n', found) - lineStart);
            // Every detail line must be a warning, prefixed "W ", and must name this client by its
            // TLS address.
            EXPECT_EQ(whole.rfind("W ", 0), 0u) << "a warning: " << whole;
            EXPECT_NE(whole.find(" [Receiver] (Client TLS/127.0.0.1:"), std::string::npos) << whole;
            // Counted over the whole log, so no detail line may be logged twice.
            EXPECT_EQ(occurrences(error, line), 1u) << error;
            at = found;
        }
        EXPECT_EQ(client.child().waitForExit().has_value(), true);
        kestrun.signal(SIGINT);
        EXPECT_EQ(kestrun.waitForExit(), 0);
    }
}

TEST(TlsReception, RepeatedRefusalIsToldOnceAndCountedWithTheNextLine) {
    TestCertificates certs("e2e-tls-repeats");
    const auto expiredCert =
        certs.extraCertificate("expired-client", "/CN=expired-client", "client_ip", certs.caCert, -1);
    const auto port = e2e::freePort(true);
    auto kestrun = startTlsKestrun(
        certs, port, {"--key", certs.serverKey.string(), "--cl-auth", "require", "--ca-file", certs.caCert.string()});
    ASSERT_TRUE(kestrun.waitForError("[Utility] Press Ctrl+C to stop.\n")) << kestrun.error();

    const std::string failed = ") TLS handshake has been failed. Error (";
    // Each refusal opens a new s_client and waits up to about 10 s until the log holds `failures`
    // failed handshakes, so the attempts are counted one at a time.
    const auto refuse = [&](const fs::path& certificate, std::size_t failures) {
        OpensslClient client(certs.directory, port, certificate);
        for (int i = 0; i < 1000 && occurrences(kestrun.error(), failed) < failures; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(client.child().waitForExit().has_value(), true);
    };
    // Three refusals of the same expired certificate, then a fourth for a different reason, all
    // from 127.0.0.1.
    for (std::size_t attempt = 1; attempt <= 3; ++attempt)
        refuse(expiredCert, attempt);
    refuse(certs.selfSignedCert, 4);
    ASSERT_TRUE(kestrun.waitForError("Client certificate refused: self-signed certificate at depth 0"))
        << kestrun.error();

    const auto& error = kestrun.error();
    // Every refusal has the line that says the handshake failed; the expired one's reason comes once.
    EXPECT_EQ(occurrences(error, failed), 4u) << error;
    // The expired reason is logged once for three attempts. The two repeats are folded into a
    // count attached after the next refusal's reason from the same address.
    EXPECT_EQ(occurrences(error, "Client certificate refused: certificate has expired"), 1u) << error;
    EXPECT_NE(error.find("(2 repeated line(s) about this address in the last 10 s.)\n",
                         error.find("Client certificate refused: self-signed certificate")),
              std::string::npos)
        << error;
    kestrun.signal(SIGINT);
    EXPECT_EQ(kestrun.waitForExit(), 0);
}

TEST(TlsReception, ClientFinishingItsHandshakeAfterTheStopIsShutDownToo) {
    TestCertificates certs("e2e-tls-late");
    const auto port = e2e::freePort(true);
    auto kestrun = startTlsKestrun(certs, port, {"--key", certs.serverKey.string(), "--log-lvl", "1"});
    ASSERT_TRUE(kestrun.waitForError("[Utility] Press Ctrl+C to stop.\n")) << kestrun.error();
    // TlsLater connects without a handshake, so the session is still waiting for one when the stop
    // arrives.
    e2e::StreamClient client("127.0.0.1", port, e2e::StreamClient::Security::TlsLater);
    ASSERT_TRUE(client.connected);
    ASSERT_TRUE(kestrun.waitForError(") Connection has been accepted.")) << kestrun.error();

    kestrun.signal(SIGTERM);
    ASSERT_TRUE(kestrun.waitForError("[Utility] Stop signal (Ctrl+C) has been detected. Stoppping...\n"));
    // The session waits for its handshake to end; once it has, the client is sent the close alert at
    // once rather than read from, and the stop completes, though the client never says a word.
    ASSERT_TRUE(client.handshake());
    // Reads until the server's close alert; true shows the alert came although the client sent no
    // data.
    EXPECT_TRUE(client.readToEnd(10));
    EXPECT_EQ(kestrun.waitForExit(std::chrono::seconds(20)), 0) << kestrun.error();
}

} // namespace
