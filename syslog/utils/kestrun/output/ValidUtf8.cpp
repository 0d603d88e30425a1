#include "syslog/utils/kestrun/output/ValidUtf8.hpp"

#include <cstddef>

namespace kestrun {
namespace {

struct OctetRange {
    unsigned char low;
    unsigned char high;
};

constexpr OctetRange continuation{0x80, 0xBF};

// The octets a well-formed sequence may have after its lead octet, and how many it has: the table of
// well-formed UTF-8, which leaves out overlong forms, surrogates and values above U+10FFFF.
struct SequenceShape {
    std::size_t length; // 0: the octet cannot start a sequence
    OctetRange second;
};

SequenceShape shapeOf(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return {2, continuation};
    if (lead == 0xE0) return {3, {0xA0, 0xBF}};
    if (lead == 0xED) return {3, {0x80, 0x9F}};
    if (lead >= 0xE1 && lead <= 0xEF) return {3, continuation};
    if (lead == 0xF0) return {4, {0x90, 0xBF}};
    if (lead == 0xF4) return {4, {0x80, 0x8F}};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, continuation};
    return {0, continuation};
}

bool within(unsigned char octet, OctetRange range) {
    return octet >= range.low && octet <= range.high;
}

// The length of the well-formed sequence at `position`, or 0 when it is ill-formed. `subpart` is set
// to the number of octets to drop in that case.
std::size_t sequenceAt(std::string_view text, std::size_t position, std::size_t& subpart) {
    const auto shape = shapeOf(static_cast<unsigned char>(text[position]));
    subpart = 1;
    if (shape.length == 0) return 0;
    for (std::size_t i = 1; i < shape.length; ++i) {
        if (position + i >= text.size()) return 0;
        const auto octet = static_cast<unsigned char>(text[position + i]);
        if (!within(octet, i == 1 ? shape.second : continuation)) return 0;
        subpart = i + 1;
    }
    return shape.length;
}

} // namespace

void appendValidUtf8(std::string& out, std::string_view text) {
    std::size_t validFrom = 0; // start of the run of good octets not yet appended
    for (std::size_t position = 0; position < text.size();) {
        if (static_cast<unsigned char>(text[position]) < 0x80) {
            ++position;
            continue;
        }
        std::size_t subpart = 0;
        if (const auto length = sequenceAt(text, position, subpart); length != 0) {
            position += length;
            continue;
        }
        out.append(text.substr(validFrom, position - validFrom));
        position += subpart;
        validFrom = position;
    }
    out.append(text.substr(validFrom));
}

} // namespace kestrun
