#pragma once

#include <filesystem>
#include <string>

#include <boost/system/error_code.hpp>

#include "syslog/core/TlsConfig.hpp"

namespace syslog {

// Where a private key comes from when the TLS library would not take it.
struct KeySource {
    std::filesystem::path path;
    KeyFormat format = KeyFormat::Pem;
    bool passwordGiven = false;
    bool certificateFile = false; // no key file was given: the key is looked for beside the certificate
};

// Says, in words a newcomer can act on, why the key of `source` could not be used after the library
// failed with `loadError`: the file cannot be read (with the system's reason), the key is encrypted
// and no password or a wrong one was given, the key is not the certificate's, or the file holds no key
// in the format expected. Reads the file again to tell; the password itself is never looked at.
std::string keyFileProblem(const KeySource& source, const boost::system::error_code& loadError);

} // namespace syslog
