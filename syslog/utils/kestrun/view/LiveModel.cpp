#include "syslog/utils/kestrun/view/LiveModel.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>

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
    return seconds > 0 && now > before ? static_cast<double>(now - before) / seconds : 0.0;
}

// The order of rows that are equal by the sort key: by address, then by interface, so that rows never
// swap places between two redraws for no reason.
// The growth of `messages` since the oldest sample of the last LiveModel::averageSeconds, per second;
// then `now` joins the samples. A counter that went down starts the samples afresh.
double averageRate(std::deque<std::pair<syslog::TimePoint, std::uint64_t>>& samples, std::uint64_t messages,
                   syslog::TimePoint now) {
    if (!samples.empty() && samples.back().second > messages) samples.clear();
    while (!samples.empty() && now - samples.front().first > LiveModel::averageSeconds)
        samples.pop_front();
    double average = 0;
    if (!samples.empty())
        average =
            rate(messages, samples.front().second, std::chrono::duration<double>(now - samples.front().first).count());
    samples.emplace_back(now, messages);
    return average;
}

bool byAddress(const PeerRow& a, const PeerRow& b) {
    if (a.address != b.address) return a.address < b.address;
    return a.label < b.label;
}

// What the view shows of a message: its tag and free-form text, since the row already shows the peer and
// the severity, and the header's time and host would take most of the width left. A message without a
// valid PRI is shown whole.
std::string shownPart(std::string_view message) {
    const auto header = syslog::decodeSyslogHeader(message);
    if (!header) return std::string(message);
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
    return "";
}

std::string visibleText(std::string_view message, const TextNormalizer& normalizer) {
    std::string work;
    std::string valid;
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
            i += 2;
        } else {
            shown += valid[i];
        }
    }
    return shown;
}

LiveModel::LiveModel(const TextNormalizer& normalizer)
    : normalizer(&normalizer) {}

void LiveModel::update(const Figures& figures, const std::vector<PeerActivityRow>& activity, syslog::TimePoint now) {
    const double seconds = lastUpdate ? std::chrono::duration<double>(now - *lastUpdate).count() : 0.0;

    interfaceLines.clear();
    std::map<RowKey, PeerRow> rows;
    std::optional<syslog::TimePoint> created;
    for (const auto& interface : figures.interfaces) {
        interfaceLines.push_back(makeLine(interface, seconds));
        if (interface.availability != Availability::Available) continue;
        if (!created || interface.created < *created) created = interface.created;
        addPeers(interface, rows);
    }
    addActivity(activity, rows);

    std::map<RowKey, Totals> totals;
    std::map<RowKey, std::deque<std::pair<syslog::TimePoint, std::uint64_t>>> samples;
    peerRows.clear();
    for (auto& [key, row] : rows) {
        if (const auto before = peerTotals.find(key); before != peerTotals.end() && lastUpdate) {
            row.messagesPerSecond = rate(row.messages, before->second.messages, seconds);
            row.octetsPerSecond = rate(row.octets, before->second.octets, seconds);
        }
        totals[key] = {row.messages, row.octets};
        auto& kept = samples[key];
        if (const auto found = peerSamples.find(key); found != peerSamples.end()) kept = std::move(found->second);
        row.averagePerSecond = averageRate(kept, row.messages, now);
        peerRows.push_back(std::move(row));
    }
    peerTotals = std::move(totals);
    peerSamples = std::move(samples);
    applySort();
    first = std::min(first, peerRows.empty() ? 0 : peerRows.size() - 1);

    if (lastUpdate) {
        double all = 0;
        for (const auto& line : interfaceLines)
            all += line.messagesPerSecond;
        rates.push_back(all);
        if (rates.size() > historyLength) rates.pop_front();
    }
    runningTime = created && now > *created ? now - *created : syslog::WallClock::duration{};
    lastUpdate = now;
}

InterfaceLine LiveModel::makeLine(const InterfaceFigures& figures, double seconds) {
    InterfaceLine line;
    line.id = figures.id;
    line.label = figures.label;
    line.kind = figures.kind;
    line.available = figures.availability == Availability::Available;
    if (!line.available) return line;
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
        auto& row = rows[RowKey{figures.id, peer.address}];
        row.interface = figures.id;
        row.address = peer.address;
        row.addressText = syslog::AddrPort{peer.address, 0}.addressText();
        row.label = figures.label;
        row.kind = figures.kind;
        row.messages = peer.messages;
        row.octets = peer.octets;
        row.refused = peer.refused;
        row.connections = peer.connections;
    }
}

void LiveModel::addActivity(const std::vector<PeerActivityRow>& activity, std::map<RowKey, PeerRow>& rows) const {
    for (const auto& peer : activity) {
        // A peer that the records and the totals have both let go has no row to add to.
        const auto row = rows.find(RowKey{peer.interface, peer.address});
        if (row == rows.end()) continue;
        row->second.severities = peer.severities;
        row->second.lastText = visibleText(shownPart(peer.lastMessage), *normalizer);
    }
}

void LiveModel::applySort() {
    auto descending = [](auto value) {
        return [value](const PeerRow& a, const PeerRow& b) {
            const auto x = value(a);
            const auto y = value(b);
            return x != y ? x > y : byAddress(a, b);
        };
    };
    switch (sortKey) {
    case SortKey::Rate:
        std::sort(peerRows.begin(), peerRows.end(),
                  descending([](const PeerRow& row) { return std::pair(row.messagesPerSecond, row.messages); }));
        break;
    case SortKey::Average:
        std::sort(peerRows.begin(), peerRows.end(),
                  descending([](const PeerRow& row) { return std::pair(row.averagePerSecond, row.messages); }));
        break;
    case SortKey::Total:
        std::sort(peerRows.begin(), peerRows.end(), descending([](const PeerRow& row) { return row.messages; }));
        break;
    case SortKey::Octets:
        std::sort(peerRows.begin(), peerRows.end(),
                  descending([](const PeerRow& row) { return std::pair(row.octetsPerSecond, row.octets); }));
        break;
    case SortKey::Address:
        std::sort(peerRows.begin(), peerRows.end(), byAddress);
        break;
    }
    if (reverse) std::reverse(peerRows.begin(), peerRows.end());
}

void LiveModel::nextSort() {
    sortKey = static_cast<SortKey>((static_cast<std::size_t>(sortKey) + 1) % sortKeys);
    applySort();
}

void LiveModel::reverseSort() {
    reverse = !reverse;
    applySort();
}

void LiveModel::scroll(long rows, std::size_t visible) {
    const auto last = peerRows.size() > visible ? peerRows.size() - visible : 0;
    const auto moved = static_cast<long>(first) + rows;
    first = moved < 0 ? 0 : std::min(static_cast<std::size_t>(moved), last);
}

} // namespace kestrun
