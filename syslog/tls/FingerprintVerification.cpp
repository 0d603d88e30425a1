/*
 * Checks each certificate the TLS library presents against the fingerprints listed for the
 * client's address, ignoring the library's own verdict. When a certificate is not listed, it warns
 * with that certificate's fingerprint and then logs every unlisted certificate of the chain
 * through the detail log, each with the ready-made line for the fingerprints file.
 */
#include "syslog/tls/FingerprintVerification.hpp"

#include <openssl/x509.h>
#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include "syslog/core/AddrPort.hpp"
#include "syslog/tls/CertificateText.hpp"

namespace syslog {

bool FingerprintVerification::operator()(bool /*preverified*/, boost::asio::ssl::verify_context& context) const {
    X509* certificate = X509_STORE_CTX_get_current_cert(context.native_handle());
    const auto fingerprint = sha1Of(certificate);
    // A fingerprint that cannot be computed refuses the certificate rather than letting it pass
    // unchecked.
    if (!fingerprint) {
        if (detailLog.admit())
            spdlog::error("[Receiver] (Client {}) Failed to get the ceritificate fingerprint.", label);
        return false;
    }
    if (fingerprints.contains(peer, *fingerprint)) return true;
    if (detailLog.admit())
        spdlog::warn("[Receiver] (Client {}) The received client certificate is unknown. Fingerprint: sha1:{}", label,
                     fingerprint->text());
    logUnknownCertificates(context.native_handle());
    return false;
}

// The client's own certificate, then the others in the order the client sent them.
void FingerprintVerification::logUnknownCertificates(X509_STORE_CTX* context) const {
    const auto address = AddrPort{peer, 0}.addressText();
    const auto logIfUnknown = [&](const X509* certificate, int depth) {
        const auto fingerprint = sha1Of(certificate);
        // Listed certificates are skipped, so only the ones still to be added appear in the log.
        if (!fingerprint || fingerprints.contains(peer, *fingerprint)) return;
        detailLog.warn(peer, label,
                       fmt::format("Unknown certificate at depth {}: subject \"{}\". To accept it, add to the "
                                   "fingerprints file: {} sha1:{}",
                                   depth, subjectText(certificate), address, fingerprint->text()));
    };
    logIfUnknown(X509_STORE_CTX_get0_cert(context), 0);
    const STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(context);
    const int count = sent ? sk_X509_num(sent) : 0;
    int depth = 1;
    for (int i = 0; i < count; ++i) {
        const X509* certificate = sk_X509_value(sent, i);
        // The untrusted stack may hold the client's own certificate as well; it is skipped, so the
        // depth counts only the other certificates, starting from 1.
        if (X509_cmp(certificate, X509_STORE_CTX_get0_cert(context)) == 0) continue; // the client's own again
        logIfUnknown(certificate, depth++);
    }
}

} // namespace syslog
