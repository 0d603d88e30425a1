#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "syslog/core/HistoryRecord.hpp"

namespace syslog {

// The ring of the most recent peer records of one interface. Once full, a new record replaces the
// oldest one (by creation, not by last use).
struct SessionHistory {
    std::vector<HistoryRecord> records;
    std::size_t next = 0;                  // slot that the next new record takes; < records.size()
    std::size_t filled = 0;                // slots in use
    std::map<AddrPort, std::size_t> index; // UDP only: slot of each peer's record
};

// UDP only: the slot of the peer's record, started anew (at `now`) when the peer has none.
std::size_t recordFor(SessionHistory& history, const AddrPort& peer, TimePoint now);

// Changes the ring's length and empties the history; logs with the interface label.
void resizeHistory(SessionHistory& history, std::uint16_t size, std::string_view label);

} // namespace syslog
