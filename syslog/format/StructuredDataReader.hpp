#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace syslog {

// One SD-PARAM: its name, and its value as sent, escapes (\" \\ \]) still in it.
struct SdParam {
    std::string_view name;
    std::string_view rawValue;
};

// Reads well-formed structured data (SyslogHeader::structuredData of a decoded RFC 5424 header) element
// by element. Allocates nothing. Text that is not well-formed ends the reading where it starts, and
// malformed() tells so; it never reads past the end.
class StructuredDataReader {
public:
    explicit StructuredDataReader(std::string_view structuredData) noexcept;

    // The SD-ID of the next element, skipping what is left of the current one; false at the end.
    bool nextElement(std::string_view& id) noexcept;
    // The next parameter of the current element; false at its end.
    bool nextParam(SdParam& param) noexcept;
    // True when reading stopped on text that is not well-formed structured data.
    bool malformed() const noexcept { return broken; }

    // The length of the run of well-formed SD-ELEMENTs that `text` begins with: 0 when it begins with
    // none, or when an element in the run is cut short or not well-formed.
    static std::size_t wellFormedLength(std::string_view text) noexcept;

private:
    bool stop() noexcept; // marks the text malformed and moves to its end; returns false

    std::string_view text;
    std::size_t at = 0;     // the next octet to read
    bool inElement = false; // between an SD-ID and its "]"
    bool broken = false;
};

// Appends `rawValue` with its escapes resolved: \" -> ", \\ -> \, \] -> ]; any other backslash is kept
// as it is.
void appendUnescapedValue(std::string& out, std::string_view rawValue);

} // namespace syslog
