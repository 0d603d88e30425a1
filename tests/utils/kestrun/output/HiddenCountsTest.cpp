#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "syslog/utils/kestrun/output/HiddenCounts.hpp"

namespace {

using syslog::InterfaceId;

constexpr auto udp = InterfaceId{1}, tcp = InterfaceId{2}, tls = InterfaceId{3}, tcp6 = InterfaceId{4};

// Each thread remembers the counter it counted last: runs on one interface, interfaces taking turns, and
// two objects taking turns on one thread must each land on their own counter.
TEST(HiddenCounts, CountsPerInterfaceWhateverOrderTheyComeIn) {
    kestrun::HiddenCounts first, second;
    for (int i = 0; i < 3; ++i)
        first.count(udp);
    first.count(tcp);
    first.count(udp);
    second.count(udp);
    first.count(udp);
    first.count(tls);
    first.count(tcp6);

    EXPECT_EQ(first.hiddenCount(udp), 5u);
    EXPECT_EQ(first.hiddenCount(tcp), 1u);
    EXPECT_EQ(first.hiddenCount(tls), 1u);
    EXPECT_EQ(first.hiddenCount(tcp6), 1u);
    EXPECT_EQ(first.hiddenCount(InterfaceId{5}), 0u);
    EXPECT_EQ(second.hiddenCount(udp), 1u);
    const std::map<InterfaceId, std::uint64_t> expected{{udp, 5}, {tcp, 1}, {tls, 1}, {tcp6, 1}};
    EXPECT_EQ(first.snapshot(), expected);
}

// An object made where one was destroyed must not count into the counter the thread remembers.
TEST(HiddenCounts, NewObjectInTheSamePlaceStartsFromNothing) {
    std::optional<kestrun::HiddenCounts> counts;
    counts.emplace();
    counts->count(udp);
    counts.emplace();
    counts->count(udp);
    EXPECT_EQ(counts->hiddenCount(udp), 1u);
}

TEST(HiddenCounts, ThreadsCountingAtOnceLoseNothing) {
    kestrun::HiddenCounts counts;
    constexpr int perThread = 20000;
    const std::vector<InterfaceId> interfaces{udp, tcp, tls};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Runs of different lengths, so that threads switch interfaces at different moments.
            for (int i = 0; i < perThread; ++i)
                counts.count(interfaces[(i / (t + 1)) % interfaces.size()]);
        });
    // The readers read while the threads count.
    std::uint64_t seen = 0;
    for (int i = 0; i < 100; ++i)
        seen = std::max(seen, counts.hiddenCount(udp));
    for (auto& thread : threads)
        thread.join();
    std::uint64_t total = 0;
    for (const auto& [interface, count] : counts.snapshot())
        total += count;
    EXPECT_EQ(total, 4u * perThread);
    EXPECT_LE(seen, counts.hiddenCount(udp));
}

} // namespace
