#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/program_options/variables_map.hpp>

#include "syslog/core/AclRule.hpp"

namespace syslog {

// The settings every interface kind shares.
struct UdpConfig {
    std::string localAddress; // parsed as an address only when the interface is created
    std::uint16_t port = 514;
    std::uint16_t maxMessageSize = 10000;     // UDP: the receive buffer; streams: the framing limit
    std::uint16_t historySize = 1000;         // slots of the interface's peer history
    std::uint32_t socketBufferSize = 1048576; // socket receive buffer to request; 0 keeps the system's
    std::vector<AclRule> aclRules;            // empty: every peer admitted without limit
    bool warnOnAclDeny = true;                // false: refusals by the rules are logged at trace only

    // Fills the common fields from the command line (intf, port, max-len).
    void readOptions(const boost::program_options::variables_map& options);
};

} // namespace syslog
