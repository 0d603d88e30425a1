#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "syslog/utils/kestrun/view/LiveModel.hpp"

namespace kestrun {

// How the live view is to be drawn: the terminal's size and what it can show.
struct ScreenShape {
    std::size_t columns = 80;
    std::size_t lines = 24;
    bool utf8 = true; // false: ASCII only, the graph in ASCII too
    bool paused = false;
    bool help = false; // the keys in place of the table
};

// Turns the model into the lines of one screen, top to bottom: the title, one line per interface, the
// rate graph, the peer table from the model's first row on (its header marks the sort column), the log
// pane (the last lines of `log`; no lines while it is empty) and the keys. Exactly `shape.lines` lines,
// each at most `shape.columns` columns wide; what does not fit is cut, the table's rows first. A narrow
// screen keeps the last message column: the interface column goes first, then the severities, octets,
// connections and refusals.
std::vector<std::string> layOutView(const LiveModel& model, const std::vector<std::string>& log,
                                    const ScreenShape& shape);

// How many rows of the peer table that screen shows: a page, for scrolling.
std::size_t tableRows(const LiveModel& model, const std::vector<std::string>& log, const ScreenShape& shape);

// The line of the table's header, which the screen shows in reverse video.
std::size_t headerLine(const LiveModel& model);

// The log pane's height, once it has lines: its last lines at most.
constexpr std::size_t logPaneLines = 5;

} // namespace kestrun
