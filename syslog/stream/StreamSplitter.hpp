#pragma once

#include <cstdint>
#include <string_view>

namespace syslog {

// The framing settings of one stream session: cuts the next syslog message out of the bytes a client
// has sent, by octet counting ("11 <13>abcdefg") or up to the next delimiter, decided anew for every
// message so that a client may mix both.
struct StreamSplitter {
    std::uint32_t maxSize = 0;       // the largest message delivered whole
    bool detectOctetCounting = true; // try a length field before each message
    bool splitOnCrLf = true;         // CR and LF end a message; NUL always does

    // Returns the next message, or an empty view when none can be framed yet. `input` is moved past what
    // was consumed; the message points into the same storage. `truncated` (cleared by the caller) is set
    // when the message is shorter than its frame. `moreMayFollow` is false only for the last pass over
    // the buffer before the session ends.
    std::string_view split(std::string_view& input, bool moreMayFollow, bool& truncated) const;
};

} // namespace syslog
