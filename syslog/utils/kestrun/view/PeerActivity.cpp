#include "syslog/utils/kestrun/view/PeerActivity.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <utility>

#include "syslog/format/SyslogHeader.hpp"

namespace kestrun {
namespace {

// Ids are never reused, so that a thread's memory of a table of an object since destroyed can never be
// taken for one of a new object at the same address.
std::atomic<std::uint64_t> nextId{1};

} // namespace

PeerActivity::PeerActivity()
    : id(nextId.fetch_add(1, std::memory_order_relaxed)) {}

void PeerActivity::record(const syslog::InterfaceSource& source, const syslog::AddrPort& peer,
                          std::string_view message) {
    // The PRI alone, before the lock: the severity is all that the mix needs of the header.
    const auto pri = syslog::decodePri(message);
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    auto& table = tableOfThisThread();
    std::lock_guard lock(table.mutex);
    auto& row = table.rows[table.rowFor(source.id, peer.address)];
    row.lastMessage.assign(message.data(), std::min(message.size(), keptOctets));
    if (pri) ++row.severities[static_cast<std::size_t>(severityGroup(*pri % 8))];
    row.lastUse = now;
}

std::vector<PeerActivityRow> PeerActivity::snapshot() const {
    std::vector<PeerActivityRow> merged;
    std::map<std::pair<syslog::InterfaceId, syslog::AddressKey>, std::size_t> index;
    std::lock_guard tablesLock(tablesMutex);
    for (const auto& table : tables) {
        std::lock_guard lock(table->mutex);
        for (const auto& row : table->rows) {
            const auto [found, added] = index.try_emplace({row.interface, row.address}, merged.size());
            if (added) {
                merged.push_back(row);
                continue;
            }
            auto& into = merged[found->second];
            for (std::size_t group = 0; group < severityGroups; ++group)
                into.severities[group] += row.severities[group];
            if (row.lastUse > into.lastUse) {
                into.lastMessage = row.lastMessage;
                into.lastUse = row.lastUse;
            }
        }
    }
    return merged;
}

PeerActivity::Table& PeerActivity::tableOfThisThread() {
    // A thread remembers its table: the lock of the list is taken only when the thread records for
    // another object than the last one.
    thread_local std::uint64_t tableOwner = 0;
    thread_local Table* table = nullptr;
    if (tableOwner != id) {
        std::lock_guard lock(tablesMutex);
        const auto self = std::this_thread::get_id();
        const auto found = std::find_if(tables.begin(), tables.end(),
                                        [&](const auto& candidate) { return candidate->thread == self; });
        table = found != tables.end() ? found->get() : tables.emplace_back(std::make_unique<Table>(self)).get();
        tableOwner = id;
    }
    return *table;
}

PeerActivity::InterfaceRows& PeerActivity::Table::interfaceRows(syslog::InterfaceId id) {
    for (auto& interface : interfaces)
        if (interface.interface == id) return interface;
    return interfaces.emplace_back(InterfaceRows{id, {}});
}

std::size_t PeerActivity::Table::rowFor(syslog::InterfaceId id, const syslog::AddressKey& address) {
    // Messages come in runs from one peer: the row of the last one is tried first. Its own address and
    // interface say whether it still belongs to that peer.
    if (lastRow < rows.size() && rows[lastRow].address == address && rows[lastRow].interface == id) return lastRow;
    lastRow = lookUp(id, address);
    return lastRow;
}

std::size_t PeerActivity::Table::lookUp(syslog::InterfaceId id, const syslog::AddressKey& address) {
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

std::size_t PeerActivity::Table::freeRow() {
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
