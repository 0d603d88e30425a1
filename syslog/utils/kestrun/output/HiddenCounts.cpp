#include "syslog/utils/kestrun/output/HiddenCounts.hpp"

namespace kestrun {
namespace {

// Ids are never reused, so that a thread's memory of a counter of an object since destroyed can never
// be taken for one of a new object at the same address.
std::atomic<std::uint64_t> nextId{1};

} // namespace

HiddenCounts::HiddenCounts()
    : id(nextId.fetch_add(1, std::memory_order_relaxed)) {}

void HiddenCounts::count(syslog::InterfaceId interface) {
    thread_local std::uint64_t lastId = 0;
    thread_local syslog::InterfaceId lastInterface = syslog::InterfaceId::None;
    thread_local std::atomic<std::uint64_t>* lastCounter = nullptr;
    if (lastId != id || interface != lastInterface) {
        lastCounter = &counterOf(interface);
        lastInterface = interface;
        lastId = id;
    }
    lastCounter->fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t HiddenCounts::hiddenCount(syslog::InterfaceId interface) const {
    std::lock_guard lock(mutex);
    const auto found = counters.find(interface);
    return found == counters.end() ? 0 : found->second.load(std::memory_order_relaxed);
}

std::map<syslog::InterfaceId, std::uint64_t> HiddenCounts::snapshot() const {
    std::map<syslog::InterfaceId, std::uint64_t> copy;
    std::lock_guard lock(mutex);
    for (const auto& [interface, counter] : counters)
        copy.emplace(interface, counter.load(std::memory_order_relaxed));
    return copy;
}

std::atomic<std::uint64_t>& HiddenCounts::counterOf(syslog::InterfaceId interface) {
    std::lock_guard lock(mutex);
    auto found = counters.find(interface);
    if (found == counters.end()) found = counters.try_emplace(interface, 0).first;
    return found->second;
}

} // namespace kestrun
