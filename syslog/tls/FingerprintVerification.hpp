#pragma once

#include <string>

#include <boost/asio/ssl/verify_context.hpp>

#include "syslog/core/AddressKey.hpp"
#include "syslog/core/LogThrottle.hpp"
#include "syslog/tls/ClientDetailLog.hpp"
#include "syslog/tls/FingerprintsFile.hpp"

namespace syslog {

// The verify callback of a TLS session in fingerprint mode: every certificate the TLS library examines
// must be listed in the fingerprints file for the client's address. The library's own chain verdict is
// not consulted, so a listed self-signed certificate passes. When a certificate is refused, every
// certificate the client sent that the file does not list is logged at once, the client's own first,
// each with the line that would admit it, ready to paste into the file.
//
// It is installed on the session's TLS engine, which owns the copy and is destroyed before the rest of
// the session. Both references are borrowed: the fingerprints file belongs to the interface, which
// outlives its sessions, and the label and address belong to the session and do not change after its
// construction.
class FingerprintVerification {
public:
    FingerprintVerification(FingerprintsFile& fingerprints, const std::string& label, const AddressKey& peer,
                            ClientDetailLog detailLog = {})
        : fingerprints(fingerprints)
        , label(label)
        , peer(peer)
        , detailLog(detailLog) {}

    // Called by the TLS library once for every certificate of the chain and once for every error it
    // finds; false ends the handshake.
    bool operator()(bool preverified, boost::asio::ssl::verify_context& context) const;

private:
    void logUnknownCertificates(X509_STORE_CTX* context) const;

    FingerprintsFile& fingerprints;
    const std::string& label;  // the session label, for the "(Client {})" lines
    const AddressKey& peer;    // the client's address
    ClientDetailLog detailLog; // the interface's limits on the warnings
};

} // namespace syslog
