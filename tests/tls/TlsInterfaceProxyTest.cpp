#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TlsTesting.hpp"
#include "stream/Loopback.hpp"
#include "syslog/core/EndpointText.hpp"
#include "syslog/tls/TlsInterface.hpp"

namespace {

using stream_testing::Inbox;
using stream_testing::IoThreads;
using testing_support::LogCapture;
using tls_testing::certificates;
using tls_testing::Handshake;
using tls_testing::TlsClient;

// A TLS interface behind a load balancer that passes TLS through: the PROXY protocol header comes on
// the raw connection, before the handshake, and the client's certificate must carry the name the hosts
// file gives for the address the header names, not for the balancer's.
TEST(TlsInterfaceProxyTest, TheCertificateIsCheckedForTheClientTheHeaderNames) {
    auto& certs = certificates();
    const auto hosts = certs.directory / "proxy-hosts.txt";
    tls_testing::writeFile(hosts, std::string("198.51.100.7 ") + certs.clientDnsName + "\n");
    auto config = tls_testing::serverConfig();
    config.proxy = true;
    config.tlsSettings.clientAuth = syslog::ClientAuthMode::Require;
    config.tlsSettings.certValidation = syslog::CertValidationMode::CaFile;
    config.tlsSettings.caFilePath = certs.caCert;
    config.tlsSettings.hostsFilePath = hosts;

    LogCapture log;
    Inbox inbox;
    boost::asio::io_context io;
    IoThreads threads{io, 2};
    auto interface = std::make_unique<syslog::TlsInterface>(
        io, config,
        [&](auto, const syslog::InterfaceSource& source, const syslog::AddrPort& peer, std::string_view message) {
            inbox.add(source, peer, message);
        });

    struct Case {
        const char* name;
        std::string header;
        std::string client; // as the client's label gives it
        Handshake verdict;
    };
    const Case cases[] = {
        {"the hosts file names the certificate's host for the client",
         "PROXY TCP4 198.51.100.7 192.0.2.1 40112 6514\r\n", "198.51.100.7:40112", Handshake::Connected},
        {"no entry: the client's own address is expected", "PROXY TCP4 198.51.100.8 192.0.2.1 40113 6514\r\n",
         "198.51.100.8:40113", Handshake::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsClient::Options options;
        options.certificate = certs.clientDnsCert;
        TlsClient client(interface->boundEndpoint(), options);
        client.sendRaw(c.header);
        client.handshake();
        const auto label = "TLS/" + c.client + " via " + syslog::endpointText(client.localEndpoint());
        EXPECT_EQ(tls_testing::serverVerdict(log, label), c.verdict);
        if (c.verdict != Handshake::Connected) continue;
        EXPECT_FALSE(client.send("<13>through the balancer\n"));
        ASSERT_TRUE(inbox.waitForSize(1));
        EXPECT_EQ(inbox.all()[0].message, "<13>through the balancer");
        EXPECT_EQ(inbox.all()[0].peer.addressText(), "198.51.100.7");
        EXPECT_EQ(inbox.all()[0].peer.port, 40112);
    }
    // The name expected of the refused client was that of its own address, not the balancer's. The
    // explanation follows the verdict's line, so it may still be on its way.
    const bool explained = testing_support::waitUntil([&] {
        for (const auto& text : log.texts())
            if (text.find("Expected name: 198.51.100.8 (no entry for this address") != std::string::npos) return true;
        return false;
    });
    EXPECT_TRUE(explained);
    interface.reset();
    EXPECT_EQ(inbox.size(), 1u);
}

} // namespace
