/*
 * Finds or creates a peer's slot in the fixed ring of records, and changes the ring's length.
 * recordFor keeps `index` in step with the slots: it returns the slot a peer already has, or takes
 * slot `next` and advances it. resizeHistory empties the ring and the index, so no entry points at
 * a slot that no longer means it.
 */
#include "syslog/core/SessionHistory.hpp"

#include <new>

#include <spdlog/spdlog.h>

namespace syslog {

std::size_t recordFor(SessionHistory& history, const AddrPort& peer, TimePoint now) {
    if (auto found = history.index.find(peer); found != history.index.end()) return found->second;

    const auto slot = history.next;
    auto& record = history.records[slot];
    // Once the ring is full, slot `next` holds the oldest record. Its peer loses its index entry
    // before the slot is overwritten, so that peer gets a new record next time.
    if (history.filled == history.records.size()) history.index.erase(record.peer);

    record = HistoryRecord{};
    record.started = now;
    record.state = 1;
    record.peer = peer;
    history.index.emplace(peer, slot);

    // Example: with 3 slots, a record taken in slot 2 sets `next` back to 0.
    history.next = (slot + 1) % history.records.size();
    if (history.filled < history.records.size()) ++history.filled;
    return slot;
}

void resizeHistory(SessionHistory& history, std::uint16_t size, std::string_view label) {
    // Asking for the current length keeps the records and the index as they are.
    if (size == history.records.size()) return;
    if (!history.records.empty())
        spdlog::debug("[Receiver] (Interface {}) Changing session history size to {}.", label, size);
    try {
        history.records.resize(size);
    } catch (const std::bad_alloc&) {
        // This logs the length the ring still has, not the one asked for. The positions and the
        // index are left untouched.
        spdlog::error("[Receiver] (Interface {}) Failed to change session history size to {}.", label,
                      history.records.size());
        return;
    }
    // This runs only after a successful resize. New records start again from slot 0, overwriting
    // any records the resize kept.
    history.next = 0;
    history.filled = 0;
    history.index.clear();
    spdlog::debug("[Receiver] (Interface {}) Session history size has been changed to {}.", label, size);
}

} // namespace syslog
