#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "syslog/utils/kestrun/Figures.hpp"
#include "syslog/utils/kestrun/output/TextNormalizer.hpp"
#include "syslog/utils/kestrun/view/PeerActivity.hpp"

namespace kestrun {

class LogPane;

// The live view of --top: a full screen on the controlling terminal, redrawn once a second from the
// figures and at once on a key or a resize, until the program stops. It runs on a thread of
// its own, which alone uses ncurses (see CursesScreen); the log lines go to its pane while it is on, and
// to standard error as well when that is not the view's terminal.
class LiveView {
public:
    // The figures of the running interfaces, as takeFigures(patience) makes them; none when they could not
    // be had.
    using FiguresSource = std::function<std::optional<Figures>()>;
    // Asks the program to stop with an exit status, as a stop signal does (q: 0; a failed view: 2).
    using ProgramStop = std::function<void(int exitStatus)>;

    // Checks that there is a controlling terminal that ncurses can drive and prepares the view: the log
    // pane takes the logger's place, and the signals that the view's thread alone must take (a resize,
    // Ctrl+Z) are blocked in this thread and every thread it makes. Called before any other thread exists.
    // Null, after an error line, when there is no terminal to draw on. `charset`: of the messages' text
    // (empty: UTF-8).
    static std::unique_ptr<LiveView> open(const std::string& charset);

    ~LiveView(); // close()
    LiveView(const LiveView&) = delete;
    LiveView& operator=(const LiveView&) = delete;

    // The table that the message handler fills with each peer's last message and severities.
    std::shared_ptr<PeerActivity> activity() const { return peerActivity; }
    // True when standard output is the terminal the view draws on: the messages are then not printed.
    bool replacesOutput() const { return outputIsTerminal; }

    // Starts the view's thread: it takes over the terminal and the log.
    void start(FiguresSource figures, ProgramStop stopProgram);
    // Ends the thread, restores the terminal and gives the log back to standard error. Safe to call again.
    void close();

private:
    LiveView(std::string terminal, bool utf8, bool outputIsTerminal, const std::string& charset);
    void run();
    void runScreen();

    std::string terminal; // the controlling terminal's device
    bool utf8;            // the terminal shows UTF-8 (the locale's character set)
    bool outputIsTerminal;
    TextNormalizer normalizer;
    std::shared_ptr<PeerActivity> peerActivity;
    std::shared_ptr<LogPane> pane;
    FiguresSource figures;
    ProgramStop stopProgram;
    std::atomic<bool> closing{false};
    std::thread thread;
};

} // namespace kestrun
