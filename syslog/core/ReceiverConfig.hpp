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

// Where the command line's parse leaves the access rules (a std::vector<AclRule>) of allow, deny and
// peer-limit in the options map: as one list in the order given, which the map, keeping every option's
// values apart, cannot tell. No entry: no rules.
inline constexpr const char* accessRulesEntry = "access rules";

// The interfaces the command line asks for: one per `listen` URL (a std::vector<ListenUrl>), or else
// one of the kind that `proto` names. Every record takes the shared interface options and the receiver
// options (history, rcvbuf, the access rules, quiet-deny, evict-oldest, refresh, and for streams
// accept-proxy or a listener's ?proxy, and trusted-proxy, a std::vector per occurrence); an option missing
// from the map leaves its field at the record's default.
ReceiverConfig makeReceiverConfig(const boost::program_options::variables_map& options);

} // namespace syslog
