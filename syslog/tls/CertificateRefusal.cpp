/*
 * Records the first certificate failure seen by a TLS verify callback and turns it into one log
 * sentence. record() copies the error, the depth, the names and, for errors about time, the
 * validity dates out of the verification context, and describe() later formats those copies.
 */
#include "syslog/tls/CertificateRefusal.hpp"

#include <fmt/format.h>

#include "syslog/tls/CertificateText.hpp"

namespace syslog {
namespace {

// The errors about time, for which the validity dates tell the user what is wrong.
bool isAboutTime(int error) {
    switch (error) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return true;
    default:
        return false;
    }
}

} // namespace

void CertificateRefusal::record(X509_STORE_CTX* context, bool mismatch) {
    // Only the first call counts, so later callbacks about the same chain leave the first failure
    // in place.
    if (seen) return;
    seen = true;
    nameMismatch = mismatch;
    error = X509_STORE_CTX_get_error(context);
    depth = X509_STORE_CTX_get_error_depth(context);
    if (const X509* certificate = X509_STORE_CTX_get_current_cert(context)) {
        subject = subjectText(certificate);
        issuer = issuerText(certificate);
        // Validity dates are taken only for the time errors listed above, so other refusals carry
        // none and describe() leaves them out.
        if (isAboutTime(error)) validity = validityText(certificate);
    }
}

std::string CertificateRefusal::describe() const {
    const std::string what =
        nameMismatch ? "the certificate does not carry the expected name" : X509_verify_cert_error_string(error);
    auto text = fmt::format("{} at depth {} (subject \"{}\", issuer \"{}\"", what, depth, subject, issuer);
    if (!validity.empty()) text += ", valid " + validity;
    text += ')';
    return text;
}

} // namespace syslog
