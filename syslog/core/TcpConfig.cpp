/*
 * Reads the stream options after the common ones, and throws for a client limit outside 1 to
 * 59999.
 */
#include "syslog/core/TcpConfig.hpp"

#include "syslog/core/OptionReading.hpp"

namespace syslog {

void TcpConfig::readOptions(const boost::program_options::variables_map& options) {
    UdpConfig::readOptions(options);

    maxClients = options["max-conn"].as<std::uint16_t>();
    if (maxClients < 1 || maxClients > 59999) throw invalidValue("max-conn");

    // Without disc-idle the field keeps its default of 0.
    if (options.count("disc-idle")) idleDisconnectSeconds = options["disc-idle"].as<std::uint32_t>();

    // no-oc and no-crlf are flags: their mere presence turns the feature off.
    detectOctetCounting = options.count("no-oc") == 0;
    splitOnCrLf = options.count("no-crlf") == 0;
    if (options.count("tls-tmout")) proxyHeaderTimeoutMs = options["tls-tmout"].as<std::uint32_t>();
}

} // namespace syslog
