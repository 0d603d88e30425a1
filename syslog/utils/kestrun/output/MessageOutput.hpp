#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "syslog/core/AddrPort.hpp"
#include "syslog/core/Handlers.hpp"
#include "syslog/core/WallClock.hpp"
#include "syslog/utils/kestrun/options/OutputSettings.hpp"
#include "syslog/utils/kestrun/output/BlockFormat.hpp"
#include "syslog/utils/kestrun/output/DisplayFilter.hpp"
#include "syslog/utils/kestrun/output/HiddenCounts.hpp"
#include "syslog/utils/kestrun/output/JsonFormat.hpp"
#include "syslog/utils/kestrun/output/MessagePreparer.hpp"
#include "syslog/utils/kestrun/output/OutputChain.hpp"
#include "syslog/utils/kestrun/output/OutputPath.hpp"
#include "syslog/utils/kestrun/output/TextNormalizer.hpp"

namespace kestrun {

class Sink;

// The output of a run, made once at start from its settings: the normaliser, the format (block or JSON),
// the preparer of what the format reads, the display filter with its hidden counts when a filter is
// given, and the path of each message's file when the messages go to files. handler() puts them in one
// chain in front of the sink. Throws std::invalid_argument when the path of --output has a field that
// is not known.
class MessageOutput {
public:
    MessageOutput(const OutputSettings& settings, Sink& sink);
    MessageOutput(const MessageOutput&) = delete;
    MessageOutput& operator=(const MessageOutput&) = delete;

    // The receiver's handler: every message is prepared, filtered, formatted and written to the sink,
    // then given to `tap` unless the filters hid it. Its copies refer to this object, which must outlive them.
    template <typename Tap = NoTap> syslog::MessageHandler handler(Tap tap = {}) const {
        if (json) return chain(*json, std::move(tap));
        return chain(*block, std::move(tap));
    }

    // The messages the filters have hid so far; null when no filter is given.
    const HiddenCounts* hiddenCounts() const { return hidden.get(); }

    // What the handler writes for `message`, with `shown` as the time it shows and no filter applied.
    std::string formatted(syslog::TimePoint shown, const syslog::InterfaceSource& source, const syslog::AddrPort& peer,
                          std::string_view message, bool truncated = false) const;

private:
    template <typename Format, typename Tap> syslog::MessageHandler chain(const Format& format, Tap tap) const {
        if (!filter)
            return OutputChain<Format, FilterKind::None, Tap>(format, preparer, nullptr, nullptr, pathOrNull(), *sink,
                                                              tap);
        if (filter->matchesText())
            return OutputChain<Format, FilterKind::ByText, Tap>(format, preparer, filter.get(), hidden.get(),
                                                                pathOrNull(), *sink, tap);
        return OutputChain<Format, FilterKind::BySource, Tap>(format, preparer, filter.get(), hidden.get(),
                                                              pathOrNull(), *sink, tap);
    }

    const OutputPath* pathOrNull() const { return path ? &*path : nullptr; }

    TextNormalizer normalizer;        // configured once, here, and read-only from then on
    std::optional<BlockFormat> block; // one of the two formats
    std::optional<JsonFormat> json;
    std::unique_ptr<DisplayFilter> filter; // with a filter option only
    std::unique_ptr<HiddenCounts> hidden;  // with `filter`
    std::optional<OutputPath> path;        // with --output
    MessagePreparer preparer;
    Sink* sink;
};

} // namespace kestrun
