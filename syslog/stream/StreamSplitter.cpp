#include "syslog/stream/StreamSplitter.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "tolvar/OctetScan.hpp"

namespace syslog {
namespace {

using DelimiterTable = std::array<bool, 256>;

constexpr DelimiterTable makeTable(bool crLf) {
    DelimiterTable table{};
    table['\0'] = true;
    table['\r'] = crLf;
    table['\n'] = crLf;
    return table;
}

constexpr DelimiterTable crLfNulDelimiters = makeTable(true);
constexpr DelimiterTable nulDelimiters = makeTable(false);

bool isDelimiter(const DelimiterTable& table, char octet) {
    return table[static_cast<unsigned char>(octet)];
}

bool isDigit(char octet) {
    return octet >= '0' && octet <= '9';
}

void skipDelimiters(const DelimiterTable& table, std::string_view& input) {
    std::size_t skipped = 0;
    while (skipped < input.size() && isDelimiter(table, input[skipped]))
        ++skipped;
    input.remove_prefix(skipped);
}

// The octets before the first delimiter: the whole input when there is none. The delimiters are NUL,
// and CR and LF with `crLf`; messages are long runs of text without them.
std::size_t undelimitedLength(bool crLf, std::string_view input) {
    if (crLf) return tolvar::findFirstOf(input, '\0', '\r', '\n');
    const void* nul = std::memchr(input.data(), '\0', input.size());
    return nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - input.data()) : input.size();
}

// The result of trying octet counting on input that starts with a digit.
struct CountedFrame {
    bool applies = false;     // false: frame the same octets by delimiters instead
    std::string_view message; // empty while the frame is incomplete
};

CountedFrame splitCounted(std::string_view& input, std::uint32_t maxSize, bool moreMayFollow, bool& truncated,
                          FrameRest& rest) {
    // Fewer than three octets cannot hold a length, a space and a "<"; wait even on the last pass.
    if (input.size() < 3) return {true, {}};

    // At most six digits are read: any length above 99999 is already too long. A leading "0" is never
    // a length, so it ends the field without being consumed.
    std::uint32_t value = 0;
    std::size_t at = 0;
    while (at < input.size() && isDigit(input[at])) {
        value = value * 10 + static_cast<std::uint32_t>(input[at] - '0');
        if (value == 0) break;
        ++at;
        if (value > 99999) break;
    }
    if (at == input.size()) return {true, {}};
    if (input[at] != ' ') return {false, {}};
    ++at;
    if (at == input.size()) return {true, {}};
    if (input[at] != '<') return {false, {}};

    std::uint32_t skipped = 0; // of an oversized frame, behind the octets delivered
    if (value > maxSize) {
        skipped = value - maxSize;
        value = maxSize;
        truncated = true;
    }
    const std::size_t available = input.size() - at;
    if (value > available) {
        // Keep the length field so that the frame is read again once the rest has arrived.
        if (moreMayFollow) return {true, {}};
        // The stream has ended: nothing of this frame follows any more.
        value = static_cast<std::uint32_t>(available);
        truncated = true;
        skipped = 0;
    }
    rest.octets = skipped;
    const auto message = input.substr(at, value);
    input.remove_prefix(at + value);
    return {true, message};
}

std::string_view splitDelimited(const DelimiterTable& table, bool crLf, std::string_view& input, std::uint32_t maxSize,
                                bool holdAtLargestSize, bool moreMayFollow, bool& truncated, FrameRest& rest) {
    std::size_t length = undelimitedLength(crLf, input);
    const bool delimiterFound = length < input.size();
    if (!delimiterFound && moreMayFollow) {
        // A message that has reached the largest size is complete even without its delimiter, unless it
        // waits for the octet behind it.
        if (length < maxSize || (holdAtLargestSize && length == maxSize)) return {};
    }
    if (length > maxSize) {
        length = maxSize;
        truncated = true;
        rest.toDelimiter = true;
    }

    const auto message = input.substr(0, length);
    input.remove_prefix(length);
    // After a truncation the rest of the oversized message stays: only a delimiter run is skipped here.
    skipDelimiters(table, input);
    return message;
}

} // namespace

std::string_view StreamSplitter::split(std::string_view& input, bool moreMayFollow, bool& truncated) const {
    FrameRest unused;
    return split(input, moreMayFollow, truncated, unused);
}

std::string_view StreamSplitter::split(std::string_view& input, bool moreMayFollow, bool& truncated,
                                       FrameRest& rest) const {
    const auto& table = splitOnCrLf ? crLfNulDelimiters : nulDelimiters;

    skipDelimiters(table, input);
    if (input.empty()) return {};

    if (detectOctetCounting && isDigit(input.front())) {
        auto frame = splitCounted(input, maxSize, moreMayFollow, truncated, rest);
        if (frame.applies) return frame.message;
        // Not a length field after all: the digits become part of a delimited message.
    }
    return splitDelimited(table, splitOnCrLf, input, maxSize, holdAtLargestSize, moreMayFollow, truncated, rest);
}

void StreamSplitter::skip(std::string_view& input, FrameRest& rest) const {
    if (rest.octets != 0) {
        const auto skipped = static_cast<std::uint32_t>(std::min<std::size_t>(rest.octets, input.size()));
        input.remove_prefix(skipped);
        rest.octets -= skipped;
        return;
    }
    if (!rest.toDelimiter) return;
    const std::size_t length = undelimitedLength(splitOnCrLf, input);
    if (length == input.size()) {
        input.remove_prefix(length);
        return;
    }
    input.remove_prefix(length + 1);
    rest.toDelimiter = false;
}

} // namespace syslog
