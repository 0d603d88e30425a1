#pragma once

#include <cstdint>

#include <boost/system/error_code.hpp>

namespace syslog {

struct ReceiveBufferOutcome {
    boost::system::error_code error; // set when neither option could be set or read back
    std::uint32_t effective = 0;     // the size the system keeps for us, in octets
};

// Asks the system for a socket receive buffer of `size` octets. Linux silently caps SO_RCVBUF at
// net.core.rmem_max, so SO_RCVBUFFORCE (allowed with CAP_NET_ADMIN) is tried first; the size in effect
// is read back so that the caller can tell a capped request from a granted one.
ReceiveBufferOutcome setReceiveBufferSize(int socket, std::uint32_t size);

} // namespace syslog
