#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace kestrun {

// Stands in the logger in place of its sinks. It passes every line on to them, except while the live
// view is on: then the line is kept in a ring of the last lines, for the view's log pane, and passed on
// only when the sinks write somewhere else than the view's terminal, so that nothing is written across
// the view.
class LogPane : public spdlog::sinks::base_sink<std::mutex> {
public:
    static constexpr std::size_t keptLines = 50;

    // Puts a pane in place of the default logger's sinks, which it then passes lines on to, while the
    // view is on too when `passOnWhileDiverted` (they do not write on the view's terminal). Called before
    // any other thread logs: the logger's list of sinks is not guarded.
    static std::shared_ptr<LogPane> install(bool passOnWhileDiverted);

    void divert(bool on);
    std::vector<std::string> lastLines();

protected:
    void sink_it_(const spdlog::details::log_msg& message) override;
    void flush_() override;

private:
    std::vector<spdlog::sink_ptr> targets; // the logger's own sinks
    bool passOnWhileDiverted = false;
    bool diverting = false;
    std::deque<std::string> lines; // at most `keptLines`, oldest first
};

} // namespace kestrun
