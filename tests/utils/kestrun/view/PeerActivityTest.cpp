/*
 * Tests kestrun::PeerActivity, which counts each received message against the interface it came in
 * on and the address that sent it, and hands the rows out through snapshot(). The helpers build
 * loopback peers and look a row up by interface id and address. The tests cover severity counting
 * and the kept cut of the last message, eviction at capacity, per-thread tables that the snapshot
 * merges, counting under concurrent snapshots, and rows by host name that exist only after
 * recordHosts().
 */
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "syslog/utils/kestrun/view/PeerActivity.hpp"

namespace {

using kestrun::PeerActivity;

// Rows are matched on these ids, so the two sources give separate rows for the same address.
const syslog::InterfaceSource udp{syslog::InterfaceKind::Udp, "UDP/127.0.0.1:514", syslog::InterfaceId{1}};
const syslog::InterfaceSource tcp{syslog::InterfaceKind::Tcp, "TCP/127.0.0.1:514", syslog::InterfaceId{2}};

syslog::AddrPort peer(unsigned last, std::uint16_t port = 1000) {
    // The address is 0x7F000000 plus `last`; tests that must tell peers apart vary `last`, and the
    // port only shows that it is ignored.
    return {{0x7F000000u + last, 0}, port};
}

const kestrun::PeerActivityRow* find(const std::vector<kestrun::PeerActivityRow>& rows,
                                     const syslog::InterfaceSource& source, unsigned last) {
    for (const auto& row : rows)
        if (row.interface == source.id && row.key == peer(last).address) return &row;
    return nullptr;
}

// One row per address and interface, whatever the port: the last message's start and the severity mix.
TEST(PeerActivity, KeepsTheLastMessageAndCountsSeveritiesPerAddressAndInterface) {
    PeerActivity activity;
    // The severity is the priority mod 8: 8 gives 0, 12 gives 4, and 13 and 14 give 5 and 6, which
    // the expected {1, 1, 2, 1} below puts in one bucket.
    activity.record(udp, peer(1, 1000), "<8>user.emerg"); // severity 0
    activity.record(udp, peer(1, 1001), "<12>user.warning");
    activity.record(udp, peer(1, 1000), "<14>user.info");
    activity.record(udp, peer(1, 1000), "<13>user.notice");
    activity.record(udp, peer(1, 1000), "<15>user.debug");
    activity.record(udp, peer(1, 1000), "no priority at all");
    // 500 octets is longer than what is kept, so the row holds only the first keptOctets of it.
    activity.record(tcp, peer(1), "<11>" + std::string(500, 'x'));
    const auto rows = activity.snapshot().peers;
    ASSERT_EQ(rows.size(), 2u);
    const auto* onUdp = find(rows, udp, 1);
    ASSERT_NE(onUdp, nullptr);
    EXPECT_EQ(onUdp->lastMessage, "no priority at all");
    EXPECT_EQ(onUdp->severities, (std::array<std::uint64_t, 4>{1, 1, 2, 1}));
    const auto* onTcp = find(rows, tcp, 1);
    ASSERT_NE(onTcp, nullptr);
    // The "<11>" prefix takes 4 of the kept octets, leaving keptOctets - 4 for the text.
    EXPECT_EQ(onTcp->lastMessage, "<11>" + std::string(PeerActivity::keptOctets - 4, 'x')) << "kept cut";
    EXPECT_EQ(onTcp->severities, (std::array<std::uint64_t, 4>{1, 0, 0, 0}));
}

TEST(PeerActivity, WhenFullThePeerThatSentLeastRecentlyGivesUpItsRow) {
    PeerActivity activity;
    // Fills the table exactly to capacity with distinct addresses, all on one interface.
    for (unsigned n = 0; n < PeerActivity::capacity; ++n)
        activity.record(udp, peer(n), "<13>first");
    activity.record(udp, peer(0), "<13>again"); // peer 1 is now the least recent
    // With the table full, this new address takes the row of peer 1, the one that sent least
    // recently.
    activity.record(udp, peer(5000), "<13>newcomer");
    const auto rows = activity.snapshot().peers;
    EXPECT_EQ(rows.size(), PeerActivity::capacity);
    EXPECT_EQ(find(rows, udp, 1), nullptr);
    ASSERT_NE(find(rows, udp, 5000), nullptr);
    EXPECT_EQ(find(rows, udp, 5000)->severities[2], 1u) << "the row starts afresh";
    // A returning peer is counted again and takes a row of its own.
    activity.record(udp, peer(1), "<13>back");
    EXPECT_NE(find(activity.snapshot().peers, udp, 1), nullptr);
}

// Each thread records into a table of its own, so that no message waits for another thread; the snapshot
// adds the tables up: one row per peer, the severities of every thread, the last message of the thread
// that recorded last.
TEST(PeerActivity, ThreadsRecordApartAndTheSnapshotAddsThemUp) {
    PeerActivity activity;
    // Each thread is joined before the next starts, so the second one records last and its message
    // is the one kept.
    std::thread([&] {
        for (int i = 0; i < 1000; ++i)
            activity.record(udp, peer(1), "<11>from the first");
    }).join();
    std::thread([&] {
        for (int i = 0; i < 500; ++i)
            activity.record(udp, peer(1), "<14>from the second");
        activity.record(tcp, peer(2), "<15>other");
    }).join();
    const auto rows = activity.snapshot().peers;
    ASSERT_EQ(rows.size(), 2u);
    const auto* one = find(rows, udp, 1);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->severities, (std::array<std::uint64_t, 4>{1000, 0, 500, 0}));
    EXPECT_EQ(one->lastMessage, "<14>from the second");
    ASSERT_NE(find(rows, tcp, 2), nullptr);
}

TEST(PeerActivity, ThreadsRecordingWhileTheViewReadsLoseNothing) {
    PeerActivity activity;
    // Asked for before any thread starts, so the host rows must count every message as well.
    activity.recordHosts();
    constexpr int perThread = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                activity.record(i % 2 ? udp : tcp, peer(static_cast<unsigned>(i % (t + 2))), "<13>n");
        });
    // Snapshots taken while the threads record must not lose or double any count in the final
    // totals.
    for (int i = 0; i < 50; ++i)
        activity.snapshot().peers;
    for (auto& thread : threads)
        thread.join();
    std::uint64_t total = 0;
    std::uint64_t byHost = 0;
    const auto snapshot = activity.snapshot();
    for (const auto& row : snapshot.peers)
        total += row.messages;
    for (const auto& row : snapshot.hosts)
        byHost += row.messages;
    EXPECT_EQ(total, 4u * perThread);
    EXPECT_EQ(byHost, 4u * perThread);
}

// Behind a relay one peer sends for many hosts: the rows by host split what the row by peer adds up. A
// message that names no host counts for its peer's address.
TEST(PeerActivity, RowsByHostNameSplitWhatARelaySends) {
    PeerActivity activity;
    // Recorded before recordHosts(), so it counts in the peer row (five below) but in no host row.
    activity.record(udp, peer(1), "<13>Dec 17 10:00:00 before app: not by host yet");
    EXPECT_TRUE(activity.snapshot().hosts.empty()) << "rows by host only once asked for";
    activity.recordHosts();
    activity.record(udp, peer(1), "<13>Dec 17 10:00:00 alpha app: one");
    // The host is found both in this header form and in the one with a month name above.
    activity.record(udp, peer(1), "<12>1 2026-12-17T10:00:00Z beta app - - - two");
    activity.record(udp, peer(1), "<13>Dec 17 10:00:01 alpha app: three");
    activity.record(udp, peer(1), "<13>no header");
    activity.record(tcp, peer(2), "<13>Dec 17 10:00:00 alpha app: other interface");
    const auto snapshot = activity.snapshot();
    ASSERT_EQ(snapshot.peers.size(), 2u);
    EXPECT_EQ(find(snapshot.peers, udp, 1)->messages, 5u);
    struct Expected {
        const syslog::InterfaceSource* source;
        std::string host;
        std::uint64_t messages, octets;
        std::string last;
    };
    const Expected cases[] = {
        {&udp, "alpha", 2, 34 + 36, "<13>Dec 17 10:00:01 alpha app: three"},
        {&udp, "beta", 1, 45, "<12>1 2026-12-17T10:00:00Z beta app - - - two"},
        {&udp, peer(1).addressText(), 1, 13, "<13>no header"},
        {&tcp, "alpha", 1, 46, "<13>Dec 17 10:00:00 alpha app: other interface"},
    };
    ASSERT_EQ(snapshot.hosts.size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const auto row = std::find_if(snapshot.hosts.begin(), snapshot.hosts.end(), [&](const auto& candidate) {
            return candidate.interface == c.source->id && candidate.key == c.host;
        });
        ASSERT_NE(row, snapshot.hosts.end());
        EXPECT_EQ(row->messages, c.messages);
        EXPECT_EQ(row->octets, c.octets);
        EXPECT_EQ(row->lastMessage, c.last);
    }
}

} // namespace
