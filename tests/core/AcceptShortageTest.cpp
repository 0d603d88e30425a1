#include "syslog/core/AcceptShortage.hpp"

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace {

using syslog::AcceptShortage;
using namespace std::chrono_literals;

TEST(AcceptShortage, OnlyAWantOfDescriptorsOrMemoryIsAShortage) {
    const auto system = [](int value) { return boost::system::error_code(value, boost::system::system_category()); };
    for (const int value : {EMFILE, ENFILE, ENOBUFS, ENOMEM})
        EXPECT_TRUE(AcceptShortage::isShortage(system(value))) << value;
    for (const int value : {ECONNABORTED, EPERM, EINVAL})
        EXPECT_FALSE(AcceptShortage::isShortage(system(value))) << value;
    EXPECT_FALSE(AcceptShortage::isShortage(boost::asio::error::operation_aborted));
    EXPECT_FALSE(
        AcceptShortage::isShortage(boost::system::error_code(EMFILE, boost::asio::error::get_misc_category())));
}

// A shortage is said at its first failure and at its end, with the failures counted between; one that
// begins within a minute of the last one said is counted without a word.
TEST(AcceptShortage, SaysAShortageOnceAndItsEndWithTheCount) {
    AcceptShortage shortage;
    const auto start = AcceptShortage::Clock::time_point{} + 1h;
    struct Step {
        std::string name;
        bool failed; // otherwise an accept that succeeded
        std::chrono::milliseconds at;
        bool said;                          // a failure to be said
        std::optional<std::uint64_t> ended; // an accept that ends a shortage said: its failures
        std::chrono::milliseconds duration{0};
    };
    const Step steps[] = {
        {"an accept with no shortage", false, 0ms, false, std::nullopt},
        {"the first failure is said", true, 100ms, true, std::nullopt},
        {"its retries are not", true, 200ms, false, std::nullopt},
        {"nor the retries of the next second", true, 1300ms, false, std::nullopt},
        {"its end is said with the count", false, 1400ms, false, 3, 1300ms},
        {"a second accept says nothing", false, 1500ms, false, std::nullopt},
        {"a shortage within the minute is not said", true, 30s, false, std::nullopt},
        {"nor its end", false, 31s, false, std::nullopt},
        {"a shortage a minute after the last one said is said", true, 60100ms, true, std::nullopt},
        {"and its end", false, 60200ms, false, 1, 100ms},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.failed) {
            EXPECT_EQ(shortage.failed(start + step.at), step.said);
            continue;
        }
        const auto ended = shortage.accepted(start + step.at);
        ASSERT_EQ(ended.has_value(), step.ended.has_value());
        if (!ended) continue;
        EXPECT_EQ(ended->failures, *step.ended);
        EXPECT_EQ(ended->duration, step.duration);
    }
}

} // namespace
