/*
 * Turns the receiver's per-interface reports into figures by copying each status's counters into
 * refusal, handshake and proxy counts and merging totals, history records and refused addresses
 * into one sorted peer list. A report marked unavailable yields a Blocked entry with only id,
 * kind, label and endpoint. takeFigures fetches the reports with a bounded wait, and makeFigures
 * keeps their order.
 */
#include "syslog/utils/kestrun/Figures.hpp"

#include <algorithm>
#include <map>
#include <string_view>

#include "syslog/core/Receiver.hpp"
#include "syslog/utils/kestrun/output/HiddenCounts.hpp"

namespace kestrun {
namespace {

// The label is the kind's name, "/", then the local endpoint.
std::string endpointOf(const syslog::InterfaceStatus& status) {
    const std::string_view label = status.label;
    const auto kind = syslog::kindName(status.kind);
    if (label.size() > kind.size() && label.substr(0, kind.size()) == kind && label[kind.size()] == '/')
        return std::string(label.substr(kind.size() + 1));
    return std::string(label);
}

void addCounters(const syslog::InterfaceStatus& status, InterfaceFigures& figures) {
    figures.proxy = status.proxy;
    figures.created = status.created;
    figures.messagesAccepted = status.messagesAccepted;
    figures.octetsAccepted = status.octetsAccepted;
    figures.messagesRefused[Refusal::AccessRules] = status.messagesDenied;
    figures.messagesRefused[Refusal::PeerLimit] = status.messagesDropped;
    figures.octetsRefused[Refusal::AccessRules] = status.octetsDenied;
    figures.octetsRefused[Refusal::PeerLimit] = status.octetsDropped;
    // A datagram is cut where it is received; a stream frame where it is split.
    figures.cut = figures.isStream() ? status.truncations : status.datagramsCut;
    figures.datagramsDroppedBySystem = status.datagramsDroppedBySystem;
    figures.connectionsAccepted = status.connectionsAccepted;
    figures.connectionsRefused = status.connectionsRefused;
    figures.connectionsEvicted = status.connectionsEvicted;
    figures.idleTimeouts = status.idleTimeouts;
    figures.failedHandshakes[HandshakeFailure::NoCertificate] = status.handshakesWithoutCertificate;
    figures.failedHandshakes[HandshakeFailure::CertificateRefused] = status.handshakesCertificateRefused;
    figures.failedHandshakes[HandshakeFailure::Other] = status.handshakesFailedOtherwise;
    figures.proxyRefusals[ProxyRefusal::NotFromBalancer] = status.connectionsNotFromBalancer;
    figures.proxyRefusals[ProxyRefusal::BadHeader] = status.proxyHeadersRefused;
    figures.mix = status.mix;
}

// Sums each address's running totals, records and refusals. The totals keep counting an address whose
// records have been replaced; the records give what only they know: the refusals of the per-peer limit
// and the connections open now.
void addPeers(const syslog::InterfaceReport& report, InterfaceFigures& figures) {
    std::map<syslog::AddressKey, PeerFigures> peers;
    // map::operator[] creates a zeroed entry on first use, so an address seen only in records or
    // refusals still gets a peer, with accepted left false.
    const auto peerOf = [&](const syslog::AddressKey& address) -> PeerFigures& {
        auto& peer = peers[address];
        peer.address = address;
        return peer;
    };
    for (const auto& total : report.totals) {
        auto& peer = peerOf(total.address);
        // Only the running totals mark a peer as accepted, and messages, octets and peak come from
        // them alone.
        peer.accepted = true;
        peer.messages = total.messages;
        peer.octets = total.octets;
        peer.peakPerSecond = total.peakPerSecond;
    }
    for (const auto& record : report.peers) {
        auto& peer = peerOf(record.peer.address);
        peer.refused += record.messagesRefused;
        // Only stream records count as connections, and only while not Ended, so a record still in
        // its handshake counts as open.
        if (figures.isStream() && connectionState(record) != ConnectionState::Ended) {
            ++peer.connections;
            ++figures.connectionsOpen;
        }
    }
    for (const auto& refused : report.refused)
        peerOf(refused.address).refused += refused.refusals;

    figures.peers.reserve(peers.size());
    for (auto& [address, peer] : peers)
        figures.peers.push_back(peer);
    // Stable over the address order of the map: of peers with as many messages, the lower address first.
    std::stable_sort(figures.peers.begin(), figures.peers.end(),
                     [](const PeerFigures& a, const PeerFigures& b) { return a.messages > b.messages; });

    // The report is const, so the list is copied and then sorted; e.g. two addresses with 4
    // refusals each come lower address first.
    figures.refusedByRules = report.refused;
    std::sort(figures.refusedByRules.begin(), figures.refusedByRules.end(),
              [](const syslog::RefusedPeer& a, const syslog::RefusedPeer& b) {
                  return a.refusals != b.refusals ? a.refusals > b.refusals : a.address < b.address;
              });
}

InterfaceFigures figuresOf(const syslog::InterfaceReport& report, const HiddenCounts* hidden) {
    InterfaceFigures figures;
    figures.id = report.status.id;
    figures.kind = report.status.kind;
    figures.label = report.status.label;
    figures.endpoint = endpointOf(report.status);
    // When the report could not be had, only the identity fields above are set and every counter
    // stays zero.
    if (!report.available) {
        figures.availability = Availability::Blocked;
        return figures;
    }
    figures.taken = report.taken;
    addCounters(report.status, figures);
    addPeers(report, figures);
    // Without display filters `hidden` stays empty, which the output can tell apart from a count
    // of zero.
    if (hidden) figures.hidden = hidden->hiddenCount(figures.id);
    return figures;
}

} // namespace

ConnectionState connectionState(const syslog::HistoryRecord& record) {
    // A default-constructed TimePoint means not set: an end time means Ended whatever the start;
    // otherwise a missing start means the connection is still in its handshake.
    if (record.ended != syslog::TimePoint{}) return ConnectionState::Ended;
    return record.started == syslog::TimePoint{} ? ConnectionState::Handshake : ConnectionState::Established;
}

std::vector<PeerFigures> InterfaceFigures::busiestPeers(std::size_t limit) const {
    std::vector<PeerFigures> busiest;
    for (const auto& peer : peers) {
        // `peers` is already busiest first, so the first accepted ones are the busiest, and the
        // size check runs first, so limit 0 yields nothing; e.g. limit 2 over X (accepted), Y
        // (not), Z (accepted) gives X, Z.
        if (busiest.size() == limit) break;
        if (peer.accepted) busiest.push_back(peer);
    }
    return busiest;
}

Figures makeFigures(const std::vector<syslog::InterfaceReport>& reports, const HiddenCounts* hidden) {
    Figures figures;
    figures.interfaces.reserve(reports.size());
    for (const auto& report : reports)
        figures.interfaces.push_back(figuresOf(report, hidden));
    return figures;
}

Figures takeFigures(syslog::Receiver& receiver, const HiddenCounts* hidden, std::chrono::milliseconds patience) {
    // The reports are taken first and derived afterwards, so the figures rest on one snapshot per
    // interface.
    return makeFigures(receiver.currentReports(patience), hidden);
}

} // namespace kestrun
