#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "syslog/core/AddressKey.hpp"
#include "syslog/core/HistoryRecord.hpp"
#include "syslog/core/InterfaceId.hpp"
#include "syslog/core/InterfaceKind.hpp"
#include "syslog/core/InterfaceReport.hpp"
#include "syslog/core/RefusedPeers.hpp"
#include "syslog/core/WallClock.hpp"

namespace syslog {
class Receiver;
}

namespace kestrun {

class HiddenCounts;

// One snapshot of every interface's figures, taken once and derived once, for the reception report, the
// metrics and the live view alike: they lay it out and derive nothing of their own, so that they cannot
// disagree on what a count means. Joined by interface id, never by the label's text.

// Why messages were refused: by the access rules, or by the per-peer traffic limit.
enum class Refusal : std::uint8_t { AccessRules, PeerLimit };
// Why a TLS handshake failed: the client sent no certificate, its certificate was refused, or anything
// else (protocol, timeout).
enum class HandshakeFailure : std::uint8_t { NoCertificate, CertificateRefused, Other };
// Why a connection behind a load balancer was refused: it did not come from a trusted balancer, or it
// ended without a valid PROXY protocol header.
enum class ProxyRefusal : std::uint8_t { NotFromBalancer, BadHeader };

// Counts by the values of a small enum whose values run from 0 to Size - 1.
template <typename Reason, std::size_t Size> class CountsBy {
public:
    std::uint64_t& operator[](Reason reason) { return counts[static_cast<std::size_t>(reason)]; }
    std::uint64_t operator[](Reason reason) const { return counts[static_cast<std::size_t>(reason)]; }
    std::uint64_t total() const {
        std::uint64_t sum = 0;
        for (const auto count : counts)
            sum += count;
        return sum;
    }
    bool operator==(const CountsBy&) const = default;

private:
    std::array<std::uint64_t, Size> counts{};
};

// Whether an interface's figures could be had in time: a handler that waits for the output holds their
// locks, and the snapshot does not wait long for them.
enum class Availability : std::uint8_t { Available, Blocked };

// Where one stream connection stands, by its record: accepted and in its TLS handshake (or, for TCP,
// not yet set up), established, or closed.
enum class ConnectionState : std::uint8_t { Handshake, Established, Ended };
ConnectionState connectionState(const syslog::HistoryRecord& record);

// One address on one interface.
struct PeerFigures {
    syslog::AddressKey address;
    bool accepted = false;      // it is in the interface's running totals: some message of it was accepted
    std::uint64_t messages = 0; // accepted, from the running totals (they outlive the records)
    std::uint64_t octets = 0;   // accepted
    std::uint32_t peakPerSecond = 0;
    std::uint64_t refused = 0;     // messages, by the access rules and by the per-peer limit
    std::uint64_t connections = 0; // streams: open now
};

struct InterfaceFigures {
    syslog::InterfaceId id = syslog::InterfaceId::None;
    syslog::InterfaceKind kind = syslog::InterfaceKind::Udp;
    std::string label;                                   // UDP/0.0.0.0:514
    std::string endpoint;                                // the label without its kind: 0.0.0.0:514
    Availability availability = Availability::Available; // Blocked: only the fields above are set
    bool proxy = false;                                  // streams behind a load balancer
    syslog::TimePoint created{};
    syslog::TimePoint taken{};

    std::uint64_t messagesAccepted = 0;
    std::uint64_t octetsAccepted = 0;
    CountsBy<Refusal, 2> messagesRefused;
    CountsBy<Refusal, 2> octetsRefused;
    std::uint64_t cut = 0;                      // messages cut to the maximum message size: datagrams, or stream frames
    std::uint64_t datagramsDroppedBySystem = 0; // UDP: the receive buffer was full

    // Streams.
    std::uint64_t connectionsAccepted = 0;
    std::uint64_t connectionsOpen = 0;    // accepted and not closed yet, a TLS handshake in progress included
    std::uint64_t connectionsRefused = 0; // at the client limit
    std::uint64_t connectionsEvicted = 0;
    std::uint64_t idleTimeouts = 0;
    CountsBy<HandshakeFailure, 3> failedHandshakes; // TLS
    CountsBy<ProxyRefusal, 2> proxyRefusals;        // with `proxy`

    std::optional<std::uint64_t> hidden; // by the display filters, when the run has any
    syslog::MessageMix mix;              // the accepted messages by severity and by size

    std::vector<PeerFigures> peers; // every address known, busiest first: most messages, then lower address
    std::vector<syslog::RefusedPeer> refusedByRules; // most refusals first, then lower address

    bool isStream() const { return kind != syslog::InterfaceKind::Udp; }
    double runningSeconds() const { return std::chrono::duration<double>(taken - created).count(); }
    // The first `limit` peers that had messages accepted, busiest first.
    std::vector<PeerFigures> busiestPeers(std::size_t limit) const;
};

struct Figures {
    std::vector<InterfaceFigures> interfaces; // in the receiver's order: UDP, TCP, TLS, each in creation order
};

// The figures of `reports`, with the hidden counts of `hidden` when the run has display filters.
Figures makeFigures(const std::vector<syslog::InterfaceReport>& reports, const HiddenCounts* hidden);

// Takes each running interface's figures once, waiting no longer than `patience` for any lock (an
// interface whose figures could not be had is Blocked), and derives them.
Figures takeFigures(syslog::Receiver& receiver, const HiddenCounts* hidden, std::chrono::milliseconds patience);

} // namespace kestrun
