#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace kestrun {

// True when every octet is 01 to 7F: text that needs no conversion and holds no NUL, which is what
// almost every message is. Eight octets at a time: subtracting 1 from each sets the top bit of an
// octet that was 00, and an octet of 80 or above has it already (a borrow starts only at a 00 octet,
// which answers false anyway).
inline bool isPlainAscii(std::string_view text) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t tops = 0x8080808080808080;
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, sizeof word);
        if (((word - ones) | word) & tops) return false;
    }
    for (; at < text.size(); ++at) {
        const auto octet = static_cast<unsigned char>(text[at]);
        if (octet == 0 || octet >= 0x80) return false;
    }
    return true;
}

} // namespace kestrun
