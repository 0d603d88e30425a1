#include <algorithm>

#include <gtest/gtest.h>

#include "syslog/core/RefusedPeers.hpp"

namespace {

using syslog::AddressKey;
using syslog::RefusedPeers;
using syslog::TimePoint;
using syslog::WallClock;

TimePoint at(int seconds) {
    return TimePoint{WallClock::duration(seconds * syslog::ticksPerSecond)};
}

AddressKey address(std::uint64_t n) {
    return AddressKey::fromIPv4(static_cast<std::uint32_t>(0x0A000000 + n));
}

const syslog::RefusedPeer* find(const RefusedPeers& table, const AddressKey& key) {
    const auto& entries = table.entries();
    const auto found =
        std::find_if(entries.begin(), entries.end(), [&](const auto& peer) { return peer.address == key; });
    return found == entries.end() ? nullptr : &*found;
}

TEST(RefusedPeers, CountsEachAddressAndKeepsItsLastRefusal) {
    RefusedPeers table;
    table.add(address(1), at(1));
    table.add(address(2), at(2));
    table.add(address(1), at(3));
    ASSERT_EQ(table.entries().size(), 2u);
    ASSERT_NE(find(table, address(1)), nullptr);
    EXPECT_EQ(find(table, address(1))->refusals, 2u);
    EXPECT_EQ(find(table, address(1))->last, at(3));
    EXPECT_EQ(find(table, address(2))->refusals, 1u);
}

TEST(RefusedPeers, WhenFullTheLeastRecentlyRefusedAddressMakesRoom) {
    RefusedPeers table;
    for (std::uint64_t n = 0; n < RefusedPeers::capacity; ++n)
        table.add(address(n), at(10 + static_cast<int>(n)));
    // Address 0 was the first, but a new refusal makes it recent: address 1 is now the oldest.
    table.add(address(0), at(1000));
    table.add(address(999), at(1001));
    EXPECT_EQ(table.entries().size(), RefusedPeers::capacity);
    EXPECT_EQ(find(table, address(1)), nullptr);
    ASSERT_NE(find(table, address(0)), nullptr);
    EXPECT_EQ(find(table, address(0))->refusals, 2u);
    ASSERT_NE(find(table, address(999)), nullptr);
    EXPECT_EQ(find(table, address(999))->refusals, 1u) << "a newcomer starts its own count";
}

} // namespace
