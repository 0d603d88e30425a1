#include "syslog/tls/KeyFileProblem.hpp"

#include <system_error>

#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "tolvar/RegularFile.hpp"

namespace syslog {
namespace {

bool isKeyMismatch(const boost::system::error_code& error) {
    if (error.category() != boost::asio::error::get_ssl_category()) return false;
    const auto code = static_cast<unsigned long>(error.value());
    return ERR_GET_LIB(code) == ERR_LIB_X509 &&
           (ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH || ERR_GET_REASON(code) == X509_R_KEY_TYPE_MISMATCH);
}

// An encrypted PEM key says so in its armour: a PKCS #8 "ENCRYPTED PRIVATE KEY" block, or the
// "Proc-Type: 4,ENCRYPTED" header of the older per-algorithm blocks. A DER one is a whole
// EncryptedPrivateKeyInfo structure.
bool isEncryptedKey(const std::string& content, KeyFormat format) {
    if (format == KeyFormat::Pem)
        return content.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
               content.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
    auto* next = reinterpret_cast<const unsigned char*>(content.data());
    X509_SIG* encrypted = d2i_X509_SIG(nullptr, &next, static_cast<long>(content.size()));
    const bool whole =
        encrypted != nullptr && next == reinterpret_cast<const unsigned char*>(content.data()) + content.size();
    X509_SIG_free(encrypted);
    return whole;
}

} // namespace

std::string keyFileProblem(const KeySource& source, const boost::system::error_code& loadError) {
    std::string content;
    if (const auto error = tolvar::readRegularFile(source.path, content))
        return "cannot be read: " +
               (error == std::errc::invalid_argument ? std::string("it is not a regular file") : error.message());
    if (isKeyMismatch(loadError)) return "the private key does not match the certificate";
    if (isEncryptedKey(content, source.format))
        return source.passwordGiven ? "the password does not decrypt the private key"
                                    : "the private key is encrypted: give its password with --pwd";
    if (source.certificateFile) return "holds no private key: give the key file with --key";
    return source.format == KeyFormat::Der ? "holds no private key in the DER format: check --key-type"
                                           : "holds no private key in the PEM format: check --key-type";
}

} // namespace syslog
