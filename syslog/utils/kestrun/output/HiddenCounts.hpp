#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "syslog/core/InterfaceId.hpp"

namespace kestrun {

// The messages that the display filters hid, per interface (by its id). Counted by the receiver's
// worker threads, read by the report and the live view from any thread.
//
// Each thread remembers the counter of the last interface it counted, so that a run of hidden messages
// from one interface takes neither the lock nor a lookup; the lock is taken for the first message of
// each run, and by the readers.
class HiddenCounts {
public:
    HiddenCounts();
    HiddenCounts(const HiddenCounts&) = delete;
    HiddenCounts& operator=(const HiddenCounts&) = delete;

    void count(syslog::InterfaceId interface);

    // 0 for an interface that has had nothing hidden.
    std::uint64_t hiddenCount(syslog::InterfaceId interface) const;
    std::map<syslog::InterfaceId, std::uint64_t> snapshot() const;

private:
    std::atomic<std::uint64_t>& counterOf(syslog::InterfaceId interface);

    const std::uint64_t id;   // tells this object from any other in the threads' memory of their last counter
    mutable std::mutex mutex; // guards the map's shape; each counter is atomic
    // Nodes of a map keep their address: a thread may hold a counter while others are added.
    std::map<syslog::InterfaceId, std::atomic<std::uint64_t>> counters;
};

} // namespace kestrun
