#pragma once

#include <optional>
#include <string_view>

#include "syslog/core/AddrPort.hpp"
#include "syslog/core/Handlers.hpp"
#include "syslog/core/WallClock.hpp"
#include "syslog/format/SyslogHeader.hpp"

namespace kestrun {

// One received message as the output formats read it, made once per message by the MessagePreparer:
// a format only lays these out. What the format has no use for is left empty. The views point into the
// message and into buffers of the preparing thread: they are valid until that thread prepares its next
// message.
struct PreparedMessage {
    syslog::TimePoint time;       // that the format shows: of reception, or of printing for the block
    syslog::TimePoint received;   // of reception
    std::string_view secondsText; // `time` to the second, as the format writes it
    syslog::InterfaceSource source;
    syslog::AddrPort peer;
    std::string_view sourceText; // the source and the peer, as the format writes them
    std::string_view octets;     // the message as received
    bool truncated = false;      // the message is the start of a longer one

    // The message's text, cleaned (see TextNormalizer) and well-formed UTF-8.
    std::string_view text;
    bool plainText = false; // `text` is plain ASCII and the start of `octets` itself

    std::optional<syslog::SyslogHeader> header; // its fields are views into `octets`
    // The header's free-form part made into text like `text`; when `plainText`, it is a part of `text`.
    std::string_view headerMessageText;

    // True when `field`, a view into `octets` such as a header field, lies in the part of the message
    // that `text` shows unchanged.
    bool inPlainText(std::string_view field) const {
        return plainText && !field.empty() &&
               static_cast<std::size_t>(field.data() - octets.data()) + field.size() <= text.size();
    }
};

} // namespace kestrun
