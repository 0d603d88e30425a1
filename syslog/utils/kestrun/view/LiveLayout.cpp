#include "syslog/utils/kestrun/view/LiveLayout.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "syslog/utils/kestrun/view/TextWidth.hpp"

namespace kestrun {
namespace {

// Lines other than the table's rows: title, graph, table header, log pane with its rule, keys.
std::size_t fixedLines(const LiveModel& model) {
    return 1 + model.interfaces().size() + 1 + 1 + (1 + logPaneLines) + 1;
}

// 1234, 12.3k, 4.5M, 6.7G.
std::string humanized(double value) {
    if (value < 10000) return fmt::format("{:.0f}", value);
    if (value < 1e6) return fmt::format("{:.1f}k", value / 1e3);
    if (value < 1e9) return fmt::format("{:.1f}M", value / 1e6);
    return fmt::format("{:.1f}G", value / 1e9);
}

// A rate: tenths below 10, so that a slow peer does not look silent.
std::string rateText(double value) {
    if (value > 0 && value < 10) return fmt::format("{:.1f}", value);
    return humanized(value);
}

// A count, exact as long as it fits the column.
std::string countText(std::uint64_t value, std::size_t width) {
    auto text = std::to_string(value);
    return text.size() <= width ? text : humanized(static_cast<double>(value));
}

std::string runningText(syslog::WallClock::duration running) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(running).count();
    return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

std::string titleLine(const LiveModel& model, const ScreenShape& shape) {
    auto line =
        fmt::format("kestrun --top   running {}   sort: {}", runningText(model.running()), sortName(model.sort()));
    if (shape.paused) line += "   PAUSED (p resumes)";
    return line;
}

std::string interfaceText(const InterfaceLine& line) {
    if (!line.available) return fmt::format("{}  figures not available: output is blocked", line.label);
    auto text = fmt::format("{}  {} msg/s  {} oct/s", line.label, rateText(line.messagesPerSecond),
                            humanized(line.octetsPerSecond));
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
    static constexpr std::string_view blocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
    static constexpr std::string_view ascii = "_.-:=+*#";
    const auto& history = model.history();
    const double peak = history.empty() ? 0.0 : *std::max_element(history.begin(), history.end());
    std::string line = "msg/s ";
    line.append(LiveModel::historyLength - history.size(), ' ');
    for (const double value : history) {
        if (value <= 0 || peak <= 0) {
            line += ' ';
            continue;
        }
        const auto level = std::min<std::size_t>(7, static_cast<std::size_t>(value / peak * 8));
        if (shape.utf8)
            line += blocks[level];
        else
            line += ascii[level];
    }
    line += fmt::format("  now {}/s  peak {}/s (last {} s)", rateText(history.empty() ? 0.0 : history.back()),
                        rateText(peak), LiveModel::historyLength);
    return line;
}

// The widths of the table's columns; the last message takes what is left.
struct Columns {
    std::size_t address = 4;
    std::size_t label = 9;
    static constexpr std::size_t rate = 7, total = 9, octets = 8, refused = 8, connections = 5, severity = 6;
};

Columns columnsFor(const std::vector<PeerRow>& rows) {
    Columns columns;
    for (const auto& row : rows) {
        columns.address = std::max(columns.address, row.addressText.size());
        columns.label = std::max(columns.label, row.label.size());
    }
    columns.address = std::min<std::size_t>(columns.address, 39);
    columns.label = std::min<std::size_t>(columns.label, 30);
    return columns;
}

std::string tableHeader(const Columns& c, bool utf8) {
    std::string line = fitted("PEER", c.address, utf8) + "  " + fitted("INTERFACE", c.label, utf8);
    for (const auto& [title, width] : {std::pair{"MSG/S", c.rate},
                                       {"TOTAL", c.total},
                                       {"OCT/S", c.octets},
                                       {"REFUSED", c.refused},
                                       {"CONN", c.connections},
                                       {"ERR", c.severity},
                                       {"WARN", c.severity},
                                       {"INFO", c.severity},
                                       {"DEBUG", c.severity}})
        line += fitted(title, width, utf8, true);
    return line + "  LAST MESSAGE";
}

std::string tableRow(const PeerRow& row, const Columns& c, std::size_t columns, bool utf8) {
    std::string line = fitted(row.addressText, c.address, utf8) + "  " + fitted(row.label, c.label, utf8);
    const bool stream = row.kind != syslog::InterfaceKind::Udp;
    line += fitted(rateText(row.messagesPerSecond), c.rate, utf8, true);
    line += fitted(countText(row.messages, c.total - 1), c.total, utf8, true);
    line += fitted(humanized(row.octetsPerSecond), c.octets, utf8, true);
    line += fitted(countText(row.refused, c.refused - 1), c.refused, utf8, true);
    line += fitted(stream ? countText(row.connections, c.connections - 1) : "-", c.connections, utf8, true);
    for (const auto count : row.severities)
        line += fitted(countText(count, c.severity - 1), c.severity, utf8, true);
    line += "  ";
    const auto used = displayWidth(line, utf8);
    if (used < columns) appendCut(line, row.lastText, columns - used, utf8);
    return line;
}

std::string keysLine(const LiveModel& model, std::size_t shown, bool utf8) {
    const auto& rows = model.peers();
    const auto first = rows.empty() ? 0 : model.firstRow() + 1;
    const auto last = std::min(rows.size(), model.firstRow() + shown);
    return fmt::format("s sort ({})  p pause  {} PgUp PgDn scroll  q quit   rows {}-{} of {}", sortName(model.sort()),
                       utf8 ? "↑↓" : "Up Down", first, last, rows.size());
}

} // namespace

std::size_t tableRows(const LiveModel& model, const std::vector<std::string>&, const ScreenShape& shape) {
    const auto fixed = fixedLines(model);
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
    const auto columns = columnsFor(rows);
    lines.push_back(tableHeader(columns, shape.utf8));
    const auto shown = std::min(tableRows(model, log, shape), rows.size() - std::min(rows.size(), model.firstRow()));
    for (std::size_t i = 0; i < shown; ++i)
        lines.push_back(tableRow(rows[model.firstRow() + i], columns, shape.columns, shape.utf8));
    // The log pane keeps its place at the bottom, however few rows the table has.
    lines.insert(lines.end(), tableRows(model, log, shape) - shown, std::string());
    lines.push_back(std::string(shape.columns, '-').replace(0, std::min<std::size_t>(5, shape.columns), "-log-"));
    const auto logShown = std::min(log.size(), logPaneLines);
    lines.insert(lines.end(), log.end() - static_cast<std::ptrdiff_t>(logShown), log.end());
    lines.insert(lines.end(), logPaneLines - logShown, std::string());
    lines.push_back(keysLine(model, shown, shape.utf8));

    lines.resize(shape.lines);
    for (auto& line : lines) {
        std::string cut;
        appendCut(cut, line, shape.columns, shape.utf8);
        line = std::move(cut);
    }
    return lines;
}

} // namespace kestrun
