#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "syslog/utils/kestrun/output/HiddenCounts.hpp"
#include "syslog/utils/kestrun/output/TextNormalizer.hpp"
#include "syslog/utils/kestrun/view/LiveModel.hpp"

namespace {

using kestrun::LiveModel;
using kestrun::PeerRow;
using kestrun::SortKey;
using syslog::AddressKey;
using syslog::InterfaceKind;
using syslog::InterfaceReport;
using syslog::TimePoint;

TimePoint at(double seconds) {
    return TimePoint{syslog::WallClock::duration(static_cast<long long>(seconds * syslog::ticksPerSecond))};
}

AddressKey address(unsigned last) {
    return AddressKey::fromIPv4(0x7F000000u + last); // 127.0.0.last
}

syslog::HistoryRecord record(unsigned last, std::uint16_t port, std::uint64_t messages, std::uint64_t octets,
                             bool ended = false) {
    syslog::HistoryRecord record;
    record.peer = {address(last), port};
    record.messagesAccepted = messages;
    record.octetsAccepted = octets;
    if (ended) record.ended = at(1);
    return record;
}

// Each label its own interface id, the same in every snapshot.
syslog::InterfaceId idOf(const std::string& label) {
    static std::map<std::string, syslog::InterfaceId> ids;
    return ids.try_emplace(label, syslog::InterfaceId{static_cast<std::uint32_t>(ids.size() + 1)}).first->second;
}

// The running totals per address are those of the records given, as when no record has been replaced.
InterfaceReport report(InterfaceKind kind, const std::string& label, std::vector<syslog::HistoryRecord> peers,
                       std::uint64_t messages = 0, std::uint64_t octets = 0) {
    InterfaceReport report;
    report.status.kind = kind;
    report.status.label = label;
    report.status.id = idOf(label);
    report.status.messagesAccepted = messages;
    report.status.octetsAccepted = octets;
    std::map<AddressKey, syslog::AddressTotal> totals;
    for (const auto& record : peers) {
        auto& total = totals[record.peer.address];
        total.address = record.peer.address;
        total.messages += record.messagesAccepted;
        total.octets += record.octetsAccepted;
    }
    for (const auto& [address, total] : totals)
        report.totals.push_back(total);
    report.peers = std::move(peers);
    return report;
}

const PeerRow* row(const LiveModel& model, unsigned last, const std::string& label) {
    for (const auto& row : model.peers())
        if (row.address == address(last) && row.label == label) return &row;
    return nullptr;
}

class LiveModelTest : public testing::Test {
protected:
    void update(const std::vector<InterfaceReport>& reports, std::vector<kestrun::PeerActivityRow> peers, TimePoint now,
                std::vector<kestrun::HostActivityRow> hosts = {}, const kestrun::HiddenCounts* hidden = nullptr) {
        model.update(kestrun::makeFigures(reports, hidden), {std::move(peers), std::move(hosts)}, now);
    }

    kestrun::TextNormalizer normalizer;
    LiveModel model{normalizer};
};

// Connections from one address are one row per interface; the same address on another interface is
// another row. Rates are the growth between snapshots over the time between them.
TEST_F(LiveModelTest, MergesRecordsPerAddressAndInterfaceAndRatesAreDifferencesPerSecond) {
    const std::string tcp = "TCP/127.0.0.1:5140", udp = "UDP/127.0.0.1:5140";
    update({report(InterfaceKind::Udp, udp, {record(1, 4000, 10, 100)}, 10, 100),
            report(InterfaceKind::Tcp, tcp, {record(1, 5000, 5, 50, true), record(1, 5001, 5, 50)}, 10, 100)},
           {}, at(10));
    ASSERT_EQ(model.peers().size(), 2u);
    EXPECT_EQ(row(model, 1, tcp)->messages, 10u);
    EXPECT_EQ(row(model, 1, tcp)->connections, 1u) << "the ended connection is not open";
    EXPECT_EQ(row(model, 1, tcp)->messagesPerSecond, 0.0) << "no rate from a single snapshot";
    EXPECT_TRUE(model.history().empty());

    update({report(InterfaceKind::Udp, udp, {record(1, 4000, 30, 300)}, 30, 300),
            report(InterfaceKind::Tcp, tcp, {record(1, 5000, 5, 50, true), record(1, 5001, 25, 250)}, 30, 300)},
           {}, at(12));
    EXPECT_DOUBLE_EQ(row(model, 1, udp)->messagesPerSecond, 10.0);
    EXPECT_DOUBLE_EQ(row(model, 1, udp)->octetsPerSecond, 100.0);
    EXPECT_DOUBLE_EQ(row(model, 1, tcp)->messagesPerSecond, 10.0);
    ASSERT_EQ(model.interfaces().size(), 2u);
    EXPECT_DOUBLE_EQ(model.interfaces()[1].messagesPerSecond, 10.0);
    EXPECT_EQ(model.interfaces()[1].connections, 1u);
    ASSERT_EQ(model.history().size(), 1u);
    EXPECT_DOUBLE_EQ(model.history().back(), 20.0);

    // A record replaced by a newer one lowers a total: that is no negative rate.
    update({report(InterfaceKind::Udp, udp, {record(1, 4001, 2, 20)}, 32, 320)}, {}, at(13));
    EXPECT_EQ(row(model, 1, udp)->messagesPerSecond, 0.0);
    EXPECT_EQ(row(model, 1, tcp), nullptr) << "the interface has gone";
}

// The records of an address can be fewer than what it sent: the row shows its running totals, and its
// rate is their growth.
TEST_F(LiveModelTest, RowsShowTheRunningTotalsOfAnAddressNotTheRecordsLeft) {
    const std::string tcp = "TCP/127.0.0.1:5140";
    auto first = report(InterfaceKind::Tcp, tcp, {record(1, 5000, 1, 10, true), record(1, 5001, 0, 0)});
    first.totals[0].messages = 2000;
    first.totals[0].octets = 20000;
    update({first}, {}, at(10));
    auto second = report(InterfaceKind::Tcp, tcp, {record(1, 5002, 1, 10, true), record(1, 5001, 0, 0)});
    second.totals[0].messages = 2010;
    second.totals[0].octets = 20100;
    update({second}, {}, at(11));
    ASSERT_EQ(model.peers().size(), 1u);
    EXPECT_EQ(row(model, 1, tcp)->messages, 2010u);
    EXPECT_EQ(row(model, 1, tcp)->octets, 20100u);
    EXPECT_DOUBLE_EQ(row(model, 1, tcp)->messagesPerSecond, 10.0);
    EXPECT_EQ(row(model, 1, tcp)->connections, 1u);
}

TEST_F(LiveModelTest, HistoryKeepsTheLastMinute) {
    for (int second = 0; second <= 70; ++second)
        update({report(InterfaceKind::Udp, "UDP/0.0.0.0:514", {}, static_cast<std::uint64_t>(second) * 3)}, {},
               at(second));
    EXPECT_EQ(model.history().size(), LiveModel::historyLength);
    EXPECT_DOUBLE_EQ(model.history().front(), 3.0);
}

// Addresses refused by the rules have rows of their own, with their refusals added to those of the limit.
TEST_F(LiveModelTest, RefusedAddressesHaveRows) {
    auto udp = report(InterfaceKind::Udp, "UDP/127.0.0.1:514", {record(1, 4000, 3, 30)});
    udp.peers[0].messagesRefused = 2;
    udp.refused = {{address(3), 7, at(1)}, {address(1), 1, at(1)}};
    update({udp}, {}, at(1));
    ASSERT_EQ(model.peers().size(), 2u);
    EXPECT_EQ(row(model, 3, udp.status.label)->refused, 7u);
    EXPECT_EQ(row(model, 3, udp.status.label)->messages, 0u);
    EXPECT_EQ(row(model, 1, udp.status.label)->refused, 3u);
}

TEST_F(LiveModelTest, LastTextIsTheTagAndFreeFormTextOfTheMessage) {
    const std::string label = "UDP/127.0.0.1:514";
    const std::pair<std::string, std::string> cases[] = {
        {"<28>Dec 17 10:40:01 gw dhcpd[412]: DHCPACK on 10.0.0.7", "dhcpd: DHCPACK on 10.0.0.7"},
        {"<14>1 2026-12-17T10:40:01Z app01 api 77 ID4 - request served", "api: request served"},
        {"<14>1 2026-12-17T10:40:01Z app01 - - - - no tag", "no tag"},
        {"no PRI \x1B[2J at all", "no PRI ^[[2J at all"},
        {"<14>1 2026-12-17T10:40:01Z app01 api 77 ID4 - pay \xE2\x80\xAE"
         "0001$ \xE2\x81\xA6x\xE2\x81\xA9",
         "api: pay \\u202E0001$ \\u2066x\\u2069"},
    };
    for (const auto& [message, shown] : cases) {
        kestrun::PeerActivityRow activity;
        activity.interface = idOf(label);
        activity.key = address(2);
        activity.lastMessage = message;
        update({report(InterfaceKind::Udp, label, {record(2, 4000, 1, 10)})}, {activity}, at(1));
        ASSERT_EQ(model.peers().size(), 1u);
        EXPECT_EQ(model.peers()[0].lastText, shown) << message;
    }
}

TEST_F(LiveModelTest, ActivityGivesTheLastTextCleanedAndTheSeverityMix) {
    const std::string label = "TCP/127.0.0.1:514";
    kestrun::PeerActivityRow activity;
    activity.interface = idOf(label);
    activity.key = address(2);
    activity.lastMessage = std::string("<11>red \x1B[31malert\x07\tend\xC2\x85!\r\n");
    activity.severities = {1, 2, 3, 4};
    kestrun::PeerActivityRow stranger = activity; // an address without a record: no row is made up
    stranger.key = address(9);
    update({report(InterfaceKind::Tcp, label, {record(2, 4000, 1, 10)})}, {activity, stranger}, at(1));
    ASSERT_EQ(model.peers().size(), 1u);
    EXPECT_EQ(model.peers()[0].lastText, "red ^[[31malert^G^Iend\\u0085!");
    EXPECT_EQ(model.peers()[0].severities, (std::array<std::uint64_t, 4>{1, 2, 3, 4}));
}

kestrun::HostActivityRow hostRow(const std::string& label, const std::string& host, std::uint64_t messages,
                                 std::string last = "<13>text") {
    kestrun::HostActivityRow row;
    row.interface = idOf(label);
    row.key = host;
    row.messages = messages;
    row.octets = messages * 10;
    row.lastMessage = std::move(last);
    return row;
}

// Behind a relay every origin host is a row of its own once the rows go by host; both groupings are
// kept up to date, so that the first view after switching already has its rates.
TEST_F(LiveModelTest, RowsByHostSplitARelayAndSwitchingKeepsTheirRates) {
    const std::string label = "UDP/127.0.0.1:514";
    update({report(InterfaceKind::Udp, label, {record(1, 4000, 10, 100)})}, {}, at(1),
           {hostRow(label, "alpha", 5), hostRow(label, "beta", 5)});
    update({report(InterfaceKind::Udp, label, {record(1, 4000, 30, 300)})}, {}, at(2),
           {hostRow(label, "alpha", 20, "<13>Dec 17 10:00:00 alpha app: last one"), hostRow(label, "beta", 10),
            hostRow(label, "evil\x1B[2J", 1)});
    ASSERT_EQ(model.peers().size(), 1u);
    EXPECT_FALSE(model.byHost());

    model.switchGrouping();
    ASSERT_TRUE(model.byHost());
    const auto& rows = model.peers();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].addressText, "alpha");
    EXPECT_DOUBLE_EQ(rows[0].messagesPerSecond, 15.0);
    EXPECT_EQ(rows[0].messages, 20u);
    EXPECT_EQ(rows[0].octets, 200u);
    EXPECT_EQ(rows[0].lastText, "app: last one");
    EXPECT_EQ(rows[0].label, label);
    EXPECT_EQ(rows[1].addressText, "beta");
    EXPECT_DOUBLE_EQ(rows[1].messagesPerSecond, 5.0);
    EXPECT_EQ(rows[2].addressText, "evil^[[2J") << "a host name from a sender is shown as its text is";

    model.switchGrouping();
    ASSERT_EQ(model.peers().size(), 1u);
    EXPECT_EQ(model.peers()[0].addressText, "127.0.0.1");
}

// Where display filters run, the rows follow what they showed: a peer with nothing shown has no row,
// and a row counts its shown messages, not all that the receiver took from it.
TEST_F(LiveModelTest, WithDisplayFiltersRowsCountWhatTheFiltersShowed) {
    const std::string label = "UDP/127.0.0.1:514";
    const auto interfaceReport =
        report(InterfaceKind::Udp, label, {record(1, 4000, 10, 100), record(2, 4000, 8, 80)}, 18, 180);
    kestrun::HiddenCounts hidden;
    for (int i = 0; i < 12; ++i)
        hidden.count(idOf(label));
    kestrun::PeerActivityRow shown;
    shown.interface = idOf(label);
    shown.key = address(1);
    shown.messages = 6;
    shown.octets = 60;
    shown.lastMessage = "<11>shown";
    update({interfaceReport}, {shown}, at(1), {}, &hidden);
    ASSERT_EQ(model.peers().size(), 1u);
    EXPECT_EQ(model.peers()[0].addressText, "127.0.0.1");
    EXPECT_EQ(model.peers()[0].messages, 6u);
    EXPECT_EQ(model.peers()[0].octets, 60u);
    ASSERT_EQ(model.interfaces().size(), 1u);
    EXPECT_EQ(model.interfaces()[0].hidden, 12u);

    // Without filters the same records leave the receiver's counts, and every peer has its row.
    update({interfaceReport}, {shown}, at(2));
    ASSERT_EQ(model.peers().size(), 2u);
    EXPECT_EQ(row(model, 1, label)->messages, 10u);
}

// Each key orders the rows by its own figure, largest first (address: smallest first); ties go by address.
TEST_F(LiveModelTest, SortKeysInTurn) {
    const std::string label = "UDP/127.0.0.1:514";
    // .1: slow now, most in total; .2: fastest; .3: fewer but larger messages; .4: like .2 in total.
    update({report(InterfaceKind::Udp, label,
                   {record(1, 1, 100, 1000), record(2, 1, 0, 0), record(3, 1, 0, 0), record(4, 1, 10, 10)})},
           {}, at(1));
    update({report(InterfaceKind::Udp, label,
                   {record(1, 1, 101, 1010), record(2, 1, 20, 200), record(3, 1, 5, 5000), record(4, 1, 11, 20)})},
           {}, at(2));
    // A second later only .4 sends: over the two seconds, .2 (a burst) is the busiest on average.
    update({report(InterfaceKind::Udp, label,
                   {record(1, 1, 101, 1010), record(2, 1, 20, 200), record(3, 1, 5, 5000), record(4, 1, 21, 120)})},
           {}, at(3));
    struct Case {
        SortKey key;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {SortKey::Rate, {"127.0.0.4", "127.0.0.1", "127.0.0.2", "127.0.0.3"}},
        {SortKey::Average, {"127.0.0.2", "127.0.0.4", "127.0.0.3", "127.0.0.1"}},
        {SortKey::Total, {"127.0.0.1", "127.0.0.4", "127.0.0.2", "127.0.0.3"}},
        {SortKey::Octets, {"127.0.0.4", "127.0.0.3", "127.0.0.1", "127.0.0.2"}},
        {SortKey::Address, {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(kestrun::sortName(c.key));
        ASSERT_EQ(model.sort(), c.key);
        std::vector<std::string> order;
        for (const auto& row : model.peers())
            order.push_back(row.addressText);
        EXPECT_EQ(order, c.order);
        model.nextSort();
    }
    EXPECT_EQ(model.sort(), SortKey::Rate) << "the keys go round";
    model.reverseSort();
    EXPECT_TRUE(model.reversed());
    std::vector<std::string> order;
    for (const auto& row : model.peers())
        order.push_back(row.addressText);
    EXPECT_EQ(order, (std::vector<std::string>{"127.0.0.3", "127.0.0.2", "127.0.0.1", "127.0.0.4"})) << "r reverses";
}

// The average is the growth over the last ten seconds: a burst stays visible for ten seconds after it,
// then leaves the average; the rate of the last second shows it for one second only.
TEST_F(LiveModelTest, AverageIsTheGrowthOverTheLastTenSeconds) {
    const std::string label = "UDP/127.0.0.1:514";
    struct Step {
        int second;
        std::uint64_t messages;
        double rate, average;
    };
    const Step steps[] = {
        {0, 0, 0, 0},     {1, 100, 100, 100}, {2, 100, 0, 50},   {5, 100, 0, 20},
        {10, 100, 0, 10}, {11, 100, 0, 0},    {12, 103, 3, 0.3},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.second);
        update({report(InterfaceKind::Udp, label, {record(1, 1, step.messages, step.messages)})}, {}, at(step.second));
        ASSERT_EQ(model.peers().size(), 1u);
        EXPECT_DOUBLE_EQ(model.peers()[0].messagesPerSecond, step.rate);
        EXPECT_DOUBLE_EQ(model.peers()[0].averagePerSecond, step.average);
    }
}

TEST_F(LiveModelTest, ScrollStaysWithinTheTable) {
    std::vector<syslog::HistoryRecord> records;
    for (unsigned last = 1; last <= 10; ++last)
        records.push_back(record(last, 1, last, last));
    update({report(InterfaceKind::Udp, "UDP/127.0.0.1:514", records)}, {}, at(1));
    struct Case {
        long rows;
        std::size_t first;
    };
    // A page of 4 rows: the first row shown goes from 0 to 6.
    for (const auto& c : {Case{-1, 0}, Case{3, 3}, Case{4, 6}, Case{1, 6}, Case{-2, 4}, Case{-100, 0}}) {
        model.scroll(c.rows, 4);
        EXPECT_EQ(model.firstRow(), c.first) << c.rows;
    }
    model.scroll(6, 4);
    update({report(InterfaceKind::Udp, "UDP/127.0.0.1:514", {record(1, 1, 1, 1)})}, {}, at(2));
    EXPECT_EQ(model.firstRow(), 0u) << "a table that shrank is not shown past its end";
}

} // namespace
