#pragma once

#include <vector>

#include <boost/program_options/variables_map.hpp>

#include "syslog/core/TlsConfig.hpp"

namespace syslog {

// Everything a Receiver runs: one record per interface, one list per kind.
struct ReceiverConfig {
    std::vector<UdpConfig> udpConfigs;
    std::vector<TcpConfig> tcpConfigs;
    std::vector<TlsConfig> tlsConfigs;
};

// One interface of the kind that `proto` names, read from the command line.
ReceiverConfig makeReceiverConfig(const boost::program_options::variables_map& options);

} // namespace syslog
