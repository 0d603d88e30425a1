/*
 * Logs the reception report, interface by interface, in the order of the figures. Each interface
 * gets a line of totals and rate, then lines picked by its kind and settings: datagram or
 * connection counts, load balancers, TLS handshakes and messages hidden by display filters. Its
 * busiest and most-refused peers follow, at most five of each, shown by address without a port.
 */
#include "syslog/utils/kestrun/ReceptionReport.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "syslog/core/AddrPort.hpp"

namespace kestrun {
namespace {

constexpr std::size_t busiestPeerCount = 5;

std::string busiestPeersText(const InterfaceFigures& figures) {
    // At most five peers come back, already ordered; each address goes through an AddrPort with
    // port 0 only so that its address text is used.
    const auto peers = figures.busiestPeers(busiestPeerCount);
    std::string text;
    for (const auto& peer : peers) {
        if (!text.empty()) text += ", ";
        text +=
            fmt::format("{} ({} message(s), {} octet(s), peak {}/s)", syslog::AddrPort{peer.address, 0}.addressText(),
                        peer.messages, peer.octets, peer.peakPerSecond);
    }
    // An interface that has had no peers prints "none" rather than an empty list.
    return text.empty() ? std::string("none") : text;
}

// The addresses the access rules refused most often, busiest first.
std::string refusedPeersText(const std::vector<syslog::RefusedPeer>& refused) {
    std::string text;
    // Takes the first five in the vector's own order: 8 refused addresses give 5 entries.
    for (std::size_t i = 0; i < std::min(refused.size(), busiestPeerCount); ++i) {
        const auto& peer = refused[i];
        if (!text.empty()) text += ", ";
        text += fmt::format("{} ({} time(s))", syslog::AddrPort{peer.address, 0}.addressText(), peer.refusals);
    }
    return text;
}

void logInterface(const InterfaceFigures& figures) {
    const auto& label = figures.label;
    // A blocked interface has no figures to show, so this one line stands for its whole report.
    if (figures.availability == Availability::Blocked) {
        spdlog::info("[Utility] Report for {}: figures not available: output is blocked.", label);
        return;
    }
    // A run of 0 s reports a rate of 0 instead of dividing by zero; 300 messages in 120.0 s give
    // 2.5 message(s)/s.
    const double seconds = figures.runningSeconds();
    spdlog::info("[Utility] Report for {}: running {:.1f} s; {} message(s) and {} octet(s) accepted, {:.1f} "
                 "message(s)/s; refused: {} by the access rules, {} by the per-peer limit.",
                 label, seconds, figures.messagesAccepted, figures.octetsAccepted,
                 seconds > 0 ? static_cast<double>(figures.messagesAccepted) / seconds : 0.0,
                 figures.messagesRefused[Refusal::AccessRules], figures.messagesRefused[Refusal::PeerLimit]);
    // Interfaces that are not streams report datagrams the system dropped; streams report their
    // connections instead. Both report messages cut to the maximum size.
    if (!figures.isStream()) {
        spdlog::info("[Utility] ({}) Datagrams: {} dropped by the system (the receive buffer was full), {} cut to the "
                     "maximum message size.",
                     label, figures.datagramsDroppedBySystem, figures.cut);
    } else {
        spdlog::info("[Utility] ({}) Connections: {} accepted, {} refused at the client limit, {} evicted, {} ended "
                     "by the idle timeout; {} message(s) cut to the maximum message size.",
                     label, figures.connectionsAccepted, figures.connectionsRefused, figures.connectionsEvicted,
                     figures.idleTimeouts, figures.cut);
    }
    // The load balancer line appears only when the interface has proxy settings; the hidden count
    // only when its optional value is set.
    if (figures.proxy)
        spdlog::info("[Utility] ({}) Load balancers: {} connection(s) refused, not from a trusted balancer; {} ended "
                     "without a valid PROXY protocol header.",
                     label, figures.proxyRefusals[ProxyRefusal::NotFromBalancer],
                     figures.proxyRefusals[ProxyRefusal::BadHeader]);
    // Handshake failures are logged only for TLS interfaces.
    if (figures.kind == syslog::InterfaceKind::Tls)
        spdlog::info("[Utility] ({}) Failed TLS handshakes: {} without a client certificate, {} with a refused "
                     "certificate, {} otherwise (protocol, timeout).",
                     label, figures.failedHandshakes[HandshakeFailure::NoCertificate],
                     figures.failedHandshakes[HandshakeFailure::CertificateRefused],
                     figures.failedHandshakes[HandshakeFailure::Other]);
    if (figures.hidden)
        spdlog::info("[Utility] ({}) {} message(s) hidden by the display filters.", label, *figures.hidden);
    spdlog::info("[Utility] ({}) Busiest peers: {}.", label, busiestPeersText(figures));
    // Only after refusals, so that the report of a run without access rules stays as it was.
    if (!figures.refusedByRules.empty())
        spdlog::info("[Utility] ({}) Refused by the access rules: {}.", label,
                     refusedPeersText(figures.refusedByRules));
}

} // namespace

// Each interface's lines are all logged before the next interface's.
void logReceptionReport(const Figures& figures) {
    for (const auto& interface : figures.interfaces)
        logInterface(interface);
}

} // namespace kestrun
