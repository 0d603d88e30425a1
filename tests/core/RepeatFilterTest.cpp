#include "syslog/core/RepeatFilter.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

namespace {

using syslog::RepeatFilter;
using namespace std::chrono_literals;

syslog::AddressKey key(const std::string& address) {
    return syslog::makeAddressKey(boost::asio::ip::make_address(address));
}

TEST(RepeatFilter, SameLineForAPeerOnceEveryTenSecondsWithTheCountOnItsNextLine) {
    RepeatFilter filter;
    const auto start = RepeatFilter::Clock::time_point{} + 1h;
    const auto a = key("192.0.2.1");
    const auto b = key("2001:db8::1");
    struct Step {
        std::string name;
        syslog::AddressKey peer;
        std::string line;
        std::chrono::milliseconds at;
        std::optional<std::uint64_t> result; // nothing: counted as a repeat
    };
    const Step steps[] = {
        {"first line", a, "expired", 0ms, 0},
        {"repeat", a, "expired", 1s, std::nullopt},
        {"another peer, same line", b, "expired", 2s, 0},
        {"repeat just before ten seconds", a, "expired", 9999ms, std::nullopt},
        {"another line for the peer carries its repeats", a, "unknown CA", 10s, 2},
        {"the first line again after ten seconds", a, "expired", 10s, 0},
        {"its repeat again", a, "expired", 15s, std::nullopt},
        {"the other peer's repeats are its own", b, "expired", 11s, std::nullopt},
        {"and come with its next line", b, "unknown CA", 12s, 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(filter.admit(step.peer, step.line, start + step.at), step.result);
    }
}

TEST(RepeatFilter, ForgetsOldLinesRatherThanGrowWithoutBound) {
    RepeatFilter filter;
    const auto start = RepeatFilter::Clock::time_point{} + 1h;
    const auto peer = key("192.0.2.1");
    for (std::size_t i = 0; i < RepeatFilter::maxRemembered + 10; ++i)
        ASSERT_EQ(filter.admit(peer, "line " + std::to_string(i), start), 0u);
    // The table was full of lines still in their ten seconds, and has been emptied: an early line is
    // no longer known as a repeat, while the latest one still is.
    EXPECT_EQ(filter.admit(peer, "line 0", start + 1s), 0u);
    EXPECT_EQ(filter.admit(peer, "line " + std::to_string(RepeatFilter::maxRemembered + 9), start + 1s), std::nullopt);
}

} // namespace
