#pragma once

#include <string>

#include <boost/asio/ssl/verify_context.hpp>

#include "syslog/core/AddressKey.hpp"
#include "syslog/core/LogThrottle.hpp"
#include "syslog/tls/FingerprintsFile.hpp"

namespace syslog {

// The verify callback of a TLS session in fingerprint mode: every certificate the TLS library examines
// must be listed in the fingerprints file for the client's address. The library's own chain verdict is
// not consulted, so a listed self-signed certificate passes.
//
// It is installed on the session's TLS engine, which owns the copy and is destroyed before the rest of
// the session. Both references are borrowed: the fingerprints file belongs to the interface, which
// outlives its sessions, and the label and address belong to the session and do not change after its
// construction.
class FingerprintVerification {
public:
    FingerprintVerification(FingerprintsFile& fingerprints, const std::string& label, const AddressKey& peer,
                            LogThrottle* logThrottle = nullptr)
        : fingerprints(fingerprints)
        , label(label)
        , peer(peer)
        , logThrottle(logThrottle) {}

    // Called by the TLS library once for every certificate of the chain and once for every error it
    // finds; false ends the handshake.
    bool operator()(bool preverified, boost::asio::ssl::verify_context& context) const;

private:
    FingerprintsFile& fingerprints;
    const std::string& label; // the session label, for the "(Client {})" lines
    const AddressKey& peer;   // the client's address
    LogThrottle* logThrottle; // the interface's, limiting the warnings; may be null
};

} // namespace syslog
