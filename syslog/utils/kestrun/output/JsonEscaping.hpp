#pragma once

#include <string_view>

#include <rapidjson/encodings.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "tolvar/OctetScan.hpp"

namespace kestrun {

class JsonLine;

// How text goes into a JSON line. The line is ASCII: every code point above U+007F is written as a \u
// escape, as are the control characters, so that nothing a peer sends can drive a terminal or trip up
// a reader, whatever its character set. Strings are escaped by RapidJSON; a string that it would copy
// unchanged between its quotes (octets 20 to 7F without '"' and '\') is copied without it.

// RapidJSON's writer with these rules, for nested values (structured data): UTF-8 in, ASCII out.
using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::ASCII<>>;

// True when `text` goes between quotes unchanged.
inline bool needsNoJsonEscape(std::string_view text) {
    return tolvar::isJsonSafe(text);
}

// `text`, valid UTF-8, as a JSON string. True when it went between the quotes unchanged.
bool appendJsonString(JsonLine& line, std::string_view text);

// Octets that are meant to be UTF-8 (a header field as received) as a JSON string, ill-formed sequences
// left out.
void appendJsonStringOfOctets(JsonLine& line, std::string_view octets);

} // namespace kestrun
