/*
 * Keeps the live view's state between samples. update takes the receiver's cumulative figures and
 * the activity snapshot and builds one row per peer and one per host, each keyed by RowKey. It
 * turns the growth of each counter since the previous update into a rate, and it keeps a minute of
 * all-interface rates for the graph. RowTable holds the rows of one grouping with the totals and
 * samples that its next refresh needs; a key missing from a refresh loses them. Sorting,
 * reversing, grouping and scrolling change only the order and which rows are shown, and the sort
 * is applied again after every update. Text from senders passes through visibleText before it
 * reaches a row.
 */
#include "syslog/utils/kestrun/view/LiveModel.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "syslog/core/AddrPort.hpp"
#include "syslog/format/SyslogHeader.hpp"
#include "syslog/utils/kestrun/output/BidiControl.hpp"
#include "syslog/utils/kestrun/output/TextNormalizer.hpp"
#include "syslog/utils/kestrun/output/ValidUtf8.hpp"

namespace kestrun {
namespace {

// The growth of a counter over `seconds`; a counter that went down (its records were replaced by newer
// ones) has no rate.
double rate(std::uint64_t now, std::uint64_t before, double seconds) {
    // An unchanged counter gives 0, and so does a first update, where seconds is 0. Example: 150
    // now and 100 before over 2 seconds give 25 per second.
    return seconds > 0 && now > before ? static_cast<double>(now - before) / seconds : 0.0;
}

// The order of rows that are equal by the sort key: by address, then by interface, so that rows never
// swap places between two redraws for no reason.
// The growth of `messages` since the oldest sample of the last LiveModel::averageSeconds, per second;
// then `now` joins the samples. A counter that went down starts the samples afresh.
double averageRate(std::deque<std::pair<syslog::TimePoint, std::uint64_t>>& samples, std::uint64_t messages,
                   syslog::TimePoint now) {
    if (!samples.empty() && samples.back().second > messages) samples.clear();
    // Samples older than averageSeconds are dropped before measuring. Example: with one sample per
    // second and averageSeconds of 10, at t=12 the oldest kept is t=2; 300 then and 500 now give
    // 200/10 = 20 per second.
    while (!samples.empty() && now - samples.front().first > LiveModel::averageSeconds)
        samples.pop_front();
    double average = 0;
    // A key's first call has no samples and gives 0; its average appears from the second update
    // on.
    if (!samples.empty())
        average =
            rate(messages, samples.front().second, std::chrono::duration<double>(now - samples.front().first).count());
    samples.emplace_back(now, messages);
    return average;
}

bool byAddress(const PeerRow& a, const PeerRow& b) {
    // Host rows carry no address of their own, so they are ordered by the host name in
    // addressText, then by the interface label.
    if (a.address != b.address) return a.address < b.address;
    if (a.addressText != b.addressText) return a.addressText < b.addressText; // host names
    return a.label < b.label;
}

// What the view shows of a message: its tag and free-form text, since the row already shows the peer and
// the severity, and the header's time and host would take most of the width left. A message without a
// valid PRI is shown whole.
std::string shownPart(std::string_view message) {
    const auto header = syslog::decodeSyslogHeader(message);
    if (!header) return std::string(message);
    // A header without an app name shows only its free text.
    if (header->appname.empty()) return std::string(header->message);
    return fmt::format("{}: {}", header->appname, header->message);
}

} // namespace

const char* sortName(SortKey key) {
    switch (key) {
    case SortKey::Rate:
        return "rate";
    case SortKey::Average:
        return "average";
    case SortKey::Total:
        return "total";
    case SortKey::Octets:
        return "octets";
    case SortKey::Address:
        return "address";
    }
    // Reached only by a value outside the listed keys.
    return "";
}

std::string visibleText(std::string_view message, const TextNormalizer& normalizer) {
    std::string work;
    std::string valid;
    // Cleaned by the normalizer into `work`, then passed through appendValidUtf8 before the scan
    // below, whose C1 check reads the text as well-formed UTF-8.
    appendValidUtf8(valid, normalizer.clean(message, work).text);
    std::string shown;
    shown.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto octet = static_cast<unsigned char>(valid[i]);
        if (octet < 0x20 || octet == 0x7F) {
            shown += '^';
            shown += static_cast<char>(octet ^ 0x40); // ^[ for ESC, ^I for tab, ^? for DEL
        } else if (octet == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
            // Well-formed UTF-8: C2 80 to C2 9F are the C1 controls U+0080 to U+009F.
            fmt::format_to(std::back_inserter(shown), "\\u{:04X}", static_cast<unsigned char>(valid[++i]));
        } else if (const auto bidi = bidiControlAt(valid, i)) {
            // A control that would reorder the rest of the row, and the columns after it.
            fmt::format_to(std::back_inserter(shown), "\\u{:04X}", static_cast<std::uint32_t>(bidi));
            // The loop's own increment skips the first octet and this skips the other two, so
            // three octets are replaced by the escape.
            i += 2;
        } else {
            shown += valid[i];
        }
    }
    return shown;
}

LiveModel::LiveModel(const TextNormalizer& normalizer)
    : normalizer(&normalizer) {}

void LiveModel::update(const Figures& figures, const PeerActivity::Snapshot& activity, syslog::TimePoint now) {
    // Zero on the first update, which makes every rate of this pass 0.
    const double seconds = lastUpdate ? std::chrono::duration<double>(now - *lastUpdate).count() : 0.0;

    // Interface lines are rebuilt on every update; an unavailable interface gets a line but adds
    // no peers and does not count toward the running time.
    interfaceLines.clear();
    std::map<RowKey, PeerRow> byPeer;
    std::optional<syslog::TimePoint> created;
    for (const auto& interface : figures.interfaces) {
        interfaceLines.push_back(makeLine(interface, seconds));
        if (interface.availability != Availability::Available) continue;
        // The running time counts from the earliest creation among the available interfaces.
        if (!created || interface.created < *created) created = interface.created;
        addPeers(interface, byPeer);
    }
    addActivity(activity.peers, interfaceLines, byPeer);
    std::map<RowKey, PeerRow> byHost;
    addHosts(activity.hosts, interfaceLines, byHost);

    // Both tables are refreshed even though only one is shown, so switching the grouping shows
    // rates at once.
    peerTable.refresh(byPeer, lastUpdate.has_value(), seconds, now);
    hostTable.refresh(byHost, lastUpdate.has_value(), seconds, now);
    applySort();
    const auto& rows = peers();
    // Clamps `first` so that a table that shrank still shows its last row instead of an empty
    // page.
    first = std::min(first, rows.empty() ? 0 : rows.size() - 1);

    // The first update has no rate yet and adds nothing to the graph.
    if (lastUpdate) {
        double all = 0;
        for (const auto& line : interfaceLines)
            all += line.messagesPerSecond;
        rates.push_back(all);
        // The history is held to historyLength, dropping the oldest, which keeps the graph's
        // padding in range.
        if (rates.size() > historyLength) rates.pop_front();
    }
    // Zero when no interface is available or the clock is not past the creation time.
    runningTime = created && now > *created ? now - *created : syslog::WallClock::duration{};
    lastUpdate = now;
}

void LiveModel::RowTable::refresh(std::map<RowKey, PeerRow>& made, bool updatedBefore, double seconds,
                                  syslog::TimePoint now) {
    std::map<RowKey, Totals> newTotals;
    std::map<RowKey, std::deque<std::pair<syslog::TimePoint, std::uint64_t>>> newSamples;
    rows.clear();
    for (auto& [key, row] : made) {
        // A rate needs both a previous total for this key and a previous update; a new key keeps
        // the rates its row came with.
        if (const auto before = totals.find(key); before != totals.end() && updatedBefore) {
            row.messagesPerSecond = rate(row.messages, before->second.messages, seconds);
            row.octetsPerSecond = rate(row.octets, before->second.octets, seconds);
        }
        // Only keys present in this refresh carry their totals and samples into the next one; a
        // peer that drops out and returns starts over.
        newTotals[key] = {row.messages, row.octets};
        auto& kept = newSamples[key];
        // Moved, not copied, since the old map is replaced below.
        if (const auto found = samples.find(key); found != samples.end()) kept = std::move(found->second);
        row.averagePerSecond = averageRate(kept, row.messages, now);
        rows.push_back(std::move(row));
    }
    totals = std::move(newTotals);
    samples = std::move(newSamples);
}

InterfaceLine LiveModel::makeLine(const InterfaceFigures& figures, double seconds) {
    InterfaceLine line;
    line.id = figures.id;
    line.label = figures.label;
    line.kind = figures.kind;
    line.available = figures.availability == Availability::Available;
    if (!line.available) return line;
    // Only available interfaces update their totals; one that was unavailable for a while is
    // compared, on its return, with the totals from before.
    auto& before = interfaceTotals[figures.id];
    if (lastUpdate) {
        line.messagesPerSecond = rate(figures.messagesAccepted, before.messages, seconds);
        line.octetsPerSecond = rate(figures.octetsAccepted, before.octets, seconds);
    }
    before = {figures.messagesAccepted, figures.octetsAccepted};
    line.connections = figures.connectionsOpen;
    line.refusedByRules = figures.messagesRefused[Refusal::AccessRules];
    line.refusedByPeerLimit = figures.messagesRefused[Refusal::PeerLimit];
    line.refusedAtClientLimit = figures.connectionsRefused;
    line.droppedByKernel = figures.datagramsDroppedBySystem;
    line.cut = figures.cut;
    line.failedHandshakes = figures.failedHandshakes.total();
    line.hidden = figures.hidden;
    return line;
}

void LiveModel::addPeers(const InterfaceFigures& figures, std::map<RowKey, PeerRow>& rows) const {
    for (const auto& peer : figures.peers) {
        auto& row = rows[RowKey{figures.id, peer.address, {}}];
        row.interface = figures.id;
        row.address = peer.address;
        // Port 0: only the address text is wanted.
        row.addressText = syslog::AddrPort{peer.address, 0}.addressText();
        row.label = figures.label;
        row.kind = figures.kind;
        row.messages = peer.messages;
        row.octets = peer.octets;
        row.refused = peer.refused;
        row.connections = peer.connections;
    }
}

void LiveModel::addActivity(const std::vector<PeerActivityRow>& activity, const std::vector<InterfaceLine>& lines,
                            std::map<RowKey, PeerRow>& rows) const {
    // Where the display filters run, the records hold what they showed, and the rows follow them.
    std::set<syslog::InterfaceId> filtered;
    // An interface with a hidden count is one where display filters run.
    for (const auto& line : lines)
        if (line.hidden) filtered.insert(line.id);
    std::set<RowKey> shown;
    for (const auto& peer : activity) {
        // A peer that the records and the totals have both let go has no row to add to.
        const RowKey key{peer.interface, peer.key, {}};
        const auto row = rows.find(key);
        if (row == rows.end()) continue;
        row->second.severities = peer.severities;
        row->second.lastText = visibleText(shownPart(peer.lastMessage), *normalizer);
        // On an unfiltered interface the counts stay those of the totals; only the severities and
        // the last message come from the records.
        if (!filtered.contains(peer.interface)) continue;
        row->second.messages = peer.messages;
        row->second.octets = peer.octets;
        shown.insert(key);
    }
    // On filtered interfaces, rows that the records did not confirm are removed, so the table
    // lists only peers whose shown messages were recorded.
    std::erase_if(rows, [&](const auto& entry) {
        return filtered.contains(std::get<0>(entry.first)) && !shown.contains(entry.first);
    });
}

void LiveModel::addHosts(const std::vector<HostActivityRow>& activity, const std::vector<InterfaceLine>& lines,
                         std::map<RowKey, PeerRow>& rows) const {
    for (const auto& host : activity) {
        const auto line = std::find_if(lines.begin(), lines.end(),
                                       [&](const InterfaceLine& candidate) { return candidate.id == host.interface; });
        // Host rows are made only for interfaces that are present and available.
        if (line == lines.end() || !line->available) continue;
        auto& row = rows[RowKey{host.interface, {}, host.key}];
        row.interface = host.interface;
        // The name comes from the sender: shown as any text from it is.
        row.addressText = visibleText(host.key, *normalizer);
        row.label = line->label;
        row.kind = line->kind;
        row.messages = host.messages;
        row.octets = host.octets;
        row.severities = host.severities;
        row.lastText = visibleText(shownPart(host.lastMessage), *normalizer);
    }
}

void LiveModel::applySort() {
    sortRows(peerTable.rows);
    sortRows(hostTable.rows);
}

void LiveModel::sortRows(std::vector<PeerRow>& rows) const {
    auto descending = [](auto value) {
        return [value](const PeerRow& a, const PeerRow& b) {
            const auto x = value(a);
            const auto y = value(b);
            // Rows compare by value first, then break ties by byAddress; std::sort is not stable,
            // so without the tie-break equal rows could swap between redraws.
            return x != y ? x > y : byAddress(a, b);
        };
    };
    switch (sortKey) {
    case SortKey::Rate:
        std::sort(rows.begin(), rows.end(),
                  descending([](const PeerRow& row) { return std::pair(row.messagesPerSecond, row.messages); }));
        break;
    case SortKey::Average:
        std::sort(rows.begin(), rows.end(),
                  descending([](const PeerRow& row) { return std::pair(row.averagePerSecond, row.messages); }));
        break;
    case SortKey::Total:
        std::sort(rows.begin(), rows.end(), descending([](const PeerRow& row) { return row.messages; }));
        break;
    case SortKey::Octets:
        std::sort(rows.begin(), rows.end(),
                  descending([](const PeerRow& row) { return std::pair(row.octetsPerSecond, row.octets); }));
        break;
    case SortKey::Address:
        std::sort(rows.begin(), rows.end(), byAddress);
        break;
    }
    // Reversal flips the whole sorted order, tie-breaks included.
    if (reverse) std::reverse(rows.begin(), rows.end());
}

void LiveModel::nextSort() {
    // Wraps from the last key back to the first, so it needs the enum's values to run from 0 to
    // sortKeys - 1.
    sortKey = static_cast<SortKey>((static_cast<std::size_t>(sortKey) + 1) % sortKeys);
    applySort();
}

void LiveModel::switchGrouping() {
    groupedByHost = !groupedByHost;
    // Back to the top, since the other table holds different rows.
    first = 0;
}

void LiveModel::reverseSort() {
    reverse = !reverse;
    applySort();
}

void LiveModel::scroll(long rows, std::size_t visible) {
    const auto& shown = peers();
    const auto last = shown.size() > visible ? shown.size() - visible : 0;
    const auto moved = static_cast<long>(first) + rows;
    // Example: 30 rows with 10 visible give a last start of 20; from 15, a move of +10 stops at
    // 20, and from 3, a move of -10 stops at 0.
    first = moved < 0 ? 0 : std::min(static_cast<std::size_t>(moved), last);
}

} // namespace kestrun
