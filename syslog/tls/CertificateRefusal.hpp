#pragma once

#include <openssl/x509.h>

#include <string>

namespace syslog {

// Why a client's certificate was refused, as the verify callback saw it: the first certificate that
// failed, at which depth of the chain, and the verification error or the name that did not match.
// Kept by the session and filled while its handshake runs; read once the handshake has failed.
class CertificateRefusal {
public:
    // Takes the current certificate of the verification and its error. `nameMismatch`: the chain was
    // good, but the client's own certificate does not carry the expected name. Only the first call counts.
    void record(X509_STORE_CTX* context, bool nameMismatch);

    bool recorded() const { return seen; }

    // "certificate has expired at depth 0 (subject "CN=a", issuer "CN=b", valid from ... to ...)", or
    // for a name mismatch "the certificate does not carry the expected name at depth 0 (...)".
    std::string describe() const;

private:
    bool seen = false;
    bool nameMismatch = false;
    int error = X509_V_OK;
    int depth = 0;
    std::string subject;
    std::string issuer;
    std::string validity;
};

} // namespace syslog
