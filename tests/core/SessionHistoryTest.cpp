#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/LogCapture.hpp"
#include "syslog/core/SessionHistory.hpp"

namespace {

using syslog::AddrPort;
using syslog::TimePoint;
using syslog::WallClock;

TimePoint at(int seconds) {
    return TimePoint{WallClock::duration(seconds * syslog::ticksPerSecond)};
}

const AddrPort peerA{{0x0A000001, 0}, 1000};
const AddrPort peerB{{0x0A000001, 0}, 1001}; // same address, another port: another peer
const AddrPort peerC{{0x0A000002, 0}, 1000};

TEST(SessionHistory, RingOfTwoReplacesTheOldestRecord) {
    testing_support::LogCapture log(spdlog::level::trace);
    syslog::SessionHistory history;
    syslog::resizeHistory(history, 2, "UDP/0.0.0.0:514");
    EXPECT_EQ(log.texts(), std::vector<std::string>{
                               "[Receiver] (Interface UDP/0.0.0.0:514) Session history size has been changed to 2."});

    EXPECT_EQ(syslog::recordFor(history, peerA, at(1)), 0u);
    history.records[0].messagesAccepted = 5;
    EXPECT_EQ(syslog::recordFor(history, peerA, at(2)), 0u) << "a known peer keeps its slot";
    EXPECT_EQ(history.records[0].messagesAccepted, 5u);
    EXPECT_EQ(history.records[0].started, at(1));
    EXPECT_EQ(syslog::recordFor(history, peerB, at(3)), 1u);
    EXPECT_EQ(history.filled, 2u);

    EXPECT_EQ(syslog::recordFor(history, peerC, at(4)), 0u) << "C takes A's slot";
    EXPECT_EQ(history.index, (std::map<AddrPort, std::size_t>{{peerB, 1}, {peerC, 0}}));
    const auto& c = history.records[0];
    EXPECT_EQ(c.peer, peerC);
    EXPECT_EQ(c.started, at(4));
    EXPECT_EQ(c.state, 1);
    EXPECT_EQ(c.messagesAccepted, 0u) << "a replaced record starts from zero";

    EXPECT_EQ(syslog::recordFor(history, peerA, at(5)), 1u) << "A comes back into B's slot";
    EXPECT_EQ(history.index, (std::map<AddrPort, std::size_t>{{peerA, 1}, {peerC, 0}}));
    EXPECT_EQ(history.next, 0u);
}

TEST(SessionHistory, ResizeEmptiesTheHistoryAndLogsOnlyARealChange) {
    testing_support::LogCapture log(spdlog::level::trace);
    syslog::SessionHistory history;
    syslog::resizeHistory(history, 2, "L");
    syslog::recordFor(history, peerA, at(1));
    syslog::recordFor(history, peerB, at(2));
    log.clear();

    syslog::resizeHistory(history, 2, "L");
    EXPECT_TRUE(log.texts().empty());
    EXPECT_EQ(history.filled, 2u);

    syslog::resizeHistory(history, 3, "L");
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{"[Receiver] (Interface L) Changing session history size to 3.",
                                        "[Receiver] (Interface L) Session history size has been changed to 3."}));
    EXPECT_EQ(history.records.size(), 3u);
    EXPECT_EQ(history.next, 0u);
    EXPECT_EQ(history.filled, 0u);
    EXPECT_TRUE(history.index.empty());
    EXPECT_EQ(syslog::recordFor(history, peerB, at(3)), 0u) << "an emptied history starts again at slot 0";
}

} // namespace
