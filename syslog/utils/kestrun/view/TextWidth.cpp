/*
 * Cuts and measures text by the terminal columns it takes. appendCut() walks the text one UTF-8
 * sequence at a time and gives printable ASCII one column. It decodes every other sequence to a
 * code point and asks wcwidth() for its width. displayWidth() and fitted() both go through
 * appendCut(), so all three count alike.
 */
#include "syslog/utils/kestrun/view/TextWidth.hpp"

#include <algorithm>
#include <cwchar>

namespace kestrun {
namespace {

// The length of the UTF-8 sequence that `lead` starts; 1 for an octet that starts none, which well-formed
// text does not hold.
std::size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

// Keeps the lead's payload bits by masking with 0x7F shifted right by the length, then adds six
// bits per continuation octet; for C3 A9 that is 0x03, then (0x03 << 6) | 0x29 = 0xE9.
char32_t codePoint(std::string_view sequence) {
    const auto lead = static_cast<unsigned char>(sequence[0]);
    if (sequence.size() == 1) return lead;
    char32_t value = lead & (0x7F >> sequence.size());
    for (std::size_t i = 1; i < sequence.size(); ++i)
        value = (value << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3F);
    return value;
}

} // namespace

std::size_t appendCut(std::string& out, std::string_view text, std::size_t columns, bool utf8) {
    std::size_t used = 0;
    for (std::size_t i = 0; i < text.size();) {
        // Clamped so that a sequence cut short by the end of the text never reads past it.
        const auto length = std::min(sequenceLength(static_cast<unsigned char>(text[i])), text.size() - i);
        const auto sequence = text.substr(i, length);
        i += length;
        if (length == 1 && static_cast<unsigned char>(sequence[0]) >= 0x20 && sequence[0] != 0x7F) {
            if (used + 1 > columns) break;
            out += sequence[0];
            ++used;
            continue;
        }
        const int width = utf8 ? ::wcwidth(static_cast<wchar_t>(codePoint(sequence))) : -1;
        if (width < 0) {
            if (used + 1 > columns) break;
            out += '?';
            ++used;
            continue;
        }
        // Stops at the first character that does not fit rather than skipping it, so the result is
        // always a start of the text.
        if (used + static_cast<std::size_t>(width) > columns) break;
        out += sequence;
        used += static_cast<std::size_t>(width);
    }
    return used;
}

std::size_t displayWidth(std::string_view text, bool utf8) {
    std::string ignored;
    // No character takes more than two columns per octet, so this limit is never reached and the
    // whole text is counted.
    return appendCut(ignored, text, text.size() * 2, utf8);
}

std::string fitted(std::string_view text, std::size_t columns, bool utf8, bool right) {
    std::string cut;
    const auto used = appendCut(cut, text, columns, utf8);
    // appendCut() checks each character against `columns` before appending it, so `used` never
    // exceeds it and this length cannot wrap.
    const std::string padding(columns - used, ' ');
    return right ? padding + cut : cut + padding;
}

} // namespace kestrun
