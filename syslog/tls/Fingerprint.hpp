#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace syslog {

// The SHA-1 digest of a certificate's DER encoding. Its text form writes each byte as two hexadecimal
// digits with ":" between bytes, as in the fingerprints file and in log lines.
struct Fingerprint {
    static constexpr std::size_t size = 20;
    static constexpr std::size_t textLength = 3 * size - 1; // 59

    std::array<std::uint8_t, size> bytes{};

    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;

    // Upper-case hexadecimal, 59 characters.
    std::string text() const;

    // Accepts exactly the 59-character text form, hexadecimal digits in either case; nothing else.
    static std::optional<Fingerprint> parse(std::string_view text);
};

} // namespace syslog
