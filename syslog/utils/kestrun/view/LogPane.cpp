/*
 * Replaces the default logger's sinks with a sink that passes lines on to them and, while
 * diverted, also keeps the last formatted lines for the view. base_sink calls sink_it_ and flush_
 * while holding mutex_, which divert() and lastLines() also take, so the flag and the ring stay
 * consistent across threads.
 */
#include "syslog/utils/kestrun/view/LogPane.hpp"

#include <spdlog/spdlog.h>

#include "syslog/utils/kestrun/Logger.hpp"

namespace kestrun {

std::shared_ptr<LogPane> LogPane::install(bool passOnWhileDiverted) {
    auto pane = std::make_shared<LogPane>();
    pane->passOnWhileDiverted = passOnWhileDiverted;
    pane->targets = replaceLogSinks(pane);
    return pane;
}

void LogPane::divert(bool on) {
    std::lock_guard lock(mutex_);
    diverting = on;
}

std::vector<std::string> LogPane::lastLines() {
    std::lock_guard lock(mutex_);
    return {lines.begin(), lines.end()};
}

void LogPane::sink_it_(const spdlog::details::log_msg& message) {
    // Held back only while diverted and when the sinks would write on the view's terminal.
    if (!diverting || passOnWhileDiverted) {
        for (auto& target : targets)
            if (target->should_log(message.level)) target->log(message);
    }
    if (!diverting) return;
    spdlog::memory_buf_t line;
    formatter_->format(message, line);
    std::string text(line.data(), line.size());
    // Trailing line ends are dropped so that each kept line fills one row of the pane.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    lines.push_back(std::move(text));
    // Over keptLines (50), the oldest line goes.
    if (lines.size() > keptLines) lines.pop_front();
}

void LogPane::flush_() {
    for (auto& target : targets)
        target->flush();
}

} // namespace kestrun
