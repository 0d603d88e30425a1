#include "syslog/tls/CertificateText.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>

#include <memory>

namespace syslog {
namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Bio memoryBio() {
    return Bio(BIO_new(BIO_s_mem()), &BIO_free);
}

std::string contentOf(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// Names come from the client: the text is kept short, for the log and for what remembers its lines.
constexpr std::size_t maxNameText = 256;

std::string nameText(const X509_NAME* name) {
    const auto bio = memoryBio();
    if (!bio || name == nullptr) return {};
    // RFC 2253 form with its escapes: control and non-ASCII octets come as \XX, so the text is ASCII.
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
    auto text = contentOf(bio.get());
    if (text.size() > maxNameText) {
        text.resize(maxNameText);
        text += "...";
    }
    return text;
}

} // namespace

std::string subjectText(const X509* certificate) {
    return nameText(X509_get_subject_name(certificate));
}

std::string issuerText(const X509* certificate) {
    return nameText(X509_get_issuer_name(certificate));
}

std::string validityText(const X509* certificate) {
    const auto bio = memoryBio();
    if (!bio) return {};
    BIO_puts(bio.get(), "from ");
    ASN1_TIME_print(bio.get(), X509_get0_notBefore(certificate));
    BIO_puts(bio.get(), " to ");
    ASN1_TIME_print(bio.get(), X509_get0_notAfter(certificate));
    return contentOf(bio.get());
}

std::optional<Fingerprint> sha1Of(const X509* certificate) {
    Fingerprint fingerprint;
    unsigned int length = 0;
    if (certificate == nullptr || X509_digest(certificate, EVP_sha1(), fingerprint.bytes.data(), &length) != 1 ||
        length != Fingerprint::size)
        return std::nullopt;
    return fingerprint;
}

} // namespace syslog
