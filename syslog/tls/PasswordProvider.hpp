#pragma once

#include <cstddef>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace syslog {

// Hands the private key's password to the TLS library when it reads an encrypted key. Registered with
// a TLS interface's context, which owns the copy it is given; it refers to the password held in the
// interface's settings, which outlive the context. The password is a secret: nothing here logs it.
class PasswordProvider {
public:
    explicit PasswordProvider(const std::string& password)
        : password(&password) {}

    // The password when it is asked for to read a key and fits the library's buffer of `bufferSize`
    // octets together with its terminating NUL; otherwise an empty password, which fails the load
    // rather than handing over a cut-off one.
    std::string operator()(std::size_t bufferSize, boost::asio::ssl::context::password_purpose purpose) const;

private:
    const std::string* password;
};

} // namespace syslog
