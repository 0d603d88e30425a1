#pragma once

#include <cstdint>
#include <string>

#include "syslog/core/InterfaceId.hpp"
#include "syslog/core/InterfaceKind.hpp"
#include "syslog/core/MessageMix.hpp"
#include "syslog/core/WallClock.hpp"

namespace syslog {

// The counters and run state of one interface; also the record of a failed creation.
struct InterfaceStatus {
    std::uint64_t messagesAccepted = 0;
    std::uint64_t octetsAccepted = 0;
    std::uint64_t messagesDenied = 0; // refused by the access rules
    std::uint64_t octetsDenied = 0;
    std::uint64_t messagesDropped = 0; // refused by the traffic limit
    std::uint64_t octetsDropped = 0;
    MessageMix mix; // the accepted messages by severity and by size
    TimePoint lastMessageTime{};
    TimePoint created{}; // when the interface was made, for the running time of the report

    // Streams, counted under the accept mutex: connections and what became of them.
    std::uint64_t connectionsAccepted = 0;
    std::uint64_t connectionsRefused = 0; // at the client limit
    std::uint64_t connectionsEvicted = 0;
    // Streams behind a load balancer (`proxy`), counted under the accept mutex.
    std::uint64_t connectionsNotFromBalancer = 0; // refused: not from a trusted balancer
    std::uint64_t proxyHeadersRefused = 0;        // ended without a valid PROXY protocol header
    // Streams, counted under the status mutex as the sessions report them.
    std::uint64_t idleTimeouts = 0;
    std::uint64_t truncations = 0;
    std::uint64_t handshakesWithoutCertificate = 0;
    std::uint64_t handshakesCertificateRefused = 0;
    std::uint64_t handshakesFailedOtherwise = 0; // protocol, timeout, ...
    // UDP.
    std::uint64_t datagramsDroppedBySystem = 0; // the socket's own count: the receive buffer was full
    std::uint64_t datagramsCut = 0;             // longer than the maximum message size
    std::uint16_t maxMessageSize = 0;
    std::uint16_t maxClients = 0; // streams only
    bool proxy = false;           // streams: every connection starts with a PROXY protocol header
    std::int32_t state = 0;       // see the interface's own State
    InterfaceKind kind = InterfaceKind::Udp;
    InterfaceId id = InterfaceId::None; // set at construction, never changed
    std::string label;                  // kind name, "/", local endpoint: UDP/0.0.0.0:514
    std::string lastErrorText;
};

} // namespace syslog
