#include "syslog/stream/StreamSplitter.hpp"

#include <array>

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

// The result of trying octet counting on input that starts with a digit.
struct CountedFrame {
    bool applies = false;     // false: frame the same octets by delimiters instead
    std::string_view message; // empty while the frame is incomplete
};

CountedFrame splitCounted(std::string_view& input, std::uint32_t maxSize, bool moreMayFollow, bool& truncated) {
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

    if (value > maxSize) {
        value = maxSize;
        truncated = true;
    }
    const std::size_t available = input.size() - at;
    if (value > available) {
        // Keep the length field so that the frame is read again once the rest has arrived.
        if (moreMayFollow) return {true, {}};
        value = static_cast<std::uint32_t>(available);
        truncated = true;
    }
    const auto message = input.substr(at, value);
    input.remove_prefix(at + value);
    return {true, message};
}

std::string_view splitDelimited(const DelimiterTable& table, std::string_view& input, std::uint32_t maxSize,
                                bool moreMayFollow, bool& truncated) {
    std::size_t length = 0;
    while (length < input.size() && !isDelimiter(table, input[length]))
        ++length;
    const bool delimiterFound = length < input.size();
    if (length > maxSize) {
        length = maxSize;
        truncated = true;
    }
    // A message that has reached the largest size is complete even without its delimiter.
    if (!delimiterFound && length < maxSize && moreMayFollow) return {};

    const auto message = input.substr(0, length);
    input.remove_prefix(length);
    // After a truncation the rest of the oversized message stays: only a delimiter run is skipped here.
    skipDelimiters(table, input);
    return message;
}

} // namespace

std::string_view StreamSplitter::split(std::string_view& input, bool moreMayFollow, bool& truncated) const {
    const auto& table = splitOnCrLf ? crLfNulDelimiters : nulDelimiters;

    skipDelimiters(table, input);
    if (input.empty()) return {};

    if (detectOctetCounting && isDigit(input.front())) {
        auto frame = splitCounted(input, maxSize, moreMayFollow, truncated);
        if (frame.applies) return frame.message;
        // Not a length field after all: the digits become part of a delimited message.
    }
    return splitDelimited(table, input, maxSize, moreMayFollow, truncated);
}

} // namespace syslog
