#include "syslog/tls/FingerprintVerification.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <spdlog/spdlog.h>

namespace syslog {

namespace {

bool mayLog(LogThrottle* throttle) {
    return throttle == nullptr || throttle->admit();
}

} // namespace

bool FingerprintVerification::operator()(bool /*preverified*/, boost::asio::ssl::verify_context& context) const {
    X509* certificate = X509_STORE_CTX_get_current_cert(context.native_handle());
    Fingerprint fingerprint;
    unsigned int length = 0;
    if (certificate == nullptr || X509_digest(certificate, EVP_sha1(), fingerprint.bytes.data(), &length) != 1 ||
        length != Fingerprint::size) {
        if (mayLog(logThrottle))
            spdlog::error("[Receiver] (Client {}) Failed to get the ceritificate fingerprint.", label);
        return false;
    }
    if (fingerprints.contains(peer, fingerprint)) return true;
    if (mayLog(logThrottle))
        spdlog::warn("[Receiver] (Client {}) The received client certificate is unknown. Fingerprint: sha1:{}", label,
                     fingerprint.text());
    return false;
}

} // namespace syslog
