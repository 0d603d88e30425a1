/*
 * Converts a Fingerprint to and from its colon-separated hexadecimal text. text() writes upper
 * case, and parse() accepts either case but only the exact layout.
 */
#include "syslog/tls/Fingerprint.hpp"

namespace syslog {

namespace {

// Classified by hand rather than by locale: the file format is ASCII whatever the program's locale.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::string Fingerprint::text() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(textLength);
    for (std::size_t i = 0; i < size; ++i) {
        if (i > 0) result += ':';
        // The high nibble comes first, so byte 0xAB gives 'A' then 'B'.
        result += digits[bytes[i] >> 4];
        result += digits[bytes[i] & 0x0F];
    }
    return result;
}

std::optional<Fingerprint> Fingerprint::parse(std::string_view text) {
    if (text.size() != textLength) return std::nullopt;
    Fingerprint fingerprint;
    for (std::size_t i = 0; i < size; ++i) {
        const auto pair = text.substr(3 * i, 2);
        const int high = hexValue(pair[0]);
        const int low = hexValue(pair[1]);
        if (high < 0 || low < 0) return std::nullopt;
        // Byte i takes characters 3i and 3i+1, and a colon must follow every byte but the last, so
        // 59 characters hold all 20 bytes.
        if (i + 1 < size && text[3 * i + 2] != ':') return std::nullopt;
        fingerprint.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return fingerprint;
}

} // namespace syslog
