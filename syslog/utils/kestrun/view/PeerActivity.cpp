#include "syslog/utils/kestrun/view/PeerActivity.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "syslog/format/SyslogHeader.hpp"

namespace kestrun {
namespace {

// Ids are never reused, so that a thread's memory of a table of an object since destroyed can never be
// taken for one of a new object at the same address.
std::atomic<std::uint64_t> nextId{1};

template <typename Row>
void count(Row& row, std::string_view message, const std::optional<unsigned>& pri, std::uint64_t now) {
    row.lastMessage.assign(message.data(), std::min(message.size(), PeerActivity::keptOctets));
    if (pri) ++row.severities[static_cast<std::size_t>(severityGroup(*pri % 8))];
    ++row.messages;
    row.octets += message.size();
    row.lastUse = now;
}

// Adds the rows of one thread's table to `merged`, one row per interface and key.
template <typename Row, typename Index>
void addUp(const std::vector<Row>& rows, std::vector<Row>& merged, Index& index) {
    for (const auto& row : rows) {
        const auto [found, added] = index.try_emplace({row.interface, row.key}, merged.size());
        if (added) {
            merged.push_back(row);
            continue;
        }
        auto& into = merged[found->second];
        for (std::size_t group = 0; group < severityGroups; ++group)
            into.severities[group] += row.severities[group];
        into.messages += row.messages;
        into.octets += row.octets;
        if (row.lastUse > into.lastUse) {
            into.lastMessage = row.lastMessage;
            into.lastUse = row.lastUse;
        }
    }
}

} // namespace

PeerActivity::PeerActivity()
    : id(nextId.fetch_add(1, std::memory_order_relaxed)) {}

void PeerActivity::record(const syslog::InterfaceSource& source, const syslog::AddrPort& peer,
                          std::string_view message) {
    // The header before the lock: the mix needs its PRI, which is all of it that a record by peer reads;
    // the rows by host need its host name, which takes decoding the whole header.
    std::optional<unsigned> pri;
    std::string_view host;
    thread_local std::string addressText;
    const bool byHost = hostsWanted.load(std::memory_order_relaxed);
    if (byHost) {
        const auto header = syslog::decodeSyslogHeader(message);
        if (header) {
            pri = header->pri;
            host = header->hostname;
        }
        if (host.empty()) {
            addressText.clear();
            peer.appendAddressText(addressText);
            host = addressText;
        }
    } else {
        pri = syslog::decodePri(message);
    }
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    auto& table = tableOfThisThread();
    std::lock_guard lock(table.mutex);
    count(table.peers.rowFor(source.id, peer.address), message, pri, now);
    if (byHost) count(table.hosts.rowFor(source.id, host), message, pri, now);
}

PeerActivity::Snapshot PeerActivity::snapshot() const {
    Snapshot merged;
    std::map<std::pair<syslog::InterfaceId, syslog::AddressKey>, std::size_t> peerIndex;
    std::map<std::pair<syslog::InterfaceId, std::string>, std::size_t> hostIndex;
    std::lock_guard tablesLock(tablesMutex);
    for (const auto& table : tables) {
        std::lock_guard lock(table->mutex);
        addUp(table->peers.rows(), merged.peers, peerIndex);
        addUp(table->hosts.rows(), merged.hosts, hostIndex);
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

} // namespace kestrun
