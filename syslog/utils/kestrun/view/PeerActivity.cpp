#include "syslog/utils/kestrun/view/PeerActivity.hpp"

#include <algorithm>

#include "syslog/format/SyslogHeader.hpp"

namespace kestrun {

void PeerActivity::record(const syslog::InterfaceSource& source, const syslog::AddrPort& peer,
                          std::string_view message) {
    // The PRI alone, before the lock: the severity is all that the mix needs of the header.
    const auto pri = syslog::decodePri(message);
    std::lock_guard lock(mutex);
    auto& row = rows[rowFor(source.id, peer.address)];
    row.lastMessage.assign(message.data(), std::min(message.size(), keptOctets));
    if (pri) ++row.severities[static_cast<std::size_t>(severityGroup(*pri % 8))];
    row.lastUse = ++messages;
}

std::vector<PeerActivityRow> PeerActivity::snapshot() const {
    std::lock_guard lock(mutex);
    return rows;
}

PeerActivity::InterfaceRows& PeerActivity::interfaceRows(syslog::InterfaceId id) {
    for (auto& interface : interfaces)
        if (interface.interface == id) return interface;
    return interfaces.emplace_back(InterfaceRows{id, {}});
}

std::size_t PeerActivity::rowFor(syslog::InterfaceId id, const syslog::AddressKey& address) {
    // Messages come in runs from one peer: the row of the last one is tried first. Its own address and
    // interface say whether it still belongs to that peer.
    if (lastRow < rows.size() && rows[lastRow].address == address && rows[lastRow].interface == id) return lastRow;
    lastRow = lookUp(id, address);
    return lastRow;
}

std::size_t PeerActivity::lookUp(syslog::InterfaceId id, const syslog::AddressKey& address) {
    auto& interface = interfaceRows(id);
    if (const auto found = interface.rows.find(address); found != interface.rows.end()) return found->second;
    const auto slot = freeRow();
    auto& row = rows[slot];
    row.interface = interface.interface;
    row.address = address;
    row.lastMessage.clear();
    row.lastMessage.reserve(keptOctets);
    row.severities = {};
    interface.rows.emplace(address, slot);
    return slot;
}

std::size_t PeerActivity::freeRow() {
    if (rows.size() < capacity) {
        rows.emplace_back();
        return rows.size() - 1;
    }
    // Full: the peer that sent least recently gives up its row. A scan, but only for a newcomer.
    const auto oldest =
        std::min_element(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.lastUse < b.lastUse; });
    for (auto& interface : interfaces)
        if (interface.interface == oldest->interface) interface.rows.erase(oldest->address);
    return static_cast<std::size_t>(oldest - rows.begin());
}

} // namespace kestrun
