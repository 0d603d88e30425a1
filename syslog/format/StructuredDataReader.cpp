/*
 * Walks RFC 5424 structured data in place, handing out SD-IDs and parameters as views into the
 * given text. Small readers each take the position of the next octet and move it past what they
 * accept. nextElement and nextParam share the reader's position and its inElement flag. Any
 * failure goes through stop, which sets the malformed mark and parks the position at the end.
 * wellFormedLength runs the same readers over a whole run of elements without a reader object.
 */
#include "syslog/format/StructuredDataReader.hpp"

namespace syslog {

namespace {

bool take(std::string_view text, std::size_t& at, char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
}

// SD-NAME: 1 to 32 PRINTUSASCII octets other than '=', ']' and '"' (the space is not PRINTUSASCII).
bool readSdName(std::string_view text, std::size_t& at, std::string_view& name) {
    const auto start = at;
    // The loop reads up to 33 octets, so an overlong name is seen and refused below rather than
    // cut to 32.
    while (at < text.size() && at - start <= 32) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 33 || c > 126 || c == '=' || c == ']' || c == '"') break;
        ++at;
    }
    const auto length = at - start;
    if (length == 0 || length > 32) return false;
    name = text.substr(start, length);
    return true;
}

bool isEscaped(char c) {
    return c == '"' || c == '\\' || c == ']';
}

// PARAM-VALUE and its closing quote. A backslash before '"', '\' or ']' escapes it; any other backslash
// is an octet of its own. A ']' that is not escaped cannot be in a value: the element is not
// well-formed.
bool readParamValue(std::string_view text, std::size_t& at, std::string_view& rawValue) {
    const auto start = at;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '"') {
            rawValue = text.substr(start, at - start);
            ++at;
            return true;
        }
        if (c == ']') return false;
        // An escape is stepped over as two octets, so \" or \] does not end the value. A lone
        // backslash, or one at the very end, counts as one octet. Example: a\"b" gives the raw
        // value a\"b.
        at += c == '\\' && at + 1 < text.size() && isEscaped(text[at + 1]) ? 2 : 1;
    }
    return false;
}

// SP PARAM-NAME "=" %d34 PARAM-VALUE %d34
bool readParam(std::string_view text, std::size_t& at, SdParam& param) {
    // A failure partway leaves `at` wherever that step stopped. Callers then either stop the
    // reader or give up on the whole run.
    return take(text, at, ' ') && readSdName(text, at, param.name) && take(text, at, '=') && take(text, at, '"') &&
           readParamValue(text, at, param.rawValue);
}

} // namespace

StructuredDataReader::StructuredDataReader(std::string_view structuredData) noexcept
    : text(structuredData) {}

bool StructuredDataReader::nextElement(std::string_view& id) noexcept {
    SdParam skipped;
    // Drains the parameters left in the current element, so the position sits just past its "]". A
    // broken element ends the reading instead.
    while (inElement)
        if (!nextParam(skipped) && broken) return false;
    // The end after complete elements is a plain end, not a malformed text.
    if (at == text.size()) return false;
    // Anything but "[" and an SD-ID here is malformed, such as a space after the last "]".
    if (!take(text, at, '[') || !readSdName(text, at, id)) return stop();
    inElement = true;
    return true;
}

bool StructuredDataReader::nextParam(SdParam& param) noexcept {
    if (!inElement) return false;
    // The "]" ends the element with false but without the malformed mark, so callers tell the end
    // from an error through malformed().
    if (take(text, at, ']')) {
        inElement = false;
        return false;
    }
    if (!readParam(text, at, param)) return stop();
    return true;
}

bool StructuredDataReader::stop() noexcept {
    broken = true;
    inElement = false;
    // With `at` at the end, every later nextElement returns false, and nextParam does too, since
    // inElement is cleared.
    at = text.size();
    return false;
}

std::size_t StructuredDataReader::wellFormedLength(std::string_view text) noexcept {
    std::size_t at = 0;
    std::string_view id;
    SdParam param;
    // The run stops at the first octet that is not "[". For example, "[a][b] msg" gives 6.
    while (at < text.size() && text[at] == '[') {
        ++at;
        if (!readSdName(text, at, id)) return 0;
        // Each parameter starts with a space. A space that does not begin a valid parameter, as in
        // "[a ]", makes the whole run count as 0.
        while (at < text.size() && text[at] == ' ')
            if (!readParam(text, at, param)) return 0;
        if (!take(text, at, ']')) return 0;
    }
    return at;
}

void appendUnescapedValue(std::string& out, std::string_view rawValue) {
    for (std::size_t at = 0; at < rawValue.size(); ++at) {
        // Example: \] becomes ], while \q is kept as \q, and a trailing backslash is kept.
        if (rawValue[at] == '\\' && at + 1 < rawValue.size() && isEscaped(rawValue[at + 1])) ++at;
        out += rawValue[at];
    }
}

} // namespace syslog
