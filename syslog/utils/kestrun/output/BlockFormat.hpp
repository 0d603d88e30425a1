#pragma once

#include <string>

#include "syslog/core/WallClock.hpp"
#include "syslog/utils/kestrun/options/OutputSettings.hpp"
#include "syslog/utils/kestrun/output/MessagePreparer.hpp"
#include "syslog/utils/kestrun/output/PreparedMessage.hpp"

namespace kestrun {

// The block of one message: an optional timestamp line, the "From" line, then the cleaned text or a hex
// dump, and the terminator.
class BlockFormat {
public:
    using Buffer = std::string;

    explicit BlockFormat(const FormatSettings& settings);

    // What the block reads of a prepared message.
    MessagePreparer::Needs needs() const;
    // The time the timestamp line shows: the wall clock at the moment of printing, not the reception.
    syslog::TimePoint shownTime(syslog::TimePoint) const {
        return showTimestamp ? syslog::WallClock::now() : syslog::TimePoint();
    }
    // The block never says that a message was cut.
    static constexpr bool showsTruncation = false;

    // Appends the block of `message` to `block`.
    void layOut(std::string& block, const PreparedMessage& message) const;

private:
    bool showTimestamp;
    bool hideFromLine;
    bool hexDump;
    bool showPriority;
    std::string terminator;
    bool escapeControls;
};

inline std::string_view bufferText(const std::string& buffer) {
    return buffer;
}

} // namespace kestrun
