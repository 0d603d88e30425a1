#include "syslog/utils/kestrun/PeerTotals.hpp"

#include <algorithm>
#include <map>

namespace kestrun {

std::vector<PeerTotal> busiestPeers(const std::vector<syslog::HistoryRecord>& records, std::size_t limit) {
    std::map<syslog::AddressKey, PeerTotal> totals;
    for (const auto& record : records) {
        auto& total = totals[record.peer.address];
        total.address = record.peer.address;
        total.messages += record.messagesAccepted;
        total.octets += record.octetsAccepted;
        total.peakPerSecond = std::max({total.peakPerSecond, record.peakMessagesPerSecond, record.messagesThisSecond});
    }
    std::vector<PeerTotal> peers;
    peers.reserve(totals.size());
    for (const auto& [address, total] : totals)
        peers.push_back(total);
    // Stable over the map's order: of peers with as many messages, the lower address comes first.
    std::stable_sort(peers.begin(), peers.end(),
                     [](const PeerTotal& a, const PeerTotal& b) { return a.messages > b.messages; });
    if (peers.size() > limit) peers.resize(limit);
    return peers;
}

} // namespace kestrun
