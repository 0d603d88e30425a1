#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "syslog/core/AddrPort.hpp"
#include "syslog/core/AddressRange.hpp"
#include "syslog/format/PriorityNames.hpp"
#include "syslog/format/SyslogHeader.hpp"
#include "syslog/utils/kestrun/options/OutputSettings.hpp"

namespace re2 {
class RE2;
}

namespace kestrun {

// Decides which messages are printed, from the filter settings: a message is shown
// when it passes every filter given (--show-from, --severity, --facility, --match) and, within one
// option, any of its values. A message without a valid PRI passes --severity and --facility only when
// neither is given.
//
// The decision comes in two steps, cheapest first, so that a message hidden by its peer or its PRI is
// never prepared: showsSource() reads the peer and the PRI of the octets as received; showsText() reads
// the text the block shows (cleaned, well-formed UTF-8, before the escaping of terminal controls; the
// text is prepared for it with --hex too). Both are pure, never throw and allocate nothing: one object
// serves every worker thread. The regular expression matches anywhere in the text unless anchored.
class DisplayFilter {
public:
    explicit DisplayFilter(const FilterSettings& settings);

    // Whether showsText() reads the text: --match is given.
    bool matchesText() const noexcept { return pattern != nullptr; }

    // Inline, as every message that is shown passes them: only the regular expression is a call.
    bool showsSource(const syslog::AddrPort& peer, std::string_view octets) const noexcept {
        return showsPeer(peer.address) && showsPriority(octets);
    }
    bool showsText(std::string_view text) const noexcept { return !pattern || matches(text); }

private:
    bool showsPeer(const syslog::AddressKey& address) const noexcept {
        if (peers.empty()) return true;
        for (const auto& range : peers)
            if (range.low <= address && address <= range.high) return true;
        return false;
    }
    bool showsPriority(std::string_view octets) const noexcept {
        if (!priorityFiltered) return true;
        const auto pri = syslog::decodePri(octets);
        if (!pri) return false;
        const unsigned facility = *pri / 8, severity = *pri % 8;
        return severity <= leastSevere && (facilities.bits == 0 || facilities.contains(facility));
    }
    bool matches(std::string_view text) const noexcept;

    std::vector<syslog::AddressRange> peers; // empty: every peer
    bool priorityFiltered = false;           // --severity or --facility given
    unsigned leastSevere = 7;                // the highest severity number shown
    syslog::FacilitySet facilities;          // only read with priorityFiltered; empty: every facility
    std::shared_ptr<const re2::RE2> pattern; // null: every text
};

} // namespace kestrun
