#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <vector>

#include "syslog/core/AddressKey.hpp"
#include "syslog/core/WallClock.hpp"

namespace syslog {

// What one address has delivered to an interface since it was taken into the table.
struct AddressTotal {
    AddressKey address;
    std::uint64_t messages = 0;
    std::uint64_t octets = 0;
    std::uint32_t peakPerSecond = 0;      // the most messages of one calendar second, the current one included
    std::uint32_t messagesThisSecond = 0; // of `second`
    WallClock::rep second = 0;            // the calendar second of the last messages added, since 1970
};

// The running totals of the addresses an interface has accepted messages from, for the reception report,
// the metrics and the live view. The peer records cannot serve: the ring replaces them as new peers come,
// so sums over them fall back. Here an address's totals only grow for as long as it is in the table.
// Bounded: once full, a new address takes the place of the one heard from least recently. Guarded by the
// lock under which the interface counts what it accepts.
class AddressTotals {
public:
    static constexpr std::size_t defaultCapacity = 4096;

    explicit AddressTotals(std::size_t capacity = defaultCapacity);
    // The index refers into `order`: a copy would refer into the original.
    AddressTotals(const AddressTotals&) = delete;
    AddressTotals& operator=(const AddressTotals&) = delete;

    // Adds `messages` accepted at `now` from `address`, `octets` octets in all. The address added last
    // is found without a search, so a peer that sends on and on costs no lookup; any other costs one.
    // Allocates only while the table grows, never once it is full.
    void add(const AddressKey& address, TimePoint now, std::uint64_t messages, std::uint64_t octets);

    std::vector<AddressTotal> entries() const; // a copy, the address heard from most recently first
    std::size_t size() const { return index.size(); }

private:
    using Order = std::list<AddressTotal>;

    Order::iterator entryFor(const AddressKey& address);

    std::size_t capacity;
    Order order;                                 // most recently added first; at most `capacity` long
    std::map<AddressKey, Order::iterator> index; // one entry per element of `order`, by its address
};

} // namespace syslog
