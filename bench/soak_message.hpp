// The soak test's messages, written by soak_load and checked by soak_check:
//
//   <13>soak p=3 c=17 s=4711 Xq0-v7...
//
// p is the phase, c the connection (from 0), s the message's number within its connection (from 0). The
// filler's length and characters come from (p, c, s) alone, so the checker rebuilds the whole text of any
// message from its header and compares every octet: a lost, doubled, cut, mixed-up or altered message shows.
// Lengths vary from message to message (size/2 to size*3/2), so that frames do not line up with writes.

#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace soak {

// SplitMix64's finaliser: every bit of the input moves about half of the output bits.
inline std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Writes the text of message `seq` of connection `conn` in phase `phase` into `out` (replacing what was there):
// the header, then filler up to a length between size/2 and size*3/2, at least 8 octets of it.
inline void messageText(std::string& out, unsigned phase, unsigned conn, std::uint64_t seq, std::size_t size) {
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
    out = "<13>soak p=";
    out += std::to_string(phase);
    out += " c=";
    out += std::to_string(conn);
    out += " s=";
    out += std::to_string(seq);
    out += ' ';
    const std::uint64_t key = mix((std::uint64_t(phase) << 56) ^ (std::uint64_t(conn) << 36) ^ seq);
    std::size_t length = size / 2 + std::size_t(key % (size + 1));
    if (length < out.size() + 8) length = out.size() + 8;
    std::uint64_t bits = 0;
    for (std::size_t i = 0; out.size() < length; ++i) {
        if (i % 10 == 0) bits = mix(key + i); // ten 6-bit characters per 64 bits
        out += alphabet[bits & 63];
        bits >>= 6;
    }
}

// Reads the header of a printed message: true when `text` starts with "<13>soak p=P c=C s=S " (decimal numbers).
inline bool parseHeader(std::string_view text, unsigned& phase, unsigned& conn, std::uint64_t& seq) {
    auto field = [&text](std::string_view name, auto& value) {
        if (text.substr(0, name.size()) != name) return false;
        text.remove_prefix(name.size());
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end == text.data() || end == text.data() + text.size()) return false;
        text.remove_prefix(std::size_t(end - text.data()));
        return true;
    };
    return field("<13>soak p=", phase) && field(" c=", conn) && field(" s=", seq) && text.front() == ' ';
}

} // namespace soak
