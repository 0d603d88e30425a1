#include "syslog/utils/kestrun/ReceptionReport.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "syslog/core/AddrPort.hpp"
#include "syslog/utils/kestrun/PeerTotals.hpp"
#include "syslog/utils/kestrun/output/HiddenCounts.hpp"

namespace kestrun {
namespace {

constexpr std::size_t busiestPeerCount = 5;

double secondsBetween(syslog::TimePoint from, syslog::TimePoint to) {
    return std::chrono::duration<double>(to - from).count();
}

std::string busiestPeersText(const std::vector<syslog::AddressTotal>& totals) {
    const auto peers = busiestPeers(totals, busiestPeerCount);
    std::string text;
    for (const auto& peer : peers) {
        if (!text.empty()) text += ", ";
        text +=
            fmt::format("{} ({} message(s), {} octet(s), peak {}/s)", syslog::AddrPort{peer.address, 0}.addressText(),
                        peer.messages, peer.octets, peer.peakPerSecond);
    }
    return text.empty() ? std::string("none") : text;
}

// The addresses the access rules refused most often, busiest first.
std::string refusedPeersText(std::vector<syslog::RefusedPeer> refused) {
    std::stable_sort(refused.begin(), refused.end(), [](const syslog::RefusedPeer& a, const syslog::RefusedPeer& b) {
        return a.refusals != b.refusals ? a.refusals > b.refusals : a.address < b.address;
    });
    if (refused.size() > busiestPeerCount) refused.resize(busiestPeerCount);
    std::string text;
    for (const auto& peer : refused) {
        if (!text.empty()) text += ", ";
        text += fmt::format("{} ({} time(s))", syslog::AddrPort{peer.address, 0}.addressText(), peer.refusals);
    }
    return text;
}

void logInterface(const syslog::InterfaceReport& report, const HiddenCounts* hidden) {
    const auto& status = report.status;
    if (!report.available) {
        spdlog::info("[Utility] Report for {}: figures not available: output is blocked.", status.label);
        return;
    }
    const double seconds = secondsBetween(status.created, report.taken);
    spdlog::info("[Utility] Report for {}: running {:.1f} s; {} message(s) and {} octet(s) accepted, {:.1f} "
                 "message(s)/s; refused: {} by the access rules, {} by the per-peer limit.",
                 status.label, seconds, status.messagesAccepted, status.octetsAccepted,
                 seconds > 0 ? static_cast<double>(status.messagesAccepted) / seconds : 0.0, status.messagesDenied,
                 status.messagesDropped);
    if (status.kind == syslog::InterfaceKind::Udp) {
        spdlog::info("[Utility] ({}) Datagrams: {} dropped by the system (the receive buffer was full), {} cut to the "
                     "maximum message size.",
                     status.label, status.datagramsDroppedBySystem, status.datagramsCut);
    } else {
        spdlog::info("[Utility] ({}) Connections: {} accepted, {} refused at the client limit, {} evicted, {} ended "
                     "by the idle timeout; {} message(s) cut to the maximum message size.",
                     status.label, status.connectionsAccepted, status.connectionsRefused, status.connectionsEvicted,
                     status.idleTimeouts, status.truncations);
    }
    if (status.proxy)
        spdlog::info("[Utility] ({}) Load balancers: {} connection(s) refused, not from a trusted balancer; {} ended "
                     "without a valid PROXY protocol header.",
                     status.label, status.connectionsNotFromBalancer, status.proxyHeadersRefused);
    if (status.kind == syslog::InterfaceKind::Tls)
        spdlog::info("[Utility] ({}) Failed TLS handshakes: {} without a client certificate, {} with a refused "
                     "certificate, {} otherwise (protocol, timeout).",
                     status.label, status.handshakesWithoutCertificate, status.handshakesCertificateRefused,
                     status.handshakesFailedOtherwise);
    if (hidden)
        spdlog::info("[Utility] ({}) {} message(s) hidden by the display filters.", status.label,
                     hidden->hiddenCount(status.label));
    spdlog::info("[Utility] ({}) Busiest peers: {}.", status.label, busiestPeersText(report.totals));
    // Only after refusals, so that the report of a run without access rules stays as it was.
    if (!report.refused.empty())
        spdlog::info("[Utility] ({}) Refused by the access rules: {}.", status.label, refusedPeersText(report.refused));
}

} // namespace

void logReceptionReport(const std::vector<syslog::InterfaceReport>& reports, const HiddenCounts* hidden) {
    for (const auto& report : reports)
        logInterface(report, hidden);
}

} // namespace kestrun
