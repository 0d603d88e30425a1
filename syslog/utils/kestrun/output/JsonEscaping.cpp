#include "syslog/utils/kestrun/output/JsonEscaping.hpp"

#include <algorithm>
#include <cstddef>
#include <string>

#include "syslog/utils/kestrun/output/JsonLine.hpp"
#include "syslog/utils/kestrun/output/ValidUtf8.hpp"

namespace kestrun {
namespace {

// Valid UTF-8 text that needs escaping.
void appendEscaped(JsonLine& line, std::string_view text) {
    thread_local rapidjson::StringBuffer buffer;
    buffer.Clear();
    JsonWriter writer(buffer);
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    line.append({buffer.GetString(), buffer.GetSize()});
}

} // namespace

// Each block of octets is checked without a branch, which the compiler turns into vector instructions.
bool needsNoJsonEscape(std::string_view text) {
    constexpr std::size_t blockSize = 64;
    const auto* at = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t left = text.size(); left != 0;) {
        const std::size_t block = std::min(left, blockSize);
        unsigned char escaped = 0;
        for (std::size_t i = 0; i < block; ++i) {
            const unsigned char octet = at[i];
            escaped |= static_cast<unsigned char>((octet < 0x20) | (octet >= 0x80) | (octet == '"') | (octet == '\\'));
        }
        if (escaped != 0) return false;
        at += block;
        left -= block;
    }
    return true;
}

bool appendJsonString(JsonLine& line, std::string_view text) {
    if (needsNoJsonEscape(text)) {
        line.appendQuoted(text);
        return true;
    }
    appendEscaped(line, text);
    return false;
}

void appendJsonStringOfOctets(JsonLine& line, std::string_view octets) {
    if (needsNoJsonEscape(octets)) {
        line.appendQuoted(octets);
        return;
    }
    thread_local std::string valid;
    valid.clear();
    appendValidUtf8(valid, octets);
    appendEscaped(line, valid);
}

} // namespace kestrun
