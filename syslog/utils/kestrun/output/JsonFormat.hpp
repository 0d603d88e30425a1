#pragma once

#include <string_view>

#include "syslog/core/WallClock.hpp"
#include "syslog/utils/kestrun/options/OutputSettings.hpp"
#include "syslog/utils/kestrun/output/JsonLine.hpp"
#include "syslog/utils/kestrun/output/MessagePreparer.hpp"
#include "syslog/utils/kestrun/output/PreparedMessage.hpp"

namespace kestrun {

// One JSON object per message, one per line, in place of the block: where and when the message came
// from, its text (or, with --hex, its octets in hexadecimal), then the fields of its syslog header as far
// as they could be decoded. Fields that are unknown are left out. The line is ASCII (see JsonEscaping).
class JsonFormat {
public:
    using Buffer = JsonLine;

    explicit JsonFormat(const FormatSettings& settings);

    // What the line reads of a prepared message.
    MessagePreparer::Needs needs() const;
    // The line shows the time of reception.
    syslog::TimePoint shownTime(syslog::TimePoint received) const { return received; }
    // A message that is the start of a longer one says so with "truncated":true.
    static constexpr bool showsTruncation = true;

    // Appends the line of `message`, with its LF, to `line`.
    void layOut(JsonLine& line, const PreparedMessage& message) const;

private:
    bool hexDump;
};

inline std::string_view bufferText(const JsonLine& buffer) {
    return buffer.view();
}

} // namespace kestrun
