/*
 * Checks StreamSplitter on its own. splitAll calls split repeatedly on one string_view, which
 * split advances past what it consumes, and collects each message with its truncated flag plus
 * what the input still holds. The table covers delimiters, octet counting, the maximum size,
 * holding at the maximum and the last pass. Two more tests check that messages are views into the
 * caller's buffer and which octets separate messages.
 */
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "syslog/stream/StreamSplitter.hpp"

using namespace std::string_view_literals;
using syslog::StreamSplitter;

namespace {

struct Piece {
    std::string text;
    bool truncated = false;
    bool operator==(const Piece&) const = default;
};

// Lets gtest print Pieces in failure messages.
std::ostream& operator<<(std::ostream& out, const Piece& piece) {
    return out << '"' << piece.text << '"' << (piece.truncated ? " (truncated)" : "");
}

// Shorthand for an expected truncated piece.
Piece cut(std::string_view text) {
    return {std::string(text), true};
}

struct Outcome {
    std::vector<Piece> messages;
    std::string rest; // what the input still holds when no further message can be framed
};

// Calls split until it frames nothing more, as a session's pass over its buffer would (minus the
// stop at a truncation, which belongs to the session).
Outcome splitAll(const StreamSplitter& splitter, std::string_view input, bool moreMayFollow) {
    Outcome outcome;
    // Caps the loop at 100 calls so a splitter that keeps returning messages cannot hang the test;
    // an empty result means nothing more can be framed now.
    for (int guard = 0; guard < 100; ++guard) {
        // Reset before every call, so each piece's flag comes from its own call.
        bool truncated = false;
        const auto message = splitter.split(input, moreMayFollow, truncated);
        if (message.empty()) break;
        outcome.messages.push_back({std::string(message), truncated});
    }
    // Whatever split left unconsumed, such as a counted frame still waiting for its body.
    outcome.rest = std::string(input);
    return outcome;
}

// Field order matches the splitter's constructor arguments.
struct Settings {
    std::uint32_t maxSize = 100;
    bool detectOctetCounting = true;
    bool splitOnCrLf = true;
    bool holdAtLargestSize = false;
};

struct Case {
    std::string_view name;
    Settings settings;
    std::string_view input;
    bool moreMayFollow;
    std::vector<Piece> messages;
    std::string_view rest;
};

// small and smallNoOctetCounting allow 8 octets, so "<13>abcd" fills the maximum exactly;
// smallHeld also holds a message of exactly that size until the octet after it is seen.
const Settings standard{};
const Settings noCrLf{100, true, false};
const Settings noOctetCounting{100, false, true};
const Settings small{8, true, true};
const Settings smallNoOctetCounting{8, false, true};
const Settings smallHeld{8, true, true, true};

} // namespace

TEST(StreamSplitterTest, FramesMessagesAsTheClientSentThem) {
    // Under small, "12 <13>abcdefgh" announces 12 octets, so the first 8, "<13>abcd", come out cut
    // and "efgh" stays as rest. "05 <13>abcd" has a leading zero, so it is not read as a length
    // and waits for a delimiter like text. "1234567 <13>a" has seven digits, one more than the
    // six-digit cases accept, and is framed as text. A lone "12" or "5\n" is neither delivered nor
    // consumed, even on the last pass.
    const Case cases[] = {
        {"two LF messages", standard, "<13>a\n<13>b\n", true, {{"<13>a"}, {"<13>b"}}, ""},
        {"leading delimiters", standard, "\r\n\r\n<13>a\r\n", true, {{"<13>a"}}, ""},
        {"only delimiters are consumed", standard, "\r\n\0\n"sv, true, {}, ""},
        {"no-crlf keeps LF inside, NUL still ends", noCrLf, "<13>a\n<13>b\0"sv, true, {{"<13>a\n<13>b"}}, ""},
        {"octet counted", standard, "11 <13>abcdefg", true, {{"<13>abcdefg"}}, ""},
        {"octet counted back to back",
         standard,
         "11 <13>abcdefg12 <13>hi-there",
         true,
         {{"<13>abcdefg"}, {"<13>hi-there"}},
         ""},
        {"delimiters inside a counted frame are octets", standard, "7 <13>a\nb\n", true, {{"<13>a\nb"}}, ""},
        {"counted frame then delimited message", standard, "5 <13>a<13>b\n", true, {{"<13>a"}, {"<13>b"}}, ""},
        {"incomplete counted frame waits", standard, "11 <13>abc", true, {}, "11 <13>abc"},
        {"incomplete counted frame on the last pass", standard, "11 <13>abc", false, {cut("<13>abc")}, ""},
        {"leading zero waits for a delimiter", standard, "05 <13>abcd", true, {}, "05 <13>abcd"},
        {"leading zero on the last pass", standard, "05 <13>abcd", false, {{"05 <13>abcd"}}, ""},
        {"no < after the space", standard, "12 hello\n", true, {{"12 hello"}}, ""},
        {"no space after the length", standard, "12<13>x\n", true, {{"12<13>x"}}, ""},
        {"seven digits are no length", standard, "1234567 <13>a\n", true, {{"1234567 <13>a"}}, ""},
        {"no-oc frames the length as text", noOctetCounting, "11 <13>abcdefg\n", true, {{"11 <13>abcdefg"}}, ""},
        {"exactly maxSize without delimiter", small, "<13>abcd", true, {{"<13>abcd"}}, ""},
        {"exactly maxSize, held for the octet behind it", smallHeld, "<13>abcd", true, {}, "<13>abcd"},
        {"exactly maxSize, held, then a delimiter",
         smallHeld,
         "<13>abcd\n<13>x\n",
         true,
         {{"<13>abcd"}, {"<13>x"}},
         ""},
        {"exactly maxSize, held, then more of it", smallHeld, "<13>abcde", true, {cut("<13>abcd")}, "e"},
        {"exactly maxSize, held, at the end of the stream", smallHeld, "<13>abcd", false, {{"<13>abcd"}}, ""},
        {"maxSize + 1 is cut, the rest waits", smallNoOctetCounting, "<13>abcde", true, {cut("<13>abcd")}, "e"},
        {"maxSize + 1 on the last pass", smallNoOctetCounting, "<13>abcde", false, {cut("<13>abcd"), {"e"}}, ""},
        {"delimiter behind an oversized message",
         smallNoOctetCounting,
         "<13>abcdefg\n<13>x\n",
         true,
         {cut("<13>abcd"), {"efg"}, {"<13>x"}},
         ""},
        {"oversized octet count", small, "12 <13>abcdefgh", true, {cut("<13>abcd")}, "efgh"},
        {"six-digit length", small, "123456 <13>abcdefgh\n", true, {cut("<13>abcd"), {"efgh"}}, ""},
        {"six-digit length, short body, waits", small, "123456 <13>abc", true, {}, "123456 <13>abc"},
        {"undelimited message at the end of the stream", standard, "<13>partial", false, {{"<13>partial"}}, ""},
        {"undelimited message waits while more may follow", standard, "<13>partial", true, {}, "<13>partial"},
        {"length alone at the end of the stream", standard, "12", false, {}, "12"},
        {"length and space at the end of the stream", standard, "12 ", false, {}, "12 "},
        {"lone digit and LF wait", standard, "5\n", true, {}, "5\n"},
        {"lone digit and LF at the end of the stream", standard, "5\n", false, {}, "5\n"},
        {"digit starts a delimited message", standard, "5\nabc\n", true, {{"5"}, {"abc"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StreamSplitter splitter{c.settings.maxSize, c.settings.detectOctetCounting, c.settings.splitOnCrLf,
                                      c.settings.holdAtLargestSize};
        const auto outcome = splitAll(splitter, c.input, c.moreMayFollow);
        EXPECT_EQ(outcome.messages, c.messages);
        EXPECT_EQ(outcome.rest, c.rest);
    }
}

// "<13>a\n" is 6 octets and "11 " is 3, so the counted body starts at offset 9; both views point
// into buffer and stay valid only while it does.
TEST(StreamSplitterTest, MessageViewsPointIntoTheInput) {
    const std::string buffer = "<13>a\n11 <13>abcdefg";
    std::string_view input = buffer;
    // The three-argument form leaves holdAtLargestSize at its default.
    const StreamSplitter splitter{100, true, true};
    bool truncated = false;
    const auto first = splitter.split(input, true, truncated);
    const auto second = splitter.split(input, true, truncated);
    EXPECT_EQ(first.data(), buffer.data());
    EXPECT_EQ(second.data(), buffer.data() + 9);
    EXPECT_EQ(second, "<13>abcdefg");
    EXPECT_FALSE(truncated);
}

// Every octet value between two messages: only the delimiter set splits them.
TEST(StreamSplitterTest, OnlyTheDelimiterSetSeparatesMessages) {
    // For each of the 256 octet values, "<13>a" + octet + "<13>b" is split on the last pass. NUL
    // always separates, CR and LF only when splitOnCrLf is on, and any other octet, digits
    // included, leaves one 11-octet message.
    for (const bool splitOnCrLf : {true, false}) {
        const StreamSplitter splitter{100, true, splitOnCrLf};
        for (int value = 0; value < 256; ++value) {
            const char octet = static_cast<char>(value);
            SCOPED_TRACE(::testing::Message() << "splitOnCrLf " << splitOnCrLf << ", octet " << value);
            const bool delimiter = value == 0 || (splitOnCrLf && (value == '\r' || value == '\n'));
            const std::string input = std::string("<13>a") + octet + "<13>b";
            // moreMayFollow is false, so the trailing "<13>b" is delivered though no delimiter
            // ends it.
            const auto outcome = splitAll(splitter, input, false);
            if (delimiter) {
                EXPECT_EQ(outcome.messages, (std::vector<Piece>{{"<13>a"}, {"<13>b"}}));
            } else {
                EXPECT_EQ(outcome.messages, (std::vector<Piece>{{input}}));
            }
        }
    }
}
