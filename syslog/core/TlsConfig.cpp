/*
 * Builds a TlsConfig from the command line. It first fills the stream and common fields through
 * TcpConfig::readOptions, then the TLS settings. Each option that is a word goes through a small
 * reader that maps it to an enum value or number and throws invalidValue for anything else. The
 * certificate path is the only TLS option that must be given.
 */
#include "syslog/core/TlsConfig.hpp"

#include "syslog/core/OptionReading.hpp"

namespace po = boost::program_options;

namespace syslog {
namespace {

// Maps the version text to the numbering of TlsSettings::minTlsVersion, so "1.2" gives 3. Any
// other text, such as "1.3", throws.
std::uint32_t readMinTlsVersion(const std::string& text) {
    if (text == "1.0") return 1;
    if (text == "1.1") return 2;
    if (text == "1.2") return 3;
    throw invalidValue("min-tls");
}

// The text from upperCaseOption is compared only with upper-case words.
KeyFormat readKeyFormat(const po::variables_map& options) {
    const auto text = upperCaseOption(options, "key-type");
    if (text == "PEM") return KeyFormat::Pem;
    if (text == "DER") return KeyFormat::Der;
    throw invalidValue("key-type");
}

ClientAuthMode readClientAuth(const po::variables_map& options) {
    // The accepted words are NO, YES and REQUIRE, each giving the matching ClientAuthMode.
    const auto text = upperCaseOption(options, "cl-auth");
    if (text == "NO") return ClientAuthMode::No;
    if (text == "YES") return ClientAuthMode::Yes;
    if (text == "REQUIRE") return ClientAuthMode::Require;
    throw invalidValue("cl-auth");
}

// The first validation source given wins; the others are ignored.
void readValidationSource(const po::variables_map& options, TlsSettings& settings) {
    // default-ca needs no path; each of the other three sources also stores the path it names.
    if (options.count("default-ca")) {
        settings.certValidation = CertValidationMode::DefaultCaDir;
    } else if (options.count("ca-file")) {
        settings.certValidation = CertValidationMode::CaFile;
        settings.caFilePath = resolvePathOption(options, "ca-file");
    } else if (options.count("ca-dir")) {
        settings.certValidation = CertValidationMode::CaDir;
        settings.caDirPath = resolvePathOption(options, "ca-dir");
    } else if (options.count("fp-file")) {
        settings.certValidation = CertValidationMode::Fingerprints;
        settings.fingerprintsFilePath = resolvePathOption(options, "fp-file");
        settings.dataFileRefreshSeconds = 1;
    }
}

} // namespace

TlsConfig makeTlsConfig(const po::variables_map& options) {
    TlsConfig config;
    // This validates intf, port, max-len and max-conn before any TLS option is looked at.
    config.TcpConfig::readOptions(options);
    auto& settings = config.tlsSettings;

    if (options.count("min-tls")) settings.minTlsVersion = readMinTlsVersion(options["min-tls"].as<std::string>());
    // tls-tmout was also stored as the PROXY header wait by readOptions, so one value bounds both
    // waits.
    if (options.count("tls-tmout")) settings.tlsTimeoutMs = options["tls-tmout"].as<std::uint32_t>();
    settings.defaultWorkarounds = options.count("no-dwa") == 0;

    // A missing certificate is reported as a required option without a value, not through
    // invalidValue.
    if (!options.count("cert"))
        throw po::validation_error(po::validation_error::at_least_one_value_required, "cert", "", 0);
    settings.certFilePath = resolvePathOption(options, "cert");
    // Without the key option keyFilePath stays empty.
    if (options.count("key")) settings.keyFilePath = resolvePathOption(options, "key");
    settings.keyFormat = readKeyFormat(options);
    if (options.count("pwd")) settings.keyPassword = options["pwd"].as<std::string>();
    if (options.count("hosts")) settings.hostsFilePath = resolvePathOption(options, "hosts");
    settings.dataFileRefreshSeconds = 1;
    settings.clientAuth = readClientAuth(options);
    // When none of the four sources is given, certValidation stays None.
    readValidationSource(options, settings);
    return config;
}

} // namespace syslog
