#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "syslog/utils/kestrun/output/HiddenCounts.hpp"

namespace {

// Each thread remembers the counter it counted last: runs on one label, labels taking turns, and two
// objects taking turns on one thread must each land on their own counter.
TEST(HiddenCounts, CountsPerLabelWhateverOrderTheyComeIn) {
    kestrun::HiddenCounts first, second;
    for (int i = 0; i < 3; ++i)
        first.count("UDP/0.0.0.0:514");
    first.count("TCP/0.0.0.0:514");
    first.count("UDP/0.0.0.0:514");
    second.count("UDP/0.0.0.0:514");
    first.count("UDP/0.0.0.0:514");
    // A label is copied, not viewed: the caller's text is gone after the call.
    std::string label = "TLS/[::1]:6514";
    first.count(label);
    label.replace(0, 3, "TCP");
    first.count(label);

    EXPECT_EQ(first.hiddenCount("UDP/0.0.0.0:514"), 5u);
    EXPECT_EQ(first.hiddenCount("TCP/0.0.0.0:514"), 1u);
    EXPECT_EQ(first.hiddenCount("TLS/[::1]:6514"), 1u);
    EXPECT_EQ(first.hiddenCount("TCP/[::1]:6514"), 1u);
    EXPECT_EQ(first.hiddenCount("UDP/127.0.0.1:514"), 0u);
    EXPECT_EQ(second.hiddenCount("UDP/0.0.0.0:514"), 1u);
    const std::map<std::string, std::uint64_t, std::less<>> expected{
        {"TCP/0.0.0.0:514", 1}, {"TCP/[::1]:6514", 1}, {"TLS/[::1]:6514", 1}, {"UDP/0.0.0.0:514", 5}};
    EXPECT_EQ(first.snapshot(), expected);
}

// An object made where one was destroyed must not count into the counter the thread remembers.
TEST(HiddenCounts, NewObjectInTheSamePlaceStartsFromNothing) {
    std::optional<kestrun::HiddenCounts> counts;
    counts.emplace();
    counts->count("UDP/0.0.0.0:514");
    counts.emplace();
    counts->count("UDP/0.0.0.0:514");
    EXPECT_EQ(counts->hiddenCount("UDP/0.0.0.0:514"), 1u);
}

TEST(HiddenCounts, ThreadsCountingAtOnceLoseNothing) {
    kestrun::HiddenCounts counts;
    constexpr int perThread = 20000;
    const std::vector<std::string> labels{"UDP/a", "TCP/b", "TLS/c"};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Runs of different lengths, so that threads switch labels at different moments.
            for (int i = 0; i < perThread; ++i)
                counts.count(labels[(i / (t + 1)) % labels.size()]);
        });
    // The readers read while the threads count.
    std::uint64_t seen = 0;
    for (int i = 0; i < 100; ++i)
        seen = std::max(seen, counts.hiddenCount("UDP/a"));
    for (auto& thread : threads)
        thread.join();
    std::uint64_t total = 0;
    for (const auto& [label, count] : counts.snapshot())
        total += count;
    EXPECT_EQ(total, 4u * perThread);
    EXPECT_LE(seen, counts.hiddenCount("UDP/a"));
}

} // namespace
