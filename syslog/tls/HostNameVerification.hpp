#pragma once

#include <string>

#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/verify_context.hpp>

#include "syslog/tls/CertificateRefusal.hpp"

namespace syslog {

// The verify callback of a TLS session in host-name mode: the chain must verify against the CA store,
// and the client's own certificate must carry the expected name (or IP address). What failed first is
// kept in the session's refusal, so that the session can say why.
//
// Installed on the session's TLS engine, which owns the copy and is destroyed before the rest of the
// session: the refusal it points to is the session's own.
class HostNameVerification {
public:
    HostNameVerification(const std::string& expectedName, CertificateRefusal& refusal)
        : check(expectedName)
        , refusal(&refusal) {}

    bool operator()(bool preverified, boost::asio::ssl::verify_context& context) const {
        const bool passed = check(preverified, context);
        // A certificate that verified and still failed can only have failed the name check.
        if (!passed) refusal->record(context.native_handle(), preverified);
        return passed;
    }

private:
    boost::asio::ssl::host_name_verification check;
    CertificateRefusal* refusal;
};

} // namespace syslog
