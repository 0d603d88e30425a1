#include "syslog/utils/kestrun/output/BidiControl.hpp"

namespace kestrun {

char32_t bidiControlAt(std::string_view text, std::size_t at) noexcept {
    if (at + 3 > text.size() || static_cast<unsigned char>(text[at]) != 0xE2) return 0;
    const auto second = static_cast<unsigned char>(text[at + 1]);
    const auto third = static_cast<unsigned char>(text[at + 2]);
    // E2 80 AA to E2 80 AE: U+202A to U+202E; E2 81 A6 to E2 81 A9: U+2066 to U+2069.
    const bool embedding = second == 0x80 && third >= 0xAA && third <= 0xAE;
    const bool isolate = second == 0x81 && third >= 0xA6 && third <= 0xA9;
    if (!embedding && !isolate) return 0;
    return static_cast<char32_t>(0x2000 | ((second & 0x3F) << 6) | (third & 0x3F));
}

} // namespace kestrun
