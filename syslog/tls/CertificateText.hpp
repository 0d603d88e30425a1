#pragma once

#include <openssl/x509.h>

#include <optional>
#include <string>

#include "syslog/tls/Fingerprint.hpp"

namespace syslog {

// What the log lines say about a certificate, in words a user can compare with their files.

// The subject or issuer name in the one-line RFC 2253 form ("CN=client,O=Example").
std::string subjectText(const X509* certificate);
std::string issuerText(const X509* certificate);

// "from Jan  1 00:00:00 2020 GMT to Jan  2 00:00:00 2020 GMT".
std::string validityText(const X509* certificate);

// The SHA-1 fingerprint of the certificate's DER encoding; nothing when it cannot be computed.
std::optional<Fingerprint> sha1Of(const X509* certificate);

} // namespace syslog
