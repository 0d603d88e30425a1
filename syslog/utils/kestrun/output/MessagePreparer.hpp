#pragma once

#include <cstddef>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "syslog/core/AddrPort.hpp"
#include "syslog/core/Handlers.hpp"
#include "syslog/core/WallClock.hpp"
#include "syslog/utils/kestrun/output/PreparedMessage.hpp"

namespace kestrun {

class TextNormalizer;

// Makes the PreparedMessage of each received message, with just what the chosen format reads. The
// texts that change seldom are made once and kept by each preparing thread: the time to the second,
// made once a second, and the source, made once for a run of messages from one peer (the messages of
// one read). A copyable value: the chain that holds it is copied into the receiver's handler, and
// every copy shares the normaliser.
class MessagePreparer {
public:
    static constexpr std::size_t maxSecondsText = 40;
    // Writes the time of `seconds` since the epoch into `text`; returns its length.
    using SecondsFormat = std::size_t (*)(std::time_t seconds, std::span<char, maxSecondsText> text);
    // Writes the text of a source and a peer into the empty `text`.
    using SourceFormat = void (*)(std::string& text, const syslog::InterfaceSource& source,
                                  const syslog::AddrPort& peer);

    // What a format reads; what it leaves out is not made.
    struct Needs {
        SecondsFormat seconds = nullptr; // the time text, written by this function
        SourceFormat source = nullptr;   // the source text, written by this function
        bool text = false;
        bool header = false;
        bool headerMessageText = false; // with `header`
    };

    MessagePreparer(const TextNormalizer& normalizer, const Needs& needs);

    PreparedMessage prepare(syslog::TimePoint time, const syslog::InterfaceSource& source, const syslog::AddrPort& peer,
                            std::string_view message, bool truncated) const;

private:
    const TextNormalizer* normalizer;
    Needs needs;
};

} // namespace kestrun
