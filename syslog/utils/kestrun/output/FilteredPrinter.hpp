#pragma once

#include <string_view>
#include <type_traits>

#include "syslog/core/AddrPort.hpp"
#include "syslog/core/Handlers.hpp"
#include "syslog/core/WallClock.hpp"
#include "syslog/utils/kestrun/output/DisplayFilter.hpp"
#include "syslog/utils/kestrun/output/HiddenCounts.hpp"

namespace kestrun {

// The handler of a run with display filters: a printer (MessagePrinter or JsonPrinter) behind the
// filter. A message that the filter hides is counted for its interface and not printed. Its peer and
// PRI are checked before it is prepared; with `matchesText` (--match) the message is then prepared
// once, for the expression and the printer both, and without it the printer takes the message as it
// would without a filter. A copyable value: the printer, the filter and the counts are shared.
template <typename Printer, bool matchesText> class FilteredPrinter {
public:
    FilteredPrinter(const Printer& printer, const DisplayFilter& filter, HiddenCounts& hidden)
        : printer(&printer)
        , filter(&filter)
        , hidden(&hidden) {}

    void operator()(syslog::TimePoint time, const syslog::InterfaceSource& source, const syslog::AddrPort& peer,
                    std::string_view message, bool truncated) const {
        if (filter->showsSource(peer, message)) {
            if constexpr (!matchesText) {
                print(time, source, peer, message, truncated);
                return;
            } else {
                const auto prepared = printer->prepare(time, source, peer, message, truncated);
                if (filter->showsText(prepared.text)) {
                    printer->print(prepared);
                    return;
                }
            }
        }
        hidden->count(source.label);
    }

private:
    void print(syslog::TimePoint time, const syslog::InterfaceSource& source, const syslog::AddrPort& peer,
               std::string_view message, bool truncated) const {
        if constexpr (std::is_invocable_v<const Printer&, syslog::TimePoint, const syslog::InterfaceSource&,
                                          const syslog::AddrPort&, std::string_view, bool>)
            (*printer)(time, source, peer, message, truncated);
        else
            (*printer)(time, source, peer, message);
    }

    const Printer* printer;
    const DisplayFilter* filter;
    HiddenCounts* hidden;
};

// The handler of a printer behind a display filter; the kind of filter is chosen here, once.
template <typename Printer>
syslog::MessageHandler filteredPrinter(const Printer& printer, const DisplayFilter& filter, HiddenCounts& hidden) {
    if (filter.matchesText()) return FilteredPrinter<Printer, true>(printer, filter, hidden);
    return FilteredPrinter<Printer, false>(printer, filter, hidden);
}

} // namespace kestrun
