/*
 * Checks that a fingerprint's text is twenty upper-case hex pairs joined by colons, that parse
 * reads that text back (lower-case digits too), and that parse rejects every other form.
 */
#include "syslog/tls/Fingerprint.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using syslog::Fingerprint;

// Byte i is first + step * i, cut to eight bits; with 0x05 and 0x0B, byte 1 is 0x10 and byte 19 is
// 0x05 + 0xD1 = 0xD6.
Fingerprint counting(std::uint8_t first, std::uint8_t step) {
    Fingerprint fingerprint;
    for (std::size_t i = 0; i < Fingerprint::size; ++i)
        fingerprint.bytes[i] = static_cast<std::uint8_t>(first + step * i);
    return fingerprint;
}

TEST(FingerprintTest, TextIsUpperCaseHexWithColonsAndParsesBack) {
    const auto fingerprint = counting(0x05, 0x0B); // 05 10 1B 26 ... covers digits and letters
    const std::string text = "05:10:1B:26:31:3C:47:52:5D:68:73:7E:89:94:9F:AA:B5:C0:CB:D6";
    EXPECT_EQ(fingerprint.text(), text);
    EXPECT_EQ(Fingerprint::parse(text), fingerprint);
    // Lower-case digits parse to the same bytes, though text always prints upper case.
    EXPECT_EQ(Fingerprint::parse("05:10:1b:26:31:3c:47:52:5d:68:73:7e:89:94:9f:aa:b5:c0:cb:d6"), fingerprint);
    EXPECT_EQ(Fingerprint{}.text(), "00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00");
    EXPECT_EQ(counting(0xFF, 0).text(), "FF:FF:FF:FF:FF:FF:FF:FF:FF:FF:FF:FF:FF:FF:FF:FF:FF:FF:FF:FF");
}

TEST(FingerprintTest, OnlyTheExactTextFormParses) {
    struct Case {
        std::string_view name;
        std::string_view text;
    };
    // Each case breaks the valid form in a single way: its length, a separator, a digit, or by
    // being empty.
    const Case cases[] = {
        {"one pair short", "05:10:1B:26:31:3C:47:52:5D:68:73:7E:89:94:9F:AA:B5:C0:CB"},
        {"trailing colon", "05:10:1B:26:31:3C:47:52:5D:68:73:7E:89:94:9F:AA:B5:C0:CB:D6:"},
        {"dashes between pairs", "05-10-1B-26-31-3C-47-52-5D-68-73-7E-89-94-9F-AA-B5-C0-CB-D6"},
        {"one dash", "05:10:1B:26:31:3C:47:52:5D:68:73:7E:89:94:9F:AA:B5:C0:CB-D6"},
        {"not a hex digit", "05:10:1B:26:31:3C:47:52:5D:68:73:7E:89:94:9F:AG:B5:C0:CB:D6"},
        {"space in place of a digit", "05:10:1B:26:31:3C:47:52:5D:68:73:7E:89:94:9F:AA:B5:C0:CB: 6"},
        {"no separators", "05101B26313C47525D68737E89949FAAB5C0CBD6"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE labels any failure with the case's name.
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Fingerprint::parse(c.text).has_value());
    }
}

} // namespace
