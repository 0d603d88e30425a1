/*
 * Puts text into a JSON line as a quoted string: copied straight between quotes when nothing needs
 * escaping, otherwise written by RapidJSON's ASCII writer, with octets first reduced to valid
 * UTF-8.
 */
#include "syslog/utils/kestrun/output/JsonEscaping.hpp"

#include <string>

#include "syslog/utils/kestrun/output/JsonLine.hpp"
#include "syslog/utils/kestrun/output/ValidUtf8.hpp"

namespace kestrun {
namespace {

// Valid UTF-8 text that needs escaping.
void appendEscaped(JsonLine& line, std::string_view text) {
    // One buffer per thread, reused without a new allocation per string; cleared so no earlier
    // string stays in front.
    thread_local rapidjson::StringBuffer buffer;
    buffer.Clear();
    JsonWriter writer(buffer);
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    line.append({buffer.GetString(), buffer.GetSize()});
}

} // namespace

bool appendJsonString(JsonLine& line, std::string_view text) {
    if (needsNoJsonEscape(text)) {
        line.appendQuoted(text);
        return true;
    }
    // False tells callers the text changed, so fields inside it need their own escaping.
    appendEscaped(line, text);
    return false;
}

void appendJsonStringOfOctets(JsonLine& line, std::string_view octets) {
    if (needsNoJsonEscape(octets)) {
        line.appendQuoted(octets);
        return;
    }
    // The writer is given valid UTF-8 only: ill-formed sequences are dropped here first.
    thread_local std::string valid;
    valid.clear();
    appendValidUtf8(valid, octets);
    appendEscaped(line, valid);
}

} // namespace kestrun
