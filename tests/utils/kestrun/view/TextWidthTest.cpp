/*
 * Tests kestrun's text width functions: appendCut, which appends text to a string up to a number
 * of display columns and returns the columns used, and fitted and displayWidth. The fixture
 * switches LC_CTYPE to C.UTF-8 so that wcwidth() knows wide and combining characters, and restores
 * "C" after each test.
 */
#include <clocale>
#include <string>

#include <gtest/gtest.h>

#include "syslog/utils/kestrun/view/TextWidth.hpp"

namespace {

// wcwidth() knows the width of a character beyond ASCII only in a UTF-8 locale, as kestrun's own is on a
// UTF-8 terminal.
class TextWidthTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr); }
    void TearDown() override { std::setlocale(LC_CTYPE, "C"); }
};

TEST_F(TextWidthTest, CutsByDisplayColumnsWithoutSplittingACharacter) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t columns;
        bool utf8;
        std::string cut;
        std::size_t used;
    };
    const Case cases[] = {
        {"ASCII fits", "hello", 10, true, "hello", 5},
        {"ASCII cut", "hello", 3, true, "hel", 3},
        {"two-octet letters take one column each", "h\xC3\xA9llo", 3, true, "h\xC3\xA9l", 3},
        {"a wide character takes two columns", "\xE6\x97\xA5\xE6\x9C\xAC", 3, true, "\xE6\x97\xA5", 2},
        {"a wide character that would overhang is left out", "a\xE6\x97\xA5", 2, true, "a", 1},
        {"a combining mark takes none", "e\xCC\x81x", 2, true, "e\xCC\x81x", 2},
        {"controls are shown as ?", "a\x1B[2Jb\x7F", 10, true, "a?[2Jb?", 7},
        {"C1 controls too",
         "a\xC2\x9B"
         "b",
         10, true, "a?b", 3},
        {"without UTF-8 every non-ASCII character is ?", "h\xC3\xA9\xE6\x97\xA5.", 10, false, "h??.", 4},
        {"no room", "abc", 0, true, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from ">" checks that appendCut appends rather than replacing what `out` held.
        std::string out = ">";
        EXPECT_EQ(kestrun::appendCut(out, c.text, c.columns, c.utf8), c.used);
        EXPECT_EQ(out, ">" + c.cut);
    }
}

TEST_F(TextWidthTest, FittedPadsToTheExactWidth) {
    EXPECT_EQ(kestrun::fitted("ab", 4, true), "ab  ");
    // The fourth argument pads on the left.
    EXPECT_EQ(kestrun::fitted("ab", 4, true, true), "  ab");
    // The second wide character would need columns 3 and 4, so it is left out and one space fills
    // the third column.
    EXPECT_EQ(kestrun::fitted("\xE6\x97\xA5\xE6\x9C\xAC", 3, true), "\xE6\x97\xA5 ");
    // One column for "a" and two for each wide character: 1 + 2 + 2 = 5.
    EXPECT_EQ(kestrun::displayWidth("a\xE6\x97\xA5\xE6\x9C\xAC", true), 5u);
}

} // namespace
