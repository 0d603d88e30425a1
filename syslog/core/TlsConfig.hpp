#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "syslog/core/TcpConfig.hpp"

namespace syslog {

enum class ClientAuthMode : std::int32_t { No = 0, Yes = 1, Require = 2 };
enum class KeyFormat : std::int32_t { Pem = 0, Der = 1 };
enum class CertValidationMode : std::int32_t { None = 0, DefaultCaDir = 1, CaFile = 2, CaDir = 3, Fingerprints = 4 };

struct TlsSettings {
    ClientAuthMode clientAuth = ClientAuthMode::No;
    std::uint32_t minTlsVersion = 0; // 0 no floor, 1 TLS 1.0, 2 TLS 1.1, 3 TLS 1.2
    bool defaultWorkarounds = true;
    KeyFormat keyFormat = KeyFormat::Pem;
    std::filesystem::path keyFilePath;
    std::string keyPassword; // a secret: never logged
    std::filesystem::path certFilePath;
    CertValidationMode certValidation = CertValidationMode::None;
    std::filesystem::path caFilePath;
    std::filesystem::path caDirPath;
    std::filesystem::path hostsFilePath;
    std::filesystem::path fingerprintsFilePath;
    std::uint32_t dataFileRefreshSeconds = 1;
    std::uint32_t tlsTimeoutMs = 2000; // handshake and shutdown
};

// A TCP record extended by the TLS settings.
struct TlsConfig : TcpConfig {
    TlsSettings tlsSettings;
};

// Builds a TLS record from the command line: the stream fields, then the TLS options.
TlsConfig makeTlsConfig(const boost::program_options::variables_map& options);

} // namespace syslog
