#include "syslog/tls/KeyFileProblem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/x509.h>

namespace syslog {
namespace {

std::string systemReason(int error) {
    return std::system_category().message(error);
}

// The whole file, or the reason it cannot be read. Opened without blocking and refused unless it is a
// regular file, so that a FIFO in its place cannot hold the start up.
std::optional<std::string> readKeyFile(const std::filesystem::path& path, std::string& reason) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor == -1) {
        reason = systemReason(errno);
        return std::nullopt;
    }
    std::optional<std::string> content;
    struct stat facts {};
    if (::fstat(descriptor, &facts) != 0) {
        reason = systemReason(errno);
    } else if (S_ISDIR(facts.st_mode)) {
        reason = systemReason(EISDIR);
    } else if (!S_ISREG(facts.st_mode)) {
        reason = "it is not a regular file";
    } else {
        content.emplace();
        char chunk[4096];
        ssize_t got = 0;
        while ((got = ::read(descriptor, chunk, sizeof chunk)) > 0)
            content->append(chunk, static_cast<std::size_t>(got));
        if (got < 0) {
            reason = systemReason(errno);
            content.reset();
        }
    }
    ::close(descriptor);
    return content;
}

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
    std::string reason;
    const auto content = readKeyFile(source.path, reason);
    if (!content) return "cannot be read: " + reason;
    if (isKeyMismatch(loadError)) return "the private key does not match the certificate";
    if (isEncryptedKey(*content, source.format))
        return source.passwordGiven ? "the password does not decrypt the private key"
                                    : "the private key is encrypted: give its password with --pwd";
    if (source.certificateFile) return "holds no private key: give the key file with --key";
    return source.format == KeyFormat::Der ? "holds no private key in the DER format: check --key-type"
                                           : "holds no private key in the PEM format: check --key-type";
}

} // namespace syslog
