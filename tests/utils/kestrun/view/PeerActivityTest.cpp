#include <string>

#include <gtest/gtest.h>

#include "syslog/utils/kestrun/view/PeerActivity.hpp"

namespace {

using kestrun::PeerActivity;

const syslog::InterfaceSource udp{syslog::InterfaceKind::Udp, "UDP/127.0.0.1:514", syslog::InterfaceId{1}};
const syslog::InterfaceSource tcp{syslog::InterfaceKind::Tcp, "TCP/127.0.0.1:514", syslog::InterfaceId{2}};

syslog::AddrPort peer(unsigned last, std::uint16_t port = 1000) {
    return {{0x7F000000u + last, 0}, port};
}

const kestrun::PeerActivityRow* find(const std::vector<kestrun::PeerActivityRow>& rows,
                                     const syslog::InterfaceSource& source, unsigned last) {
    for (const auto& row : rows)
        if (row.interface == source.id && row.address == peer(last).address) return &row;
    return nullptr;
}

// One row per address and interface, whatever the port: the last message's start and the severity mix.
TEST(PeerActivity, KeepsTheLastMessageAndCountsSeveritiesPerAddressAndInterface) {
    PeerActivity activity;
    activity.record(udp, peer(1, 1000), "<8>user.emerg"); // severity 0
    activity.record(udp, peer(1, 1001), "<12>user.warning");
    activity.record(udp, peer(1, 1000), "<14>user.info");
    activity.record(udp, peer(1, 1000), "<13>user.notice");
    activity.record(udp, peer(1, 1000), "<15>user.debug");
    activity.record(udp, peer(1, 1000), "no priority at all");
    activity.record(tcp, peer(1), "<11>" + std::string(500, 'x'));
    const auto rows = activity.snapshot();
    ASSERT_EQ(rows.size(), 2u);
    const auto* onUdp = find(rows, udp, 1);
    ASSERT_NE(onUdp, nullptr);
    EXPECT_EQ(onUdp->lastMessage, "no priority at all");
    EXPECT_EQ(onUdp->severities, (std::array<std::uint64_t, 4>{1, 1, 2, 1}));
    const auto* onTcp = find(rows, tcp, 1);
    ASSERT_NE(onTcp, nullptr);
    EXPECT_EQ(onTcp->lastMessage, "<11>" + std::string(PeerActivity::keptOctets - 4, 'x')) << "kept cut";
    EXPECT_EQ(onTcp->severities, (std::array<std::uint64_t, 4>{1, 0, 0, 0}));
}

TEST(PeerActivity, WhenFullThePeerThatSentLeastRecentlyGivesUpItsRow) {
    PeerActivity activity;
    for (unsigned n = 0; n < PeerActivity::capacity; ++n)
        activity.record(udp, peer(n), "<13>first");
    activity.record(udp, peer(0), "<13>again"); // peer 1 is now the least recent
    activity.record(udp, peer(5000), "<13>newcomer");
    const auto rows = activity.snapshot();
    EXPECT_EQ(rows.size(), PeerActivity::capacity);
    EXPECT_EQ(find(rows, udp, 1), nullptr);
    ASSERT_NE(find(rows, udp, 5000), nullptr);
    EXPECT_EQ(find(rows, udp, 5000)->severities[2], 1u) << "the row starts afresh";
    activity.record(udp, peer(1), "<13>back");
    EXPECT_NE(find(activity.snapshot(), udp, 1), nullptr);
}

} // namespace
