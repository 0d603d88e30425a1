#include "syslog/core/ReceiverConfig.hpp"

#include "syslog/core/OptionReading.hpp"

namespace syslog {

ReceiverConfig makeReceiverConfig(const boost::program_options::variables_map& options) {
    ReceiverConfig config;
    const auto protocol = upperCaseOption(options, "proto");
    if (protocol == "UDP") {
        UdpConfig record;
        record.readOptions(options);
        config.udpConfigs.push_back(std::move(record));
    } else if (protocol == "TCP") {
        TcpConfig record;
        record.readOptions(options);
        config.tcpConfigs.push_back(std::move(record));
    } else if (protocol == "TLS") {
        config.tlsConfigs.push_back(makeTlsConfig(options));
    } else {
        throw invalidValue("proto");
    }
    return config;
}

} // namespace syslog
