#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// A throw-away set of keys and certificates, made with the openssl command when the object is built
// and removed with its directory when it goes. Nothing with an expiry date is kept in the repository.
//
// - `caCert`/`caKey`: the root every "issued" certificate chains to.
// - `serverCert`/`serverKey`: issued by the root for localhost and 127.0.0.1; the same key also as
//   `serverKeyEncrypted` (PEM, password `keyPassword`) and `serverKeyDer` (DER, unencrypted).
// - `clientIpCert`: issued by the root, subject-alternative IP 127.0.0.1.
// - `clientDnsCert`: issued by the root, subject-alternative DNS name `clientDnsName`.
// - `selfSignedCert`: self-signed, subject-alternative IP 127.0.0.1.
// - `intermediateCert`: a CA issued by the root; `chainedCert` is issued by it (IP 127.0.0.1), and
//   `chainedChain` holds both, leaf first, as a client presents them.
// Each certificate's key is its name with ".key" in place of ".pem".
class TestCertificates {
public:
    explicit TestCertificates(const std::string& name);
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    static constexpr const char* keyPassword = "s3cret-Pa55";
    static constexpr const char* clientDnsName = "client.kestrun.test";

    // The key file that belongs to a certificate file made here.
    static std::filesystem::path keyOf(const std::filesystem::path& certificate);
    // The SHA-1 fingerprint of a certificate file, in upper-case "AA:BB:..." form.
    std::string fingerprint(const std::filesystem::path& certificate) const;
    // The server's key encrypted with `password` (PEM), written to `name` in the directory.
    std::filesystem::path encryptedServerKey(const std::string& name, const std::string& password) const;

    // One more certificate, `name`.pem with its key beside it, made on demand: `section` of the
    // extensions ("ca", "client_ip", "client_dns"), issued by `issuer` (self-signed when empty), valid
    // for `days` days from now; a negative count makes one that has already expired.
    std::filesystem::path extraCertificate(const std::string& name, const std::string& subject,
                                           const std::string& section, const std::filesystem::path& issuer,
                                           int days) const;

    const std::filesystem::path directory;
    const std::filesystem::path caCert;
    const std::filesystem::path serverCert;
    const std::filesystem::path serverKey;
    const std::filesystem::path serverKeyEncrypted;
    const std::filesystem::path serverKeyDer;
    const std::filesystem::path clientIpCert;
    const std::filesystem::path clientDnsCert;
    const std::filesystem::path selfSignedCert;
    const std::filesystem::path intermediateCert;
    const std::filesystem::path chainedCert;
    const std::filesystem::path chainedChain;

private:
    void run(const std::string& arguments) const; // one openssl command; throws when it fails
    void makeKey(const std::filesystem::path& key) const;
    // Issues `certificate` for the key next to it, with the extensions of `section`; signed by
    // `issuer` (a certificate made here), or by its own key when `issuer` is empty.
    void issue(const std::filesystem::path& certificate, const std::string& subject, const std::string& section,
               const std::filesystem::path& issuer, int serial, int days = 2) const;
};

} // namespace testing_support
