#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include "syslog/core/AddressTotals.hpp"

namespace {

using syslog::AddressKey;
using syslog::AddressTotal;
using syslog::AddressTotals;
using syslog::TimePoint;
using syslog::WallClock;

TimePoint at(double seconds) {
    return TimePoint{WallClock::duration(static_cast<WallClock::rep>(seconds * syslog::ticksPerSecond))};
}

AddressKey address(std::uint64_t n) {
    return AddressKey::fromIPv4(static_cast<std::uint32_t>(0x0A000000 + n)); // 10.0.0.n
}

std::optional<AddressTotal> find(const AddressTotals& table, const AddressKey& key) {
    const auto entries = table.entries();
    const auto found =
        std::find_if(entries.begin(), entries.end(), [&](const auto& total) { return total.address == key; });
    if (found == entries.end()) return std::nullopt;
    return *found;
}

// Messages and octets add up per address; the peak is the busiest calendar second, the current one included,
// whether its messages came one by one or as one read's batch.
TEST(AddressTotals, AddsUpPerAddressWithThePeakOfOneSecond) {
    AddressTotals table;
    table.add(address(1), at(10.1), 1, 10);
    table.add(address(2), at(10.2), 4, 40); // one read of four messages
    table.add(address(1), at(10.9), 1, 10);
    table.add(address(1), at(11.0), 1, 10); // the next second
    table.add(address(2), at(12.5), 1, 10);
    ASSERT_EQ(table.size(), 2u);
    const auto first = find(table, address(1));
    const auto second = find(table, address(2));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->messages, 3u);
    EXPECT_EQ(first->octets, 30u);
    EXPECT_EQ(first->peakPerSecond, 2u);
    EXPECT_EQ(second->messages, 5u);
    EXPECT_EQ(second->octets, 50u);
    EXPECT_EQ(second->peakPerSecond, 4u);
    EXPECT_EQ(table.entries().front().address, address(2)) << "the most recent first";

    table.add(address(1), at(20.0), 3, 30);
    EXPECT_EQ(find(table, address(1))->peakPerSecond, 3u) << "the current second counts";
}

// Once full, the address heard from least recently gives up its place; a newcomer starts from zero, and no
// address that stays ever sees its total go down.
TEST(AddressTotals, WhenFullTheLeastRecentAddressGoesAndTheOthersKeepCounting) {
    AddressTotals table(3);
    table.add(address(1), at(1), 1000, 1000);
    table.add(address(2), at(2), 1, 1);
    table.add(address(3), at(3), 1, 1);
    table.add(address(1), at(4), 1, 1); // address 2 is now the least recent
    table.add(address(4), at(5), 1, 1);
    EXPECT_EQ(table.size(), 3u);
    EXPECT_FALSE(find(table, address(2)));
    ASSERT_TRUE(find(table, address(4)));
    EXPECT_EQ(find(table, address(4))->messages, 1u);

    // Many newcomers, one at a time, while address 1 keeps sending: it stays, and its count only grows.
    std::uint64_t last = find(table, address(1))->messages;
    for (std::uint64_t n = 5; n < 1100; ++n) {
        table.add(address(n), at(10), 1, 1);
        table.add(address(1), at(10), 1, 1);
        const auto kept = find(table, address(1));
        ASSERT_TRUE(kept) << n;
        ASSERT_GE(kept->messages, last) << n;
        last = kept->messages;
    }
    EXPECT_EQ(last, 1001u + 1095u);
    EXPECT_EQ(table.size(), 3u);
    EXPECT_TRUE(find(table, address(1099)));
    EXPECT_TRUE(find(table, address(1098)));
    EXPECT_FALSE(find(table, address(1097))) << "the least recent of the newcomers went first";

    // The address pushed out comes back as a newcomer.
    table.add(address(2), at(11), 1, 1);
    EXPECT_EQ(find(table, address(2))->messages, 1u);
}

TEST(AddressTotals, ATableOfNoPlacesKeepsNothing) {
    AddressTotals table(0);
    table.add(address(1), at(1), 1, 1);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_TRUE(table.entries().empty());
}

} // namespace
