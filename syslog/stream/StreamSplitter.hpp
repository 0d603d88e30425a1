#pragma once

#include <cstdint>
#include <string_view>

namespace syslog {

// What is left in the stream of a message that was cut to the largest size: `octets` more octets of
// its counted frame, or (`toDelimiter`) everything up to the next delimiter.
struct FrameRest {
    std::uint32_t octets = 0;
    bool toDelimiter = false;

    bool empty() const { return octets == 0 && !toDelimiter; }
};

// The framing settings of one stream session: cuts the next syslog message out of the bytes a client
// has sent, by octet counting ("11 <13>abcdefg") or up to the next delimiter, decided anew for every
// message so that a client may mix both.
struct StreamSplitter {
    std::uint32_t maxSize = 0;       // the largest message delivered whole
    bool detectOctetCounting = true; // try a length field before each message
    bool splitOnCrLf = true;         // CR and LF end a message; NUL always does
    // A delimited message that has reached `maxSize` is complete at once, even while more may follow,
    // unless this is set: then it waits for the octet behind it, which says whether it is complete (a
    // delimiter, or the end of the stream) or too long (anything else), so that how the stream was cut
    // into reads cannot turn the rest of a long message into a message of its own. The input must then
    // have room for `maxSize` + 1 octets.
    bool holdAtLargestSize = false;

    // Returns the next message, or an empty view when none can be framed yet. `input` is moved past what
    // was consumed; the message points into the same storage. `truncated` (cleared by the caller) is set
    // when the message is shorter than its frame. `moreMayFollow` is false only for the last pass over
    // the buffer before the session ends.
    std::string_view split(std::string_view& input, bool moreMayFollow, bool& truncated) const;

    // The same, and when the message is truncated because its frame is longer than `maxSize`, `rest`
    // (cleared by the caller) says what of that frame still follows in the stream. A frame that the
    // end of the stream cut short leaves no rest.
    std::string_view split(std::string_view& input, bool moreMayFollow, bool& truncated, FrameRest& rest) const;

    // Moves `input` past what it holds of the rest of a cut frame, the delimiter that ends it included,
    // and takes that from `rest`: once `rest` is empty, framing goes on behind the cut frame. Never
    // consumes an octet beyond that frame.
    void skip(std::string_view& input, FrameRest& rest) const;
};

} // namespace syslog
