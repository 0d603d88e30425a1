#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "syslog/core/RepeatFilter.hpp"
#include "syslog/core/TlsConfig.hpp"
#include "syslog/stream/StreamInterface.hpp"
#include "syslog/tls/FingerprintsFile.hpp"
#include "syslog/tls/HostsFile.hpp"

namespace syslog {

// A stream interface for TLS clients: every admitted connection becomes a TlsSession that shares this
// interface's server context. The context holds the server's certificate chain and key, the protocol
// floor and options, whether client certificates are requested, and the CA store they are checked
// against; the hosts and fingerprints files say what each client's certificate must be.
class TlsInterface : public StreamInterface {
public:
    // Listens, builds the TLS context and starts accepting. Throws boost::system::system_error when the
    // socket cannot be set up, the context cannot be made ("context"), no certificate is configured
    // (invalid argument), or the certificate chain or the private key cannot be loaded
    // ("use_certificate_chain_file", "use_private_key_file").
    TlsInterface(boost::asio::io_context& io, const TlsConfig& config, MessageHandler handler);
    ~TlsInterface() override; // stops accepting, destroys the sessions and waits for the accept loop

    // Applies `record` in place and returns true, unless it changes what only a new context could take
    // (socket buffer size, certificate, key, key format, key password, CA file): then nothing changes and
    // the result is false. Takes `acceptMutex` itself. Nothing is ever removed from the context: options
    // and CA locations added earlier stay; the verify mode is replaced and both data files are reopened,
    // after `acceptMutex` has been released.
    bool update(const TlsConfig& record);

protected:
    void prepareAdmission() override;
    std::unique_ptr<StreamSession> createSession(boost::asio::ip::tcp::socket&& socket,
                                                 const TrafficLimit& limit) override;

private:
    void loadCertificateChain();
    void loadPrivateKey();
    void applyTlsOptions();
    void applyVerificationSource();
    void openHostsFile(const TlsSettings& source);
    void openFingerprintsFile(const TlsSettings& source); // in fingerprint mode only

    TlsSettings settings;
    boost::asio::ssl::context context; // shared by the handshakes of all sessions, without a lock of its own
    FingerprintsFile fingerprintsFile; // consulted by the sessions' verify callbacks
    HostsFile hostsFile;               // consulted for every admitted connection, without `acceptMutex`
    RepeatFilter repeatFilter;         // keeps the sessions' detail lines from repeating
    // What the certificate of the client at `peerEndpoint` must carry: set by prepareAdmission and used by
    // createSession, both under `admissionMutex`.
    std::string peerHostName;           // empty: the fingerprints file decides
    bool peerNameFromHostsFile = false; // otherwise the name is the client's address itself
};

} // namespace syslog
