#include "syslog/utils/kestrun/output/HiddenCounts.hpp"

namespace kestrun {
namespace {

// Ids are never reused, so that a thread's memory of a counter of an object since destroyed can never
// be taken for one of a new object at the same address.
std::atomic<std::uint64_t> nextId{1};

} // namespace

HiddenCounts::HiddenCounts()
    : id(nextId.fetch_add(1, std::memory_order_relaxed)) {}

void HiddenCounts::count(std::string_view label) {
    thread_local std::uint64_t lastId = 0;
    thread_local std::string lastLabel;
    thread_local std::atomic<std::uint64_t>* lastCounter = nullptr;
    if (lastId != id || label != lastLabel) {
        lastCounter = &counterOf(label);
        lastLabel.assign(label);
        lastId = id;
    }
    lastCounter->fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t HiddenCounts::hiddenCount(std::string_view label) const {
    std::lock_guard lock(mutex);
    const auto found = counters.find(label);
    return found == counters.end() ? 0 : found->second.load(std::memory_order_relaxed);
}

std::map<std::string, std::uint64_t, std::less<>> HiddenCounts::snapshot() const {
    std::map<std::string, std::uint64_t, std::less<>> copy;
    std::lock_guard lock(mutex);
    for (const auto& [label, counter] : counters)
        copy.emplace(label, counter.load(std::memory_order_relaxed));
    return copy;
}

std::atomic<std::uint64_t>& HiddenCounts::counterOf(std::string_view label) {
    std::lock_guard lock(mutex);
    auto found = counters.find(label);
    if (found == counters.end()) found = counters.try_emplace(std::string(label), 0).first;
    return found->second;
}

} // namespace kestrun
