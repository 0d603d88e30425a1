#include <algorithm>
#include <string_view>

#include <gtest/gtest.h>

#include "syslog/stream/UnframedOctets.hpp"

using syslog::UnframedOctets;

namespace {

// A read: the octets land in the room behind what is kept.
std::string_view read(UnframedOctets& octets, std::string_view sent) {
    const auto room = octets.room();
    std::copy(sent.begin(), sent.end(), room.begin());
    return octets.arrived(sent.size());
}

} // namespace

// Clients on one thread read through the same window in turn: what one of them keeps must come back
// to the front of the window at its next turn, whatever the others read in between.
TEST(UnframedOctetsTest, KeptOctetsOutliveOtherClientsTurnsOnTheSameThread) {
    for (const auto where : {UnframedOctets::Window::PerThread, UnframedOctets::Window::Owned}) {
        SCOPED_TRACE(where == UnframedOctets::Window::PerThread ? "per thread" : "owned");
        UnframedOctets first(where, 16, 64);
        UnframedOctets second(where, 16, 64);

        first.open();
        auto arrived = read(first, "<13>a\n<13>b");
        EXPECT_EQ(arrived, "<13>a\n<13>b");
        first.keep(arrived.substr(6));
        first.close();
        EXPECT_EQ(first.held(), "<13>b");

        second.open();
        second.keep(read(second, "<13>zzzzzzzzzzzzzzzzzzzzzzzzzz").substr(20));
        second.close();

        first.open();
        EXPECT_GE(first.room().size(), 64u);
        EXPECT_EQ(read(first, "c\n"), "<13>bc\n");
        EXPECT_EQ(second.held(), "zzzzzzzzzz");
        first.clear();
        first.close();
        EXPECT_EQ(first.held(), "");
    }
}
