#include "syslog/tls/TlsInterface.hpp"

#include <chrono>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include "syslog/core/AddressKey.hpp"
#include "syslog/tls/KeyFileProblem.hpp"
#include "syslog/tls/PasswordProvider.hpp"
#include "syslog/tls/TlsSession.hpp"

namespace syslog {

namespace {

using boost::asio::ssl::context;

// The address text a certificate must carry when the hosts file names no host: dotted decimal, or
// colon-hexadecimal without a zone.
std::string addressText(const boost::asio::ip::address& address) {
    if (address.is_v6()) return boost::asio::ip::address_v6(address.to_v6().to_bytes()).to_string();
    return address.to_string();
}

} // namespace

TlsInterface::TlsInterface(boost::asio::io_context& io, const TlsConfig& config, MessageHandler handler)
    : StreamInterface(InterfaceKind::Tls, io, config, std::move(handler))
    , settings(config.tlsSettings)
    , context(context::tls_server)
    , fingerprintsFile(status.label)
    , hostsFile(status.label) {
    // Any protocol version down to TLS 1.0 as far as this context goes; the TLS library's configured
    // security level may still refuse the older ones. Compression stays off whatever the library's default.
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_VERSION);
    context.set_options(context::no_compression);
    // No session is ever resumed, so no session tickets are sent. Syslog clients never read: after TLS 1.3
    // tickets they close with unread data, their kernel answers with a reset, and what they had not yet
    // sent is lost; a client that resets while the tickets are still on their way fails its handshake.
    SSL_CTX_set_num_tickets(context.native_handle(), 0);
    SSL_CTX_set_options(context.native_handle(), SSL_OP_NO_TICKET);

    // Registered before any key is read; the context owns it from here on.
    context.set_password_callback(PasswordProvider(settings.keyPassword));
    loadCertificateChain();
    loadPrivateKey();
    applyTlsOptions();
    openHostsFile(settings);
    applyVerificationSource();
    openFingerprintsFile(settings);

    spdlog::info("[Receiver] (Interface {}) Interface has been created.", status.label);
    std::lock_guard lock(acceptMutex);
    startAccept();
}

TlsInterface::~TlsInterface() {
    stop();
    spdlog::debug("[Receiver] (Interface {}) Interface has been destroyed.", status.label);
}

void TlsInterface::loadCertificateChain() {
    if (settings.certFilePath.empty()) {
        spdlog::error("[Receiver] (Interface {}) Path to the certificate is not set.", status.label);
        throw boost::system::system_error(boost::asio::error::invalid_argument, "use_certificate_chain_file");
    }
    const auto path = settings.certFilePath.string();
    spdlog::debug("[Receiver] (Interface {}) Loading certificate from: {}", status.label, path);
    try {
        context.use_certificate_chain_file(path);
    } catch (const boost::system::system_error& error) {
        spdlog::error("[Receiver] (Interface {}) Failed to load certificate from file: {}. Error {}: {}", status.label,
                      path, error.code().value(), error.code().message());
        throw;
    }
}

void TlsInterface::loadPrivateKey() {
    // Without a key file the key is looked for in the certificate file, as in a PEM file that holds
    // both: a context without a key would start, then fail every handshake.
    const KeySource source{settings.keyFilePath.empty() ? settings.certFilePath : settings.keyFilePath,
                           settings.keyFilePath.empty() ? KeyFormat::Pem : settings.keyFormat,
                           !settings.keyPassword.empty(), settings.keyFilePath.empty()};
    const auto path = source.path.string();
    spdlog::debug("[Receiver] (Interface {}) Loading private key from file: {}", status.label, path);
    try {
        // The library also checks that the key is the certificate's.
        context.use_private_key_file(path, source.format == KeyFormat::Der ? context::asn1 : context::pem);
    } catch (const boost::system::system_error& error) {
        spdlog::error("[Receiver] (Interface {}) Failed to load private key from: {}. Error {}: {}", status.label, path,
                      error.code().value(), error.code().message());
        spdlog::error("[Receiver] (Interface {}) {}: {}", status.label, path, keyFileProblem(source, error.code()));
        throw;
    }
}

void TlsInterface::applyTlsOptions() {
    std::string description;
    if (settings.minTlsVersion > 0) {
        description += "Min verison ";
        switch (settings.minTlsVersion) {
        case 1:
            description += "1.0. ";
            break;
        case 2:
            description += "1.1. ";
            break;
        case 3:
            description += "1.2. ";
            break;
        default:
            break;
        }
    }
    switch (settings.clientAuth) {
    case ClientAuthMode::No:
        description += "Do not request client certificates. ";
        break;
    case ClientAuthMode::Yes:
        description += "Request client certificates (do not require). ";
        break;
    case ClientAuthMode::Require:
        break;
    }
    if (settings.defaultWorkarounds) description += "Default workarounds.";
    spdlog::debug("[Receiver] (Interface {}) TLS options: {}", status.label, description);

    // Options are only ever added. TLS 1.3 is never switched off, so a floor of 1.2 accepts 1.2 and 1.3.
    context::options options = 0;
    if (settings.minTlsVersion >= 1) options |= context::no_sslv3;
    if (settings.minTlsVersion >= 2) options |= context::no_tlsv1;
    if (settings.minTlsVersion == 3) options |= context::no_tlsv1_1;
    if (settings.defaultWorkarounds) options |= context::default_workarounds; // the library's own SSL_OP_ALL
    if (options != 0) context.set_options(options);

    // Replaces the mode only; the verify callback is each session's own.
    switch (settings.clientAuth) {
    case ClientAuthMode::No:
        context.set_verify_mode(boost::asio::ssl::verify_none);
        break;
    case ClientAuthMode::Yes:
        context.set_verify_mode(boost::asio::ssl::verify_peer | boost::asio::ssl::verify_client_once);
        break;
    case ClientAuthMode::Require:
        context.set_verify_mode(boost::asio::ssl::verify_peer | boost::asio::ssl::verify_fail_if_no_peer_cert |
                                boost::asio::ssl::verify_client_once);
        break;
    }
}

void TlsInterface::applyVerificationSource() {
    // None of these stops the interface: it runs with whatever could be loaded, and a client whose
    // certificate cannot be verified fails its handshake.
    boost::system::error_code error;
    switch (settings.certValidation) {
    case CertValidationMode::None:
        if (settings.clientAuth != ClientAuthMode::No)
            spdlog::warn("[Receiver] (Interface {}) No client certificate can be accepted: nothing to verify one with. "
                         "Give --default-ca, --ca-file, --ca-dir or --fp-file.",
                         status.label);
        break;
    case CertValidationMode::DefaultCaDir:
        context.set_default_verify_paths(error);
        if (error)
            spdlog::error("[Receiver] (Interface {}) Failed to set default directory with CA certificates ({}): {}",
                          status.label, error.value(), error.message());
        else
            spdlog::debug("[Receiver] (Interface {}) Use default directory with CA certificates to verify client "
                          "certificates.",
                          status.label);
        break;
    case CertValidationMode::CaFile: {
        if (settings.caFilePath.empty())
            spdlog::error("[Receiver] (Interface {}) Path to the CA certificate file is not set.", status.label);
        const auto path = settings.caFilePath.string();
        context.load_verify_file(path, error);
        if (error)
            spdlog::error("[Receiver] (Interface {}) Failed to load CA certificate from file: {}. Error {}: {}",
                          status.label, path, error.value(), error.message());
        else
            spdlog::debug("[Receiver] (Interface {}) CA certificate has been loaded from file: {}", status.label, path);
        break;
    }
    case CertValidationMode::CaDir: {
        if (settings.caDirPath.empty())
            spdlog::error("[Receiver] (Interface {}) Path to the directory with CA certificates is not set.",
                          status.label);
        const auto path = settings.caDirPath.string();
        context.add_verify_path(path, error);
        if (error)
            spdlog::error(
                "[Receiver] (Interface {}) Failed to set directory with CA certificate files: {}. Error {}: {}",
                status.label, path, error.value(), error.message());
        else
            spdlog::debug("[Receiver] (Interface {}) Directory with CA certificates has been set: {}", status.label,
                          path);
        break;
    }
    case CertValidationMode::Fingerprints:
        if (settings.fingerprintsFilePath.empty())
            spdlog::error("[Receiver] (Interface {}) Path to the file with fingerprints of client certificates is not "
                          "set.",
                          status.label);
        break;
    }
}

void TlsInterface::openHostsFile(const TlsSettings& source) {
    hostsFile.open(source.hostsFilePath, std::chrono::seconds(source.dataFileRefreshSeconds));
}

void TlsInterface::openFingerprintsFile(const TlsSettings& source) {
    if (source.certValidation == CertValidationMode::Fingerprints)
        fingerprintsFile.open(source.fingerprintsFilePath, std::chrono::seconds(source.dataFileRefreshSeconds));
}

bool TlsInterface::update(const TlsConfig& record) {
    const auto& next = record.tlsSettings;
    {
        std::lock_guard lock(acceptMutex);
        if (record.socketBufferSize != config.socketBufferSize || next.certFilePath != settings.certFilePath ||
            next.keyFilePath != settings.keyFilePath || next.keyFormat != settings.keyFormat ||
            next.keyPassword != settings.keyPassword || next.caFilePath != settings.caFilePath)
            return false;

        StreamInterface::update(record);
        settings = next;
        applyTlsOptions();
        applyVerificationSource();
    }
    // Read without `acceptMutex`: a file that is slow to read must hold up neither new clients nor stop().
    openHostsFile(next);
    openFingerprintsFile(next);
    return true;
}

void TlsInterface::prepareAdmission() {
    bool checkedByName = false;
    {
        std::lock_guard lock(acceptMutex);
        checkedByName = settings.certValidation != CertValidationMode::Fingerprints;
    }
    // An empty name makes the session check fingerprints alone; a name makes it check the chain against
    // the CA store and the name against the client's certificate.
    peerHostName.clear();
    peerNameFromHostsFile = false;
    if (!checkedByName) return;
    peerHostName = hostsFile.lookup(makeAddressKey(peerEndpoint.address()));
    peerNameFromHostsFile = !peerHostName.empty();
    if (peerHostName.empty()) peerHostName = addressText(peerEndpoint.address());
}

std::unique_ptr<StreamSession> TlsInterface::createSession(boost::asio::ip::tcp::socket&& socket,
                                                           const TrafficLimit& limit) {
    const TlsClientCheck check{fingerprintsFile, peerHostName, peerNameFromHostsFile, &repeatFilter};
    return std::make_unique<TlsSession>(
        io, context, std::move(socket), ClientEndpoints{peerEndpoint, balancerEndpoint, peerAcceptedAt}, config,
        settings.tlsTimeoutMs, check, limit, sessionHandler(), discardHandler(), logThrottle.get(), eventHandler());
}

} // namespace syslog
