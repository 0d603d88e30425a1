#pragma once

#include <cstdint>
#include <vector>

#include "syslog/core/AddressRange.hpp"

#include "syslog/core/UdpConfig.hpp"

namespace syslog {

// What becomes of the rest of a stream message longer than the maximum message size, once its first
// maxMessageSize octets have been delivered.
enum class OversizeAction {
    Skip,       // skipped up to the end of its frame; the connection goes on
    Disconnect, // the client is disconnected, since only a new connection is sure to be in step
};

// A UDP record extended by the stream settings.
struct TcpConfig : UdpConfig {
    std::uint32_t idleDisconnectSeconds = 0; // 0: never
    std::uint16_t maxClients = 100;
    bool evictOldestClient = false; // at the client limit: disconnect the oldest instead of refusing the new
    bool detectOctetCounting = true;
    bool splitOnCrLf = true;
    OversizeAction oversizeAction = OversizeAction::Skip;
    // Every connection comes from a load balancer, which names its client in a PROXY protocol header
    // ahead of the client's own octets; only a connection from `trustedBalancers` is heard, and only
    // once its header has arrived within `proxyHeaderTimeoutMs`.
    bool proxy = false;
    std::vector<AddressRange> trustedBalancers = loopbackRanges();
    std::uint32_t proxyHeaderTimeoutMs = 2000;

    // Fills the common and the stream fields (max-conn, disc-idle, no-oc, no-crlf, and tls-tmout, which
    // also bounds the wait for a PROXY protocol header).
    void readOptions(const boost::program_options::variables_map& options);
};

} // namespace syslog
