#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "syslog/core/MessageMix.hpp"
#include "syslog/format/SyslogHeader.hpp"

namespace {

using syslog::MessageMix;

TEST(MessageMix, SeverityIsThePriModuloEightOrNoneWithoutAValidPri) {
    struct Case {
        std::string_view message;
        std::size_t severity;
    };
    const Case cases[] = {
        {"<0>kernel panic", 0},
        {"<3>x", 3},
        {"<13>Oct 11 host app: text", 5},
        {"<191>x", 7},
        {"<165>1 - - - - - -", 5},
        {"<7>", 7},
        {"<192>x", MessageMix::noSeverity},
        {"<01>x", MessageMix::noSeverity},
        {"<>x", MessageMix::noSeverity},
        {"<1000>x", MessageMix::noSeverity},
        {"<13", MessageMix::noSeverity},
        {"13>x", MessageMix::noSeverity},
        {"", MessageMix::noSeverity},
        {"<-1>x", MessageMix::noSeverity},
        {"<1a>x", MessageMix::noSeverity},
        {"<\xb1>x", MessageMix::noSeverity},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(MessageMix::severityOf(c.message), c.severity);
    }
}

// The receiver reads the PRI with a copy of the header decoder's rule: both must agree on every prefix
// that decides a PRI, which is at most five octets long.
TEST(MessageMix, SeverityAgreesWithTheHeaderDecoderOnEveryShortPrefix) {
    const std::string_view alphabet = "<>0129a\xff";
    std::string message;
    std::size_t compared = 0;
    const auto compare = [&](const auto& self, std::size_t length) -> void {
        const auto pri = syslog::decodePri(message);
        const auto expected = pri ? *pri % 8 : MessageMix::noSeverity;
        ASSERT_EQ(MessageMix::severityOf(message), expected) << '"' << message << '"';
        ++compared;
        if (length == 5) return;
        for (const char c : alphabet) {
            message.push_back(c);
            self(self, length + 1);
            message.pop_back();
        }
    };
    compare(compare, 0);
    EXPECT_GT(compared, 30000u);
    for (unsigned pri = 0; pri <= 999; ++pri) {
        message = "<" + std::to_string(pri) + ">";
        const auto decoded = syslog::decodePri(message);
        EXPECT_EQ(MessageMix::severityOf(message), decoded ? *decoded % 8 : MessageMix::noSeverity) << message;
    }
}

TEST(MessageMix, SizeFallsInTheSmallestBucketAtOrAboveIt) {
    struct Case {
        std::size_t octets;
        std::uint64_t bound; // 0: above the last bound
    };
    const Case cases[] = {
        {0, 64},      {1, 64},      {64, 64},       {65, 128},      {128, 128}, {129, 256},
        {1024, 1024}, {1025, 2048}, {65535, 65536}, {65536, 65536}, {65537, 0}, {1u << 20, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.octets);
        const auto bucket = MessageMix::sizeBucket(c.octets);
        if (c.bound == 0)
            EXPECT_EQ(bucket, MessageMix::sizeBounds);
        else
            EXPECT_EQ(MessageMix::sizeBound(bucket), c.bound);
    }
    EXPECT_EQ(MessageMix::sizeBound(MessageMix::sizeBounds - 1), 65536u);
}

TEST(MessageMix, CountsEachMessageOnceBySeverityAndBySize) {
    MessageMix mix;
    mix.count("<11>short");
    mix.count("<11>" + std::string(200, 'x'));
    mix.count(std::string(70, 'x'));
    EXPECT_EQ(mix.severities[3], 2u);
    EXPECT_EQ(mix.severities[MessageMix::noSeverity], 1u);
    EXPECT_EQ(mix.sizes[0], 1u); // 9 octets
    EXPECT_EQ(mix.sizes[1], 1u); // 70
    EXPECT_EQ(mix.sizes[2], 1u); // 204
    EXPECT_EQ(mix.octets, 9u + 204u + 70u);
    EXPECT_EQ(mix.messages(), 3u);
}

} // namespace
