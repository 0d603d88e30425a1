/*
 * Builds a throwaway PKI in its own temporary directory by running the openssl command line: a CA,
 * a server, two client certificates, a self-signed one and a chain through an intermediate. Every
 * certificate's key sits next to it with a .key extension, and issue relies on that to find the
 * issuer's key, so issuers must be made before the certificates they sign. Each openssl run
 * appends its output to openssl.log; a failing run throws with that log, which aborts the
 * constructor. The destructor removes the whole directory.
 */
#include "support/TestCertificates.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

namespace {

fs::path freshDirectory(const std::string& name) {
    // The process id plus a per-process count keeps directories apart across test processes and
    // across objects in one process.
    static std::atomic<int> counter{0};
    auto directory = fs::temp_directory_path() /
                     ("kestrun-certs-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" + name);
    // Clears anything left under the same name before creating it.
    fs::remove_all(directory);
    fs::create_directories(directory);
    return directory;
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The extensions of each kind of certificate made here.
constexpr const char* extensions = R"([ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[server]
basicConstraints = CA:FALSE
subjectAltName = DNS:localhost, IP:127.0.0.1
extendedKeyUsage = serverAuth

[client_ip]
basicConstraints = CA:FALSE
subjectAltName = IP:127.0.0.1
extendedKeyUsage = clientAuth

[client_dns]
basicConstraints = CA:FALSE
subjectAltName = DNS:client.kestrun.test
extendedKeyUsage = clientAuth
)";

} // namespace

TestCertificates::TestCertificates(const std::string& name)
    : directory(freshDirectory(name))
    , caCert(directory / "ca.pem")
    , serverCert(directory / "server.pem")
    , serverKey(directory / "server.key")
    , serverKeyEncrypted(directory / "server-encrypted.key")
    , serverKeyDer(directory / "server-der.key")
    , clientIpCert(directory / "client-ip.pem")
    , clientDnsCert(directory / "client-dns.pem")
    , selfSignedCert(directory / "self-signed.pem")
    , intermediateCert(directory / "intermediate.pem")
    , chainedCert(directory / "chained.pem")
    , chainedChain(directory / "chained-chain.pem") {
    // Must be written before the first issue, which passes this file to -extfile.
    std::ofstream(directory / "extensions.cnf") << extensions;

    // An empty issuer makes the certificate self-signed with its own key; serials 1 to 7 keep
    // every certificate here distinct.
    issue(caCert, "/CN=Kestrun Test CA", "ca", {}, 1);
    issue(serverCert, "/CN=localhost", "server", caCert, 2);
    issue(clientIpCert, "/CN=client-ip", "client_ip", caCert, 3);
    // The client_dns section names DNS:client.kestrun.test in the subject alternative name, while
    // the CN comes from clientDnsName.
    issue(clientDnsCert, std::string("/CN=") + clientDnsName, "client_dns", caCert, 4);
    issue(selfSignedCert, "/CN=self-signed", "client_ip", {}, 5);
    issue(intermediateCert, "/CN=Kestrun Test Intermediate", "ca", caCert, 6);
    issue(chainedCert, "/CN=chained", "client_ip", intermediateCert, 7);
    // The leaf followed by its intermediate, in that order, in one file.
    std::ofstream(chainedChain, std::ios::binary) << readFile(chainedCert) << readFile(intermediateCert);

    // Only the file name is passed, because encryptedServerKey joins it to the directory itself.
    encryptedServerKey(serverKeyEncrypted.filename().string(), keyPassword);
    // serverKey is the key issue wrote for server.pem (keyOf maps server.pem to server.key); this
    // writes the same key in DER form.
    run("pkey -in " + quoted(serverKey) + " -outform DER -out " + quoted(serverKeyDer));
}

TestCertificates::~TestCertificates() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing.
    fs::remove_all(directory, ignored);
}

fs::path TestCertificates::keyOf(const fs::path& certificate) {
    auto key = certificate;
    // For example, ca.pem gives ca.key.
    return key.replace_extension(".key");
}

std::string TestCertificates::fingerprint(const fs::path& certificate) const {
    const auto output = directory / "fingerprint.txt";
    run("x509 -in " + quoted(certificate) + " -noout -fingerprint -sha1 -out " + quoted(output));
    // "SHA1 Fingerprint=AA:BB:...", the casing of the name depending on the version.
    auto text = readFile(output);
    // From "SHA1 Fingerprint=AA:BB:...", everything after the '=' is kept, then trailing CR and LF
    // octets are dropped, leaving "AA:BB:...".
    const auto equals = text.find('=');
    if (equals == std::string::npos) throw std::runtime_error("unexpected fingerprint output: " + text);
    text = text.substr(equals + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

fs::path TestCertificates::encryptedServerKey(const std::string& name, const std::string& password) const {
    const auto key = directory / name;
    // On the command line: a password file would be cut at the tool's own line limit.
    run("pkey -in " + quoted(serverKey) + " -aes256 -passout 'pass:" + password + "' -out " + quoted(key));
    return key;
}

fs::path TestCertificates::extraCertificate(const std::string& name, const std::string& subject,
                                            const std::string& section, const fs::path& issuer, int days) const {
    // Shared by all objects in the process and starting at 101, so extra serials never collide
    // with the seven used in the constructor.
    static int serial = 100;
    const auto certificate = directory / (name + ".pem");
    issue(certificate, subject, section, issuer, ++serial, days);
    return certificate;
}

void TestCertificates::run(const std::string& arguments) const {
    // Both stdout and stderr are appended to the log, which is why the failure message can show
    // it.
    const auto command = "openssl " + arguments + " >>" + quoted(directory / "openssl.log") + " 2>&1";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command + "\n" + readFile(directory / "openssl.log"));
}

void TestCertificates::makeKey(const fs::path& key) const {
    // Each certificate gets a new EC P-256 key.
    run("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + quoted(key));
}

void TestCertificates::issue(const fs::path& certificate, const std::string& subject, const std::string& section,
                             const fs::path& issuer, int serial, int days) const {
    const auto key = keyOf(certificate);
    auto request = certificate;
    request.replace_extension(".csr");
    makeKey(key);
    // The subject is placed between single quotes so the shell passes the slash-separated name as
    // one argument.
    run("req -new -key " + quoted(key) + " -subj '" + subject + "' -out " + quoted(request));
    auto signing = "x509 -req -in " + quoted(request) + " -days " + std::to_string(days) + " -set_serial " +
                   std::to_string(serial) + " -extfile " + quoted(directory / "extensions.cnf") + " -extensions " +
                   section + " -out " + quoted(certificate);
    // Without an issuer the request is signed with its own key; otherwise, with the issuer's
    // certificate and the key found beside it.
    if (issuer.empty())
        signing += " -signkey " + quoted(key);
    else
        signing += " -CA " + quoted(issuer) + " -CAkey " + quoted(keyOf(issuer));
    run(signing);
}

} // namespace testing_support
