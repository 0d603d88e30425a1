#pragma once

#include <string_view>

#include "syslog/core/AddrPort.hpp"
#include "syslog/core/Handlers.hpp"
#include "syslog/core/WallClock.hpp"
#include "syslog/utils/kestrun/output/DisplayFilter.hpp"
#include "syslog/utils/kestrun/output/HiddenCounts.hpp"

namespace kestrun {

// The handler of a run with display filters: a printer (MessagePrinter or JsonPrinter) behind the
// filter. A message that the filter hides is counted for its interface and not printed; the message is
// prepared only once its peer and PRI have passed, and then once for both the filter and the printer.
// Without a filter option the printer itself is the handler, so that this costs nothing per message.
// A copyable value: the printer, the filter and the counts are shared.
template <typename Printer> class FilteredPrinter {
public:
    FilteredPrinter(const Printer& printer, const DisplayFilter& filter, HiddenCounts& hidden)
        : printer(&printer)
        , filter(&filter)
        , hidden(&hidden) {}

    void operator()(syslog::TimePoint time, const syslog::InterfaceSource& source, const syslog::AddrPort& peer,
                    std::string_view message, bool truncated) const {
        if (filter->showsSource(peer, message)) {
            const auto prepared = printer->prepare(time, source, peer, message, truncated);
            if (filter->showsText(prepared.text)) {
                printer->print(prepared);
                return;
            }
        }
        hidden->count(source.label);
    }

private:
    const Printer* printer;
    const DisplayFilter* filter;
    HiddenCounts* hidden;
};

} // namespace kestrun
