#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.hpp"
#include "support/TestCertificates.hpp"

namespace {

using e2e::ChildProcess;
using testing_support::TestCertificates;
namespace fs = std::filesystem;

// The openssl command's TLS client, its standard input fed through a named pipe so that the test
// decides when each message goes and the client stays connected in between.
class OpensslClient {
public:
    OpensslClient(const fs::path& directory, unsigned short port, const fs::path& certificate, const fs::path& key)
        : pipe(directory / ("client-input-" + std::to_string(port))) {
        ::mkfifo(pipe.c_str(), 0600);
        // Opened for reading and writing, so that neither end waits for the other to open.
        input = ::open(pipe.c_str(), O_RDWR | O_CLOEXEC);
        process = std::make_unique<ChildProcess>(
            "/bin/sh", std::vector<std::string>{"-c", "exec openssl s_client -quiet -nocommands -connect 127.0.0.1:" +
                                                          std::to_string(port) + " -cert '" + certificate.string() +
                                                          "' -key '" + key.string() + "' <'" + pipe.string() + "'"});
    }
    ~OpensslClient() {
        ::close(input);
        ::unlink(pipe.c_str());
    }

    void send(const std::string& octets) const {
        EXPECT_EQ(::write(input, octets.data(), octets.size()), static_cast<ssize_t>(octets.size()));
    }
    ChildProcess& child() { return *process; }

private:
    fs::path pipe;
    int input = -1;
    std::unique_ptr<ChildProcess> process;
};

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

TEST(TlsReception, CheckedClientsArePrintedAndAStopShutsThemDown) {
    TestCertificates certs("e2e-tls");
    const auto hosts = certs.directory / "hosts.txt";
    writeFile(hosts, "127.0.0.1 " + std::string(TestCertificates::clientDnsName) + "\n");
    const auto fingerprints = certs.directory / "fingerprints.txt";
    writeFile(fingerprints, "127.0.0.1 sha1:" + certs.fingerprint(certs.selfSignedCert) + "\n");

    struct Case {
        std::string name;
        std::vector<std::string> arguments; // the checking options
        fs::path clientCert;
    };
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
        std::vector<std::string> arguments{"--proto",   "tls",
                                           "--intf",    "127.0.0.1",
                                           "--port",    std::to_string(port),
                                           "--cert",    certs.serverCert.string(),
                                           "--cl-auth", "require",
                                           "--log-lvl", "0"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        ChildProcess kestrun(KESTRUN_BINARY, arguments);
        ASSERT_TRUE(kestrun.waitForError("[Utility] Press Ctrl+C to stop.\n")) << kestrun.error();

        OpensslClient client(certs.directory, port, c.clientCert, TestCertificates::keyOf(c.clientCert));
        client.send("<13>framed by LF\n");
        ASSERT_TRUE(kestrun.waitForOutput("<13>framed by LF\n")) << kestrun.error();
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
        EXPECT_EQ(error.find(TestCertificates::keyPassword), std::string::npos) << error;
        EXPECT_EQ(client.child().waitForExit().has_value(), true);
    }
}

TEST(TlsReception, UnknownCertificateIsRefusedWithItsFingerprint) {
    TestCertificates certs("e2e-tls-unknown");
    const auto fingerprints = certs.directory / "fingerprints.txt";
    writeFile(fingerprints, "127.0.0.1 sha1:" + certs.fingerprint(certs.selfSignedCert) + "\n");
    const auto port = e2e::freePort(true);
    ChildProcess kestrun(KESTRUN_BINARY, {"--proto", "tls", "--intf", "127.0.0.1", "--port", std::to_string(port),
                                          "--cert", certs.serverCert.string(), "--key", certs.serverKey.string(),
                                          "--cl-auth", "require", "--fp-file", fingerprints.string()});
    ASSERT_TRUE(kestrun.waitForError("[Utility] Press Ctrl+C to stop.\n")) << kestrun.error();

    OpensslClient client(certs.directory, port, certs.clientIpCert, TestCertificates::keyOf(certs.clientIpCert));
    client.send("<13>never printed\n");
    ASSERT_TRUE(kestrun.waitForError(") The received client certificate is unknown. Fingerprint: sha1:" +
                                     certs.fingerprint(certs.clientIpCert) + "\n"))
        << kestrun.error();
    EXPECT_TRUE(kestrun.waitForError(") TLS handshake has been failed. Error (")) << kestrun.error();
    EXPECT_EQ(client.child().waitForExit().has_value(), true);
    EXPECT_EQ(kestrun.output().find("never printed"), std::string::npos);

    kestrun.signal(SIGINT);
    EXPECT_EQ(kestrun.waitForExit(), 0) << kestrun.error();
}

} // namespace
