#include "tolvar/OctetScan.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

// Texts of every length up to three blocks and a half, with one chosen octet at every position in turn
// (before, inside and across the overlap of the last block), and a second one behind it: each answer
// is put against a loop over the octets one at a time.

std::size_t firstOfReference(std::string_view text, char a, char b, char c) {
    for (std::size_t at = 0; at < text.size(); ++at)
        if (text[at] == a || text[at] == b || text[at] == c) return at;
    return text.size();
}

bool plainAsciiReference(std::string_view text) {
    for (const char c : text)
        if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

bool jsonSafeReference(std::string_view text) {
    for (const char c : text) {
        const auto octet = static_cast<unsigned char>(c);
        if (octet < 0x20 || octet >= 0x80 || c == '"' || c == '\\') return false;
    }
    return true;
}

// Every length from 0 to 56, every position, and the octets on either side of each boundary that the
// answers draw: NUL, 01, TAB, LF, CR, 1F, space, '"', '\', 7E, 7F, 80, FF.
constexpr unsigned char probes[] = {0x00, 0x01, 0x09, 0x0A, 0x0D, 0x1F, 0x20, '"', '\\', 0x7E, 0x7F, 0x80, 0xFF};

// Each text is handed over in a buffer of exactly its size, so that a read past its end is one that a
// sanitizer sees.
template <typename Check> void forEveryPlacement(Check check) {
    const auto checkAlone = [&](const std::string& text) {
        const auto alone = std::make_unique<char[]>(text.size());
        std::copy(text.begin(), text.end(), alone.get());
        check(std::string_view(alone.get(), text.size()));
    };
    for (std::size_t length = 0; length <= 56; ++length) {
        const std::string filler(length, 'a');
        checkAlone(filler);
        for (std::size_t at = 0; at < length; ++at)
            for (const unsigned char probe : probes) {
                std::string text = filler;
                text[at] = static_cast<char>(probe);
                checkAlone(text);
                if (at + 3 < length) {
                    text[at + 3] = '\n'; // a later hit must not win over the first
                    checkAlone(text);
                }
            }
    }
}

TEST(OctetScanTest, FindFirstOfAgreesWithAnOctetByOctetSearch) {
    forEveryPlacement([](std::string_view text) {
        ASSERT_EQ(tolvar::findFirstOf(text, '\0', '\r', '\n'), firstOfReference(text, '\0', '\r', '\n'))
            << "length " << text.size();
    });
}

TEST(OctetScanTest, PlainAsciiAndJsonSafeAgreeWithAnOctetByOctetCheck) {
    forEveryPlacement([](std::string_view text) {
        ASSERT_EQ(tolvar::isPlainAscii(text), plainAsciiReference(text)) << "length " << text.size();
        ASSERT_EQ(tolvar::isJsonSafe(text), jsonSafeReference(text)) << "length " << text.size();
    });
}

TEST(OctetScanTest, ReadsNoOctetOutsideItsView) {
    // The octets around the view are the ones looked for: an answer that read them would find them.
    const std::string around = std::string(8, '\n') + std::string(40, 'z') + std::string(8, '\0');
    for (std::size_t length = 0; length <= 40; ++length) {
        const std::string_view view(around.data() + 48 - length, length);
        EXPECT_EQ(tolvar::findFirstOf(view, '\0', '\r', '\n'), length);
        EXPECT_TRUE(tolvar::isPlainAscii(view));
        EXPECT_TRUE(tolvar::isJsonSafe(view));
    }
}

} // namespace
