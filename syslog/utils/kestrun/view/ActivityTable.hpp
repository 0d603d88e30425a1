#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "syslog/core/InterfaceId.hpp"

namespace kestrun {

// The severity groups of the live view's mix: emerg to err, warning, notice and info, debug.
enum class SeverityGroup : std::uint8_t { Error, Warning, Info, Debug };
constexpr std::size_t severityGroups = 4;

// What the view records of the messages of one key (a peer's address, or the host name that the
// headers name) on one interface: the start of the last message, its severity mix and its counts.
template <typename Key> struct ActivityRow {
    syslog::InterfaceId interface = syslog::InterfaceId::None;
    Key key;
    std::string lastMessage; // its first octets, as received
    std::array<std::uint64_t, severityGroups> severities{};
    std::uint64_t messages = 0;
    std::uint64_t octets = 0;
    std::uint64_t lastUse = 0; // when the key last sent: steady clock ticks
};

// A bounded table of ActivityRow, keyed by interface and key. Once full, a new key takes the row of the
// key that sent least recently. Looking up a known key allocates nothing; `Hash` and `Equal` may be
// transparent, so that a key is looked up by a view of it (a host name inside a message).
template <typename Key, typename Hash, typename Equal = std::equal_to<>> class ActivityTable {
public:
    using Row = ActivityRow<Key>;

    explicit ActivityTable(std::size_t capacity)
        : capacity(capacity) {}

    // The row of `key` on `interface`, made afresh (counts at zero) for a newcomer.
    template <typename Lookup> Row& rowFor(syslog::InterfaceId interface, const Lookup& key) {
        // Messages come in runs from one key: the row of the last one is tried first. Its own key and
        // interface say whether it still belongs to that key.
        if (lastRow < table.size() && table[lastRow].interface == interface && table[lastRow].key == key)
            return table[lastRow];
        lastRow = lookUp(interface, key);
        return table[lastRow];
    }

    const std::vector<Row>& rows() const { return table; }

private:
    // The rows of one interface, by key. An interface set rarely holds more than a few interfaces.
    struct InterfaceRows {
        syslog::InterfaceId interface;
        std::unordered_map<Key, std::size_t, Hash, Equal> rows;
    };

    template <typename Lookup> std::size_t lookUp(syslog::InterfaceId id, const Lookup& key) {
        auto& interface = interfaceRows(id);
        if (const auto found = interface.rows.find(key); found != interface.rows.end()) return found->second;
        const auto slot = freeRow();
        auto& row = table[slot];
        row.interface = id;
        row.key = Key(key);
        row.lastMessage.clear();
        row.severities = {};
        row.messages = 0;
        row.octets = 0;
        interface.rows.emplace(row.key, slot);
        return slot;
    }

    InterfaceRows& interfaceRows(syslog::InterfaceId id) {
        for (auto& interface : interfaces)
            if (interface.interface == id) return interface;
        return interfaces.emplace_back(InterfaceRows{id, {}});
    }

    std::size_t freeRow() {
        if (table.size() < capacity) {
            table.emplace_back();
            return table.size() - 1;
        }
        // Full: the key that sent least recently gives up its row. A scan, but only for a newcomer.
        const auto oldest = std::min_element(table.begin(), table.end(),
                                             [](const Row& a, const Row& b) { return a.lastUse < b.lastUse; });
        for (auto& interface : interfaces)
            if (interface.interface == oldest->interface) interface.rows.erase(oldest->key);
        return static_cast<std::size_t>(oldest - table.begin());
    }

    const std::size_t capacity;
    std::vector<Row> table; // at most `capacity`
    std::vector<InterfaceRows> interfaces;
    std::size_t lastRow = static_cast<std::size_t>(-1); // of the last lookup; none yet
};

} // namespace kestrun
