#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "syslog/core/AddressKey.hpp"
#include "syslog/core/InterfaceId.hpp"
#include "syslog/core/InterfaceKind.hpp"
#include "syslog/core/WallClock.hpp"
#include "syslog/utils/kestrun/Figures.hpp"
#include "syslog/utils/kestrun/view/PeerActivity.hpp"

namespace kestrun {

class TextNormalizer;

// One interface in the header of the live view: its rates since the last snapshot and its counts.
struct InterfaceLine {
    syslog::InterfaceId id = syslog::InterfaceId::None;
    std::string label; // UDP/0.0.0.0:514
    syslog::InterfaceKind kind = syslog::InterfaceKind::Udp;
    bool available = true; // false: its figures could not be had for the last snapshot
    double messagesPerSecond = 0;
    double octetsPerSecond = 0;
    std::uint64_t connections = 0; // streams: open now
    std::uint64_t refusedByRules = 0;
    std::uint64_t refusedByPeerLimit = 0;
    std::uint64_t refusedAtClientLimit = 0; // streams
    std::uint64_t droppedByKernel = 0;      // UDP
    std::uint64_t cut = 0;                  // messages cut to the maximum message size
    std::uint64_t failedHandshakes = 0;     // TLS
    std::optional<std::uint64_t> hidden;    // messages the display filters kept from the output, when they run
};

// One row of the peer table: one address on one interface, its running totals and its records added up;
// or, grouped by host, one host name on one interface, the counts of its records.
struct PeerRow {
    syslog::InterfaceId interface = syslog::InterfaceId::None;
    syslog::AddressKey address; // by host: none
    std::string addressText;    // by host: the host name, cleaned
    std::string label;          // of the interface
    syslog::InterfaceKind kind = syslog::InterfaceKind::Udp;
    double messagesPerSecond = 0;
    double averagePerSecond = 0; // messages per second over the last `averageSeconds`, or since first seen
    double octetsPerSecond = 0;
    std::uint64_t messages = 0;
    std::uint64_t octets = 0;
    std::uint64_t refused = 0;     // by the access rules and by the per-peer limit; by host: none
    std::uint64_t connections = 0; // streams: open now; by host: none
    std::array<std::uint64_t, severityGroups> severities{};
    std::string lastText; // its tag and free-form text, cleaned, well-formed UTF-8, no control character left
};

enum class SortKey { Rate, Average, Total, Octets, Address };
constexpr std::size_t sortKeys = 5;

// What the live view shows, made from successive snapshots of the figures (one a second) and of the
// peer activity; it lays the figures out and derives no count of its own. Rates are the differences between two
// snapshots over the time between them. The table's order and scroll position are kept here, so that the layout only
// reads.
//
// The table has a row per peer, or per host name that the headers give (behind a relay every origin
// host has a row of its own). Both are kept up to date, so that switching shows rates at once. A row
// by peer counts what the receiver accepted from it; where display filters run, it counts what they
// showed, and a peer with nothing shown has no row. A row by host counts what the output showed.
class LiveModel {
public:
    static constexpr std::size_t historyLength = 60; // seconds of the rate graph
    // The span of a row's average rate: a sender that sends in bursts shows 0 most seconds, not here.
    static constexpr std::chrono::seconds averageSeconds{10};

    explicit LiveModel(const TextNormalizer& normalizer);

    void update(const Figures& figures, const PeerActivity::Snapshot& activity, syslog::TimePoint now);

    void switchGrouping(); // by peer, by host, by peer...
    bool byHost() const { return groupedByHost; }

    void nextSort(); // rate, average, total, octets, address, rate...
    SortKey sort() const { return sortKey; }
    void reverseSort(); // the same key, the other way round
    bool reversed() const { return reverse; }
    // Moves the first row shown by `rows` (negative: up), within the table and a page of `visible` rows.
    void scroll(long rows, std::size_t visible);
    std::size_t firstRow() const { return first; }

    const std::vector<InterfaceLine>& interfaces() const { return interfaceLines; }
    // The rows of the current grouping, in the order of sort().
    const std::vector<PeerRow>& peers() const { return groupedByHost ? hostTable.rows : peerTable.rows; }
    const std::deque<double>& history() const { return rates; } // messages/s of all interfaces, oldest first
    syslog::WallClock::duration running() const { return runningTime; }

private:
    // A peer's address, or a host name (the address then none).
    using RowKey = std::tuple<syslog::InterfaceId, syslog::AddressKey, std::string>;
    struct Totals {
        std::uint64_t messages = 0;
        std::uint64_t octets = 0;
    };
    // The rows of one grouping, with what their rates are reckoned from.
    struct RowTable {
        // Takes `made` as the new rows, their rates the growth since the last update `seconds` ago.
        void refresh(std::map<RowKey, PeerRow>& made, bool updatedBefore, double seconds, syslog::TimePoint now);

        std::map<RowKey, Totals> totals; // at the last update
        // Each row's messages at the updates of the last `averageSeconds`, oldest first.
        std::map<RowKey, std::deque<std::pair<syslog::TimePoint, std::uint64_t>>> samples;
        std::vector<PeerRow> rows;
    };

    InterfaceLine makeLine(const InterfaceFigures& figures, double seconds);
    void addPeers(const InterfaceFigures& figures, std::map<RowKey, PeerRow>& rows) const;
    void addActivity(const std::vector<PeerActivityRow>& activity, const std::vector<InterfaceLine>& lines,
                     std::map<RowKey, PeerRow>& rows) const;
    void addHosts(const std::vector<HostActivityRow>& activity, const std::vector<InterfaceLine>& lines,
                  std::map<RowKey, PeerRow>& rows) const;
    void applySort();
    void sortRows(std::vector<PeerRow>& rows) const;

    const TextNormalizer* normalizer;
    SortKey sortKey = SortKey::Rate;
    bool reverse = false;
    bool groupedByHost = false;
    std::size_t first = 0;
    std::optional<syslog::TimePoint> lastUpdate;
    std::map<syslog::InterfaceId, Totals> interfaceTotals; // at the last update
    std::vector<InterfaceLine> interfaceLines;
    RowTable peerTable;
    RowTable hostTable;
    std::deque<double> rates;
    syslog::WallClock::duration runningTime{};
};

const char* sortName(SortKey key); // "rate", "average", "total", "octets", "address"

// The text of a peer's message as the view shows it on one line: cleaned as the printer cleans it
// (TextNormalizer, then only well-formed UTF-8), and every control character that would still drive
// the terminal (C0 with tab and line ends, DEL, C1) shown in visible form: ^[ for ESC, \u0085 for C1.
std::string visibleText(std::string_view message, const TextNormalizer& normalizer);

} // namespace kestrun
