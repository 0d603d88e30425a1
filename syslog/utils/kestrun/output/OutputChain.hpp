#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "syslog/core/AddrPort.hpp"
#include "syslog/core/Handlers.hpp"
#include "syslog/core/WallClock.hpp"
#include "syslog/utils/kestrun/output/DisplayFilter.hpp"
#include "syslog/utils/kestrun/output/HiddenCounts.hpp"
#include "syslog/utils/kestrun/output/MessagePreparer.hpp"
#include "syslog/utils/kestrun/output/OutputPath.hpp"
#include "syslog/utils/kestrun/sinks/Sink.hpp"

namespace kestrun {

// How much of the display filter a run needs: none given, the peer and the PRI only, or the text too.
enum class FilterKind { None, BySource, ByText };

// A tap that records nothing.
struct NoTap {
    void operator()(const syslog::InterfaceSource&, const syslog::AddrPort&, std::string_view) const {}
};

// The handler of a run: each message is prepared, filtered, formatted and handed to the sink (with the
// path that its fields give it, when the sink writes files), then given to the tap. The kind of filter,
// the format and the tap are template parameters, chosen once at start, so that a message pays for no
// choice. A message that the filter hides is counted for its interface and goes no further: the tap
// sees what the output shows. Its peer and PRI are checked before it is prepared; with FilterKind::ByText
// (--match) the message is prepared once, for the expression and the format both. The messages of one
// stream read are formatted one after another and handed to the sink together.
//
// A copyable value: the format, the preparer, the filter, the counts, the sink and the tap's target are
// shared by every copy and must outlive them.
template <typename Format, FilterKind filterKind, typename Tap = NoTap> class OutputChain {
public:
    OutputChain(const Format& format, const MessagePreparer& preparer, const DisplayFilter* filter,
                HiddenCounts* hidden, const OutputPath* path, Sink& sink, Tap tap = {})
        : format(&format)
        , preparer(&preparer)
        , filter(filter)
        , hidden(hidden)
        , path(path)
        , sink(&sink)
        , tap(std::move(tap)) {}

    void operator()(syslog::TimePoint time, const syslog::InterfaceSource& source, const syslog::AddrPort& peer,
                    std::string_view message, bool truncated) const {
        const bool shown = deliver(time, source, peer, message, truncated, [&](const PreparedMessage& prepared) {
            // Reused by every message of the writing thread, so that formatting allocates only for the rare
            // message that outgrows what came before.
            thread_local typename Format::Buffer buffer;
            buffer.clear();
            format->layOut(buffer, prepared);
            writeOne(prepared, bufferText(buffer));
        });
        if (shown) tap(source, peer, message);
    }

    // The messages of one stream read: their outputs are laid out one after another and handed to the sink
    // in runs, one call per run, so that the sink takes its lock once per run instead of once per message.
    // With one destination a run is the whole read; with a path (the file of --output, the key of a Kafka
    // record) a run is the messages in a row that have the same path, which for a read is usually all of
    // them (one sender, one day; with {host}, one host).
    void operator()(syslog::TimePoint time, const syslog::InterfaceSource& source, const syslog::AddrPort& peer,
                    std::span<const syslog::StreamMessage> messages) const {
        thread_local Run run;
        thread_local std::vector<std::size_t> tapped; // the messages shown, for the tap
        run.clear();
        if (!path) run.route.clear(); // left by a chain of this type with a path
        tapped.clear();
        // The messages of a read share their sender, interface and time of reception: only {host} can give
        // them different paths. Without it the read's first path is every message's.
        const bool pathPerMessage = path && path->needsHeader();
        bool routed = false;
        for (std::size_t index = 0; index < messages.size(); ++index) {
            const auto& message = messages[index];
            const bool shown =
                deliver(time, source, peer, message.text, message.truncated, [&](const PreparedMessage& prepared) {
                    if (path && (pathPerMessage || !routed)) {
                        // A run takes the path of its first message; a path put together anew ends it.
                        auto& last = lastPath();
                        const auto expansions = last.expansions;
                        const auto route = path->pathOf(prepared, last);
                        if (last.expansions != expansions) writeRun(run);
                        if (run.ends.empty()) run.route.assign(route);
                        routed = true;
                    }
                    format->layOut(run.blocks, prepared);
                    run.ends.push_back(bufferText(run.blocks).size());
                });
            if constexpr (!std::is_same_v<Tap, NoTap>)
                if (shown) tapped.push_back(index);
        }
        writeRun(run);
        for (const auto index : tapped)
            tap(source, peer, messages[index].text);
    }

private:
    // Filters and prepares the message and gives it to `show`; false when the filter hid it.
    template <typename Show>
    bool deliver(syslog::TimePoint time, const syslog::InterfaceSource& source, const syslog::AddrPort& peer,
                 std::string_view message, bool truncated, Show&& show) const {
        if constexpr (filterKind != FilterKind::None) {
            if (!filter->showsSource(peer, message)) {
                hidden->count(source.id);
                return false;
            }
        }
        auto prepared =
            preparer->prepare(format->shownTime(time), source, peer, message, Format::showsTruncation && truncated);
        prepared.received = time;
        if constexpr (filterKind == FilterKind::ByText) {
            if (!filter->showsText(prepared.text)) {
                hidden->count(source.id);
                return false;
            }
        }
        show(prepared);
        return true;
    }

    // Outputs laid out one after another for the sink, all with one route.
    struct Run {
        typename Format::Buffer blocks;
        std::vector<std::size_t> ends; // of each output in `blocks`
        std::string route;             // empty without a path

        void clear() {
            blocks.clear();
            ends.clear();
        }
    };

    void writeRun(Run& run) const {
        if (run.ends.empty()) return;
        sink->writeBlocks(run.route, bufferText(run.blocks), run.ends);
        run.clear();
    }

    void writeOne(const PreparedMessage& prepared, std::string_view output) const {
        sink->write(path ? path->pathOf(prepared, lastPath()) : std::string_view(), output);
    }

    // The thread's last path, which the next message's path is most often the same as.
    static OutputPath::LastPath& lastPath() {
        thread_local OutputPath::LastPath last;
        return last;
    }

    const Format* format;
    const MessagePreparer* preparer;
    const DisplayFilter* filter; // with a filter kind only
    HiddenCounts* hidden;        // with `filter`
    const OutputPath* path;      // null: the sink has one destination
    Sink* sink;
    Tap tap;
};

} // namespace kestrun
