/*
 * Builds the lines of one live-view screen from a LiveModel, using functions that keep no state of
 * their own. Formatters shorten counts and rates. allColumns and columnsFor choose the table's
 * columns for the screen width, and tableHeader and tableRow fill them through fitted and
 * appendCut. layOutView stacks the title, the interface lines, the graph, the header, the rows or
 * the help, the log pane and the keys. tableRows and layOutView both count the fixed lines through
 * fixedLines, so the page the model scrolls by is exactly the number of rows drawn.
 */
#include "syslog/utils/kestrun/view/LiveLayout.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "syslog/utils/kestrun/view/TextWidth.hpp"

namespace kestrun {
namespace {

// The log pane's lines with its rule: none while there is nothing to show.
std::size_t paneLines(const std::vector<std::string>& log) {
    // The rule plus logPaneLines lines, which are padded with blanks when the log holds fewer.
    return log.empty() ? 0 : 1 + logPaneLines;
}

// Lines other than the table's rows: title, graph, table header, log pane, keys.
std::size_t fixedLines(const LiveModel& model, const std::vector<std::string>& log) {
    // Example: two interfaces and a non-empty log give 1 + 2 + 1 + 1 + 6 + 1 = 12 lines, leaving
    // 12 rows of a 24-line screen to the table.
    return 1 + model.interfaces().size() + 1 + 1 + paneLines(log) + 1;
}

// 1234, 12.3k, 4.5M, 6.7G.
std::string humanized(double value) {
    // Examples: 9999 gives "9999", 12345 gives "12.3k", 4500000 gives "4.5M".
    if (value < 10000) return fmt::format("{:.0f}", value);
    if (value < 1e6) return fmt::format("{:.1f}k", value / 1e3);
    if (value < 1e9) return fmt::format("{:.1f}M", value / 1e6);
    return fmt::format("{:.1f}G", value / 1e9);
}

// A rate: tenths below 10, so that a slow peer does not look silent.
std::string rateText(double value) {
    // Examples: 0.4 gives "0.4"; 0 and 10 go to humanized and give "0" and "10".
    if (value > 0 && value < 10) return fmt::format("{:.1f}", value);
    return humanized(value);
}

// A count, exact as long as it fits the column.
std::string countText(std::uint64_t value, std::size_t width) {
    auto text = std::to_string(value);
    // Example: 123456789 has nine digits, so in a width of 8 it becomes "123.5M".
    return text.size() <= width ? text : humanized(static_cast<double>(value));
}

std::string runningText(syslog::WallClock::duration running) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(running).count();
    // Hours are not wrapped into days: 90061 seconds gives "25:01:01".
    return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

std::string titleLine(const LiveModel& model, const ScreenShape& shape) {
    auto line =
        fmt::format("kestrun --top   running {}   sort: {}", runningText(model.running()), sortName(model.sort()));
    if (model.byHost()) line += "   rows by host";
    if (shape.paused) line += "   PAUSED (p resumes)";
    return line;
}

std::string interfaceText(const InterfaceLine& line) {
    // An unavailable interface shows only its label and this notice, with none of its rates or
    // counts.
    if (!line.available) return fmt::format("{}  figures not available: output is blocked", line.label);
    auto text = fmt::format("{}  {} msg/s  {} oct/s", line.label, rateText(line.messagesPerSecond),
                            humanized(line.octetsPerSecond));
    // Every kind but UDP counts as a stream here: streams show connections and client-limit
    // refusals, while UDP shows kernel drops instead.
    const bool stream = line.kind != syslog::InterfaceKind::Udp;
    if (stream) text += fmt::format("  {} conn", line.connections);
    text += fmt::format("  refused: {} by rules, {} by peer limit", line.refusedByRules, line.refusedByPeerLimit);
    if (stream)
        text += fmt::format(", {} at client limit", line.refusedAtClientLimit);
    else
        text += fmt::format("  kernel drops {}", line.droppedByKernel);
    text += fmt::format("  cut {}", line.cut);
    if (line.kind == syslog::InterfaceKind::Tls)
        text += fmt::format("  failed TLS handshakes {}", line.failedHandshakes);
    if (line.hidden) text += fmt::format("  hidden {}", *line.hidden);
    return text;
}

// All interfaces' messages per second over the last minute, newest on the right, scaled to the peak.
std::string graphLine(const LiveModel& model, const ScreenShape& shape) {
    // Both scales have eight levels, so the one index computed below picks the same height in
    // either.
    static constexpr std::string_view blocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
    static constexpr std::string_view ascii = "_.-:=+*#";
    const auto& history = model.history();
    const double peak = history.empty() ? 0.0 : *std::max_element(history.begin(), history.end());
    std::string line = "msg/s ";
    // Left padding keeps a history shorter than a minute right-aligned at the full graph width;
    // the model keeps at most historyLength samples.
    line.append(LiveModel::historyLength - history.size(), ' ');
    for (const double value : history) {
        if (value <= 0 || peak <= 0) {
            line += ' ';
            continue;
        }
        // Example: with a peak of 200, a value of 50 gives 50/200*8 = 2, the third level, and the
        // peak itself gives 8, held to 7, the tallest mark.
        const auto level = std::min<std::size_t>(7, static_cast<std::size_t>(value / peak * 8));
        if (shape.utf8)
            line += blocks[level];
        else
            line += ascii[level];
    }
    // "now" is the newest sample, the last one in the history.
    line += fmt::format("  now {}/s  peak {}/s (last {} s)", rateText(history.empty() ? 0.0 : history.back()),
                        rateText(peak), LiveModel::historyLength);
    return line;
}

// One column of the peer table before the last message, which takes what is left.
struct Column {
    std::string_view title;
    std::size_t width;
    bool right;    // aligned right, with its width counting the space before it
    int dropOrder; // 0: always shown; else the lowest goes first when the last message has no room
    // The sort key this column displays, marked in the header when it is the current one; none for
    // columns the view cannot sort by.
    std::optional<SortKey> key;
    // Makes a row's cell from the column's width; fitted then aligns it in the column.
    std::string (*text)(const PeerRow&, std::size_t width);
};

std::string severityText(const PeerRow& row, std::size_t group, std::size_t width) {
    // width - 1 keeps the space that separates right-aligned columns, so a count that would fill
    // the whole width is humanized instead. Groups 0 to 3 are ERR, WARN, INFO and DEBUG.
    return countText(row.severities[group], width - 1);
}

std::string none(const PeerRow&, std::size_t) {
    return "-";
}

// The columns in the order shown; the address and interface columns take their width from the rows.
// Rows by host have no refusals or connections: those belong to a peer.
std::vector<Column> allColumns(const std::vector<PeerRow>& rows, bool byHost) {
    // The starting widths are those of the titles: four for PEER or HOST, nine for INTERFACE.
    std::size_t address = 4, label = 9;
    for (const auto& row : rows) {
        address = std::max(address, row.addressText.size());
        label = std::max(label, row.label.size());
    }
    // The peer column gets its longest address plus two spaces, capped at 41, and the interface
    // column is capped at 30, so one long name cannot squeeze out the last message.
    return {
        {byHost ? "HOST" : "PEER", std::min<std::size_t>(address + 2, 41), false, 0, SortKey::Address,
         [](const PeerRow& row, std::size_t) { return row.addressText; }},
        {"INTERFACE", std::min<std::size_t>(label, 30), false, 1, std::nullopt,
         [](const PeerRow& row, std::size_t) { return row.label; }},
        {"MSG/S", 7, true, 0, SortKey::Rate,
         [](const PeerRow& row, std::size_t) { return rateText(row.messagesPerSecond); }},
        {"AVG10", 7, true, 0, SortKey::Average,
         [](const PeerRow& row, std::size_t) { return rateText(row.averagePerSecond); }},
        {"TOTAL", 9, true, 0, SortKey::Total,
         [](const PeerRow& row, std::size_t width) { return countText(row.messages, width - 1); }},
        {"OCT/S", 8, true, 6, SortKey::Octets,
         [](const PeerRow& row, std::size_t) { return humanized(row.octetsPerSecond); }},
        {"REFUSED", 8, true, 8, std::nullopt,
         byHost ? none : [](const PeerRow& row, std::size_t width) { return countText(row.refused, width - 1); }},
        {"CONN", 5, true, 7, std::nullopt,
         byHost ? none : [](const PeerRow& row, std::size_t width) {
             // A UDP peer has no connections, so it shows a dash rather than 0.
             return row.kind != syslog::InterfaceKind::Udp ? countText(row.connections, width - 1) : std::string("-");
         }},
        {"ERR", 6, true, 5, std::nullopt,
         [](const PeerRow& row, std::size_t width) { return severityText(row, 0, width); }},
        {"WARN", 6, true, 4, std::nullopt,
         [](const PeerRow& row, std::size_t width) { return severityText(row, 1, width); }},
        {"INFO", 6, true, 3, std::nullopt,
         [](const PeerRow& row, std::size_t width) { return severityText(row, 2, width); }},
        {"DEBUG", 6, true, 2, std::nullopt,
         [](const PeerRow& row, std::size_t width) { return severityText(row, 3, width); }},
    };
}

// The columns that leave the last message `minimumLastMessage` columns of `screenColumns`: the interface
// column goes first (one interface needs none), then the severities, the octets, the connections and the
// refusals. The peer, its rates and its total always stay.
std::vector<Column> columnsFor(const std::vector<PeerRow>& rows, bool byHost, std::size_t screenColumns) {
    constexpr std::size_t minimumLastMessage = 20;
    auto columns = allColumns(rows, byHost);
    // The width of the columns plus the two spaces before the last message.
    const auto used = [&] {
        std::size_t width = 2; // before the last message
        for (const auto& column : columns)
            width += column.width;
        return width;
    };
    // Each pass removes one drop order while room is short. Example: 80 columns and four-character
    // peers give 85 used, and 105 with the message. Dropping INTERFACE brings the total to 96,
    // DEBUG to 90, INFO to 84 and WARN to 78, where it stops. Columns of order 0 stay even if the
    // message then gets less than 20.
    for (int order = 1; order <= 8 && used() + minimumLastMessage > screenColumns; ++order)
        std::erase_if(columns, [order](const Column& column) { return column.dropOrder == order; });
    return columns;
}

std::string tableHeader(const std::vector<Column>& columns, const LiveModel& model, bool utf8) {
    std::string line;
    for (const auto& column : columns) {
        std::string title(column.title);
        // The arrow turns to the up form while the model's order is reversed.
        if (column.key == model.sort())
            title = (utf8 ? (model.reversed() ? "▲" : "▼") : (model.reversed() ? "^" : "v")) + title;
        line += fitted(title, column.width, utf8, column.right);
    }
    return line + "  LAST MESSAGE";
}

std::string tableRow(const PeerRow& row, const std::vector<Column>& columns, std::size_t screenColumns, bool utf8) {
    std::string line;
    for (const auto& column : columns)
        line += fitted(column.text(row, column.width), column.width, utf8, column.right);
    line += "  ";
    // Measured in display columns rather than octets, so multi-octet characters in the cells do
    // not shrink or grow the room left.
    const auto used = displayWidth(line, utf8);
    // The last message gets whatever width remains, and nothing once the columns fill the screen.
    if (used < screenColumns) appendCut(line, row.lastText, screenColumns - used, utf8);
    return line;
}

// What the keys do, in place of the table while `?` holds it.
const std::vector<std::string>& helpLines() {
    static const std::vector<std::string> lines = {
        "Keys",
        "  s       sort by the next column: rate, 10-second average, total, octets, address",
        "  r       reverse the order",
        "  g       a row per host that the messages name, or per peer (g again)",
        "  p       pause the view (the counts go on)",
        "  Up Down PgUp PgDn  scroll",
        "  ?       this help; ? again returns to the table",
        "  q       quit, as Ctrl+C does",
        "",
        "MSG/S: the last second; AVG10: the last 10 seconds; TOTAL: since the start.",
    };
    return lines;
}

std::string keysLine(const LiveModel& model, std::size_t shown, bool utf8) {
    const auto& rows = model.peers();
    // Shown counting from one; an empty table reads "rows 0-0 of 0".
    const auto first = rows.empty() ? 0 : model.firstRow() + 1;
    // Clamped to the row count, so a partial last page shows, for example, "rows 21-25 of 25".
    const auto last = std::min(rows.size(), model.firstRow() + shown);
    return fmt::format(
        "s sort ({})  r reverse  g {}  p pause  {} PgUp PgDn scroll  ? help  q quit   rows {}-{} of {}",
        sortName(model.sort()), model.byHost() ? "peer" : "host", utf8 ? "↑↓" : "Up Down", first, last, rows.size());
}

} // namespace

std::size_t headerLine(const LiveModel& model) {
    return 1 + model.interfaces().size() + 1;
}

std::size_t tableRows(const LiveModel& model, const std::vector<std::string>& log, const ScreenShape& shape) {
    const auto fixed = fixedLines(model, log);
    // A screen no taller than the fixed lines gives the table no rows instead of wrapping around.
    return shape.lines > fixed ? shape.lines - fixed : 0;
}

std::vector<std::string> layOutView(const LiveModel& model, const std::vector<std::string>& log,
                                    const ScreenShape& shape) {
    std::vector<std::string> lines;
    lines.push_back(titleLine(model, shape));
    for (const auto& interface : model.interfaces())
        lines.push_back(interfaceText(interface));
    lines.push_back(graphLine(model, shape));

    const auto& rows = model.peers();
    const auto columns = columnsFor(rows, model.byHost(), shape.columns);
    lines.push_back(tableHeader(columns, model, shape.utf8));
    const auto space = tableRows(model, log, shape);
    // Counts the rows from firstRow on; a firstRow beyond the end leaves 0.
    const auto shown = std::min(space, rows.size() - std::min(rows.size(), model.firstRow()));
    // The help takes the rows' place, is cut to their space and padded to it, so the log pane and
    // keys stay where they were.
    if (shape.help) {
        const auto& help = helpLines();
        lines.insert(lines.end(), help.begin(),
                     help.begin() + static_cast<std::ptrdiff_t>(std::min(space, help.size())));
        lines.insert(lines.end(), space - std::min(space, help.size()), std::string());
    } else {
        for (std::size_t i = 0; i < shown; ++i)
            lines.push_back(tableRow(rows[model.firstRow() + i], columns, shape.columns, shape.utf8));
        // The log pane keeps its place at the bottom, however few rows the table has.
        lines.insert(lines.end(), space - shown, std::string());
    }
    if (!log.empty()) {
        // A rule as wide as the screen, starting with "-log-"; on a screen narrower than five
        // columns this makes the line longer, and the final cut trims it.
        lines.push_back(std::string(shape.columns, '-').replace(0, std::min<std::size_t>(5, shape.columns), "-log-"));
        const auto logShown = std::min(log.size(), logPaneLines);
        // Only the newest logPaneLines entries of the log are shown.
        lines.insert(lines.end(), log.end() - static_cast<std::ptrdiff_t>(logShown), log.end());
        lines.insert(lines.end(), logPaneLines - logShown, std::string());
    }
    lines.push_back(keysLine(model, shown, shape.utf8));

    // When the fixed lines alone are taller than the screen, the table already has no rows, and
    // resize drops lines from the bottom, the keys line first.
    lines.resize(shape.lines);
    for (auto& line : lines) {
        std::string cut;
        // Each line is rebuilt cut to the screen's width in display columns.
        appendCut(cut, line, shape.columns, shape.utf8);
        line = std::move(cut);
    }
    return lines;
}

} // namespace kestrun
