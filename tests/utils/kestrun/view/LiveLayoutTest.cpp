#include <clocale>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "syslog/utils/kestrun/output/TextNormalizer.hpp"
#include "syslog/utils/kestrun/view/LiveLayout.hpp"
#include "syslog/utils/kestrun/view/TextWidth.hpp"

namespace {

using kestrun::LiveModel;
using kestrun::ScreenShape;
using syslog::InterfaceKind;
using syslog::InterfaceReport;
using syslog::TimePoint;

// Seconds counted from the clock's epoch, in WallClock ticks; the interface is created at(0), so a
// snapshot at(65) shows as running 0:01:05.
TimePoint at(int seconds) {
    return TimePoint{syslog::WallClock::duration(seconds * syslog::ticksPerSecond)};
}

// The same id ties the activity row set up in the fixture to this interface's report.
constexpr auto tcpInterface = syslog::InterfaceId{1};

// Peer n is 127.0.0.n, and its total is perPeer times n; the interface total is perPeer times
// peers, not the sum of the peers. For tcpReport(10, 3) the peers hold 10, 20 and 30 and the
// interface holds 30.
InterfaceReport tcpReport(std::uint64_t perPeer, int peers) {
    InterfaceReport report;
    report.status.kind = InterfaceKind::Tcp;
    report.status.label = "TCP/127.0.0.1:5140";
    report.status.id = tcpInterface;
    report.status.created = at(0);
    report.status.messagesAccepted = perPeer * static_cast<std::uint64_t>(peers);
    report.status.messagesDenied = 4;
    for (int n = 1; n <= peers; ++n) {
        syslog::HistoryRecord record;
        record.peer = {syslog::AddressKey::fromIPv4(0x7F000000u + static_cast<unsigned>(n)), 4000};
        record.messagesAccepted = perPeer * static_cast<std::uint64_t>(n);
        report.peers.push_back(record);
        report.totals.push_back({record.peer.address, record.messagesAccepted, 0});
    }
    report.refused = {{syslog::AddressKey::fromIPv4(0x7F000063u), 4, at(1)}}; // 127.0.0.99
    return report;
}

class LiveLayoutTest : public testing::Test {
protected:
    void SetUp() override {
        // The locale is set to UTF-8 for each test, and TearDown puts back "C" so later tests do
        // not inherit it.
        ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
        // The zero snapshot at 60 s is the baseline: growth up to 65 s over 5 s gives 2, 4 and 6
        // msg/s per peer and 30 / 5 = 6.0 msg/s for the interface.
        model.update(kestrun::makeFigures({tcpReport(0, 3)}, nullptr), {}, at(60));
        kestrun::PeerActivityRow activity;
        activity.interface = tcpInterface;
        activity.key = syslog::AddressKey::fromIPv4(0x7F000002u);
        // The "<13>" prefix is not shown; the 300 m's are cut to the width left in the row.
        activity.lastMessage = "<13>" + std::string(300, 'm');
        // These show under ERR, WARN, INFO and DEBUG in row .2 as 0, 1, 7 and 0.
        activity.severities = {0, 1, 7, 0};
        model.update(kestrun::makeFigures({tcpReport(10, 3)}, nullptr), {{activity}, {}}, at(65));
    }
    void TearDown() override { std::setlocale(LC_CTYPE, "C"); }

    kestrun::TextNormalizer normalizer;
    LiveModel model{normalizer};
    std::vector<std::string> log{"I 10:00:00 one", "I 10:00:01 two"};
};

TEST_F(LiveLayoutTest, FillsTheScreenExactlyWithTheLogPaneAndKeysAtTheBottom) {
    // The third field false gives the ASCII glyphs; each shape must still be filled line for line.
    for (const ScreenShape shape : {ScreenShape{160, 50}, ScreenShape{80, 24}, ScreenShape{40, 12, false}}) {
        SCOPED_TRACE(std::to_string(shape.columns) + "x" + std::to_string(shape.lines));
        const auto lines = kestrun::layOutView(model, log, shape);
        ASSERT_EQ(lines.size(), shape.lines);
        for (const auto& line : lines)
            EXPECT_LE(kestrun::displayWidth(line, shape.utf8), shape.columns) << line;
        EXPECT_EQ(lines.back().rfind("s sort (rate)  r reverse  g host", 0), 0u) << lines.back();
        // The pane's rule, then the log's last lines, then its free lines, then the keys.
        const auto pane = lines.size() - 1 - kestrun::logPaneLines;
        EXPECT_EQ(lines[pane - 1].rfind("-log-", 0), 0u);
        EXPECT_EQ(lines[pane], "I 10:00:00 one");
        EXPECT_EQ(lines[pane + 1], "I 10:00:01 two");
    }
}

TEST_F(LiveLayoutTest, ShowsTheHeaderGraphAndOneRowPerPeer) {
    const auto lines = kestrun::layOutView(model, log, {160, 50});
    EXPECT_EQ(lines[0], "kestrun --top   running 0:01:05   sort: rate");
    EXPECT_EQ(lines[1], "TCP/127.0.0.1:5140  6.0 msg/s  0 oct/s  3 conn  refused: 4 by rules, 0 by peer limit, 0 at "
                        "client limit  cut 0");
    // One second of history, at the peak: the highest block, newest on the right.
    EXPECT_EQ(lines[2], "msg/s " + std::string(59, ' ') + "█  now 6.0/s  peak 6.0/s (last 60 s)");
    // The ▼ marks the column that sets the order, rate here.
    EXPECT_EQ(lines[3], "PEER        INTERFACE          ▼MSG/S  AVG10    TOTAL   OCT/S REFUSED CONN   ERR  WARN  INFO "
                        "DEBUG  LAST MESSAGE");
    // headerLine gives the index of the table's header line, 3 here.
    EXPECT_EQ(kestrun::headerLine(model), 3u);
    // Rate order: .3 (6/s), .2 (4/s), .1 (2/s), then the refused .99.
    EXPECT_EQ(lines[4].substr(0, 12), "127.0.0.3   ");
    // The last message takes the width left: 160 columns in all.
    EXPECT_EQ(lines[5],
              "127.0.0.2   TCP/127.0.0.1:5140    4.0    4.0       20       0       0    1     0     1     7     0  " +
                  std::string(160 - 100, 'm'));
    EXPECT_EQ(lines[6].substr(0, 12), "127.0.0.1   ");
    EXPECT_EQ(lines[7],
              "127.0.0.99  TCP/127.0.0.1:5140      0      0        0       0       4    0     0     0     0     0  ");
    EXPECT_EQ(lines[8], "");
    // All four rows (three peers and the refused address) fit, so the count reads 1-4.
    EXPECT_EQ(lines.back(),
              "s sort (rate)  r reverse  g host  p pause  ↑↓ PgUp PgDn scroll  ? help  q quit   rows 1-4 of 4");
}

// The display filters' count of hidden messages joins an interface's line only in a run that has filters.
TEST_F(LiveLayoutTest, HiddenCountOnlyWithDisplayFilters) {
    auto figures = kestrun::makeFigures({tcpReport(10, 3)}, nullptr);
    // A set hidden count adds "hidden 7" to the interface line; once reset, the line ends at "cut
    // 0" again.
    figures.interfaces[0].hidden = 7;
    model.update(figures, {}, at(66));
    EXPECT_TRUE(kestrun::layOutView(model, log, {160, 50})[1].ends_with("cut 0  hidden 7"));
    figures.interfaces[0].hidden.reset();
    model.update(figures, {}, at(67));
    EXPECT_TRUE(kestrun::layOutView(model, log, {160, 50})[1].ends_with("cut 0"));
}

TEST_F(LiveLayoutTest, AsciiTerminalAndPauseAndScroll) {
    // Scrolls two rows with a page of two; 13 lines leave exactly two table rows, so rows 3-4 (.1
    // and .99) are shown.
    model.scroll(2, 2);
    const ScreenShape shape{100, 13, false, true};
    const auto rows = kestrun::tableRows(model, log, shape);
    ASSERT_EQ(rows, 2u);
    const auto lines = kestrun::layOutView(model, log, shape);
    EXPECT_EQ(lines[0], "kestrun --top   running 0:01:05   sort: rate   PAUSED (p resumes)");
    // In ASCII the highest graph block is '#' and the arrows become "Up Down".
    EXPECT_EQ(lines[2].substr(0, 6 + 60), "msg/s " + std::string(59, ' ') + "#");
    EXPECT_EQ(lines[4].substr(0, 12), "127.0.0.1   ") << "two rows scrolled off";
    EXPECT_EQ(lines[5].substr(0, 12), "127.0.0.99  ");
    EXPECT_EQ(lines.back(),
              "s sort (rate)  r reverse  g host  p pause  Up Down PgUp PgDn scroll  ? help  q quit   rows 3-4 of 4");
}

// At 80 columns the last message keeps its column: the interface column and the severities make room.
// An empty log pane takes no lines; the sort column is marked, reversed or not.
TEST_F(LiveLayoutTest, NarrowScreenKeepsTheLastMessageAndAnEmptyLogTakesNoLines) {
    // From rate to the ten-second average, then reversed: .99, whose average is 0, comes first,
    // and the marker is ^.
    model.nextSort();
    model.reverseSort();
    const auto lines = kestrun::layOutView(model, {}, {80, 24, false});
    ASSERT_EQ(lines.size(), 24u);
    EXPECT_EQ(lines[3], "PEER          MSG/S ^AVG10    TOTAL   OCT/S REFUSED CONN  LAST MESSAGE");
    EXPECT_EQ(lines[4].substr(0, 12), "127.0.0.99  ") << "reversed: the slowest on average first";
    // Without the interface and severity columns the row ends at column 58, which leaves 22
    // columns of text.
    EXPECT_EQ(lines[6], "127.0.0.2       4.0    4.0       20       0       0    1  " + std::string(80 - 58, 'm'));
    // With an empty log, only five lines are not table rows: 24 - 5 = 19.
    EXPECT_EQ(kestrun::tableRows(model, {}, {80, 24}), 24u - 5u) << "title, interface, graph, header, keys";
    for (const auto& line : lines)
        EXPECT_EQ(line.find("-log-"), std::string::npos);
}

// Rows by host: the first column names the host, and the counts that belong to a peer are not shown.
TEST_F(LiveLayoutTest, RowsByHostHaveNoPeerCounts) {
    kestrun::HostActivityRow host;
    host.interface = tcpInterface;
    host.key = "relay-origin-01";
    host.messages = 9;
    host.lastMessage = "<12>Dec 17 10:00:00 relay-origin-01 app: from far";
    host.severities = {0, 9, 0, 0};
    model.update(kestrun::makeFigures({tcpReport(10, 3)}, nullptr), {{}, {host}}, at(66));
    // After switching, the first column names the host; CONN and REFUSED show "-", and the last
    // message keeps only its tag and free text.
    model.switchGrouping();
    const auto lines = kestrun::layOutView(model, log, {160, 50});
    EXPECT_EQ(lines[0], "kestrun --top   running 0:01:06   sort: rate   rows by host");
    EXPECT_EQ(lines[3].substr(0, 30), "HOST             INTERFACE    ");
    EXPECT_EQ(lines[4], "relay-origin-01  TCP/127.0.0.1:5140      0      0        9       0       -    -     0     9 "
                        "    0     0  app: from far");
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines.back().rfind("s sort (rate)  r reverse  g peer  p pause", 0), 0u) << lines.back();
}

TEST_F(LiveLayoutTest, HelpTakesThePlaceOfTheTable) {
    ScreenShape shape{80, 24};
    shape.help = true;
    const auto lines = kestrun::layOutView(model, log, shape);
    ASSERT_EQ(lines.size(), 24u);
    EXPECT_EQ(lines[4], "Keys");
    EXPECT_EQ(lines[6], "  r       reverse the order");
    EXPECT_EQ(lines[7], "  g       a row per host that the messages name, or per peer (g again)");
    for (std::size_t i = 4; i < lines.size(); ++i)
        EXPECT_NE(lines[i].rfind("127.0.0.", 0), 0u) << "no row of the table: " << lines[i];
    EXPECT_EQ(lines.back().rfind("s sort (rate)", 0), 0u);
}

} // namespace
