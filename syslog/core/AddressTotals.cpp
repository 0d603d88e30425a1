#include "syslog/core/AddressTotals.hpp"

#include <algorithm>

namespace syslog {

AddressTotals::AddressTotals(std::size_t capacity)
    : capacity(capacity) {}

void AddressTotals::add(const AddressKey& address, TimePoint now, std::uint64_t messages, std::uint64_t octets) {
    if (capacity == 0) return;
    auto& total = *entryFor(address);
    total.messages += messages;
    total.octets += octets;
    const auto second = now.time_since_epoch().count() / ticksPerSecond;
    if (second != total.second) {
        total.second = second;
        total.messagesThisSecond = 0;
    }
    total.messagesThisSecond += static_cast<std::uint32_t>(messages);
    total.peakPerSecond = std::max(total.peakPerSecond, total.messagesThisSecond);
}

// The address's entry, moved to the front; a new one, at the front, when the address has none.
AddressTotals::Order::iterator AddressTotals::entryFor(const AddressKey& address) {
    if (!order.empty() && order.front().address == address) return order.begin();
    if (const auto found = index.find(address); found != index.end()) {
        order.splice(order.begin(), order, found->second);
        return order.begin();
    }
    if (index.size() < capacity) {
        order.push_front(AddressTotal{address});
        index.emplace(address, order.begin());
        return order.begin();
    }
    // Full: the least recent address gives up its place, and its list and index nodes are reused.
    order.splice(order.begin(), order, std::prev(order.end()));
    auto node = index.extract(order.front().address);
    node.key() = address;
    index.insert(std::move(node));
    order.front() = AddressTotal{address};
    return order.begin();
}

std::vector<AddressTotal> AddressTotals::entries() const {
    return {order.begin(), order.end()};
}

} // namespace syslog
