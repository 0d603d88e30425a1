/*
 * Opens the live view on the controlling terminal and runs its screen loop on a thread of its own.
 * open() checks the terminal and blocks the resize and stop signals in the calling thread. It then
 * makes the view and installs the log pane. start() stores the figures source and the stop
 * callback, then starts the thread; run() unblocks those signals there alone. runScreen() feeds a
 * LiveModel from the figures once a second, draws when something changed, and applies each key to
 * the model and to its paused copy. close() sets the flag the loop polls and joins the thread.
 */
#include "syslog/utils/kestrun/view/LiveView.hpp"

#include <fcntl.h>
#include <langinfo.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>

#include <spdlog/spdlog.h>

#include "syslog/utils/kestrun/view/CursesScreen.hpp"
#include "syslog/utils/kestrun/view/LiveLayout.hpp"
#include "syslog/utils/kestrun/view/LiveModel.hpp"
#include "syslog/utils/kestrun/view/LogPane.hpp"

namespace kestrun {
namespace {

constexpr const char* controllingTerminal = "/dev/tty";
constexpr std::chrono::seconds sampleInterval{1};
// The longest wait for a key: how soon the thread sees that the view is to close.
constexpr std::chrono::milliseconds keyWait{100};

// A resize and Ctrl+Z: ncurses handles them, on the view's thread alone.
sigset_t viewSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGWINCH);
    sigaddset(&signals, SIGTSTP);
    return signals;
}

// A descriptor is our controlling terminal, the one the view draws on, when it is a terminal whose
// session is ours.
bool isControllingTerminal(int fd) {
    return ::isatty(fd) == 1 && ::tcgetsid(fd) == ::getsid(0);
}

bool localeIsUtf8() {
    return std::strcmp(::nl_langinfo(CODESET), "UTF-8") == 0;
}

} // namespace

std::unique_ptr<LiveView> LiveView::open(const std::string& charset) {
    // The descriptor serves only the check below and is closed at once; the screen opens the
    // device again by its name. O_NOCTTY keeps the open from making it a controlling terminal.
    const int fd = ::open(controllingTerminal, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        spdlog::error("[Utility] --top draws on the controlling terminal, and there is none ({}: {}).",
                      controllingTerminal, std::system_category().message(errno));
        return nullptr;
    }
    const auto problem = CursesScreen::problemWith(fd);
    ::close(fd);
    if (!problem.empty()) {
        spdlog::error("[Utility] --top cannot draw on the controlling terminal: {}.", problem);
        return nullptr;
    }
    const auto signals = viewSignals();
    // Blocked before the view's thread exists, so that thread and every later one start with the
    // mask, and only the view's thread, which unblocks them in run(), takes a resize or Ctrl+Z.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::unique_ptr<LiveView> view(
        new LiveView(controllingTerminal, localeIsUtf8(), isControllingTerminal(STDOUT_FILENO), charset));
    // Standard error elsewhere (a file, a pipe) gets every line as well: nothing is drawn across the view there.
    view->pane = LogPane::install(!isControllingTerminal(STDERR_FILENO));
    return view;
}

LiveView::LiveView(std::string terminal, bool utf8, bool outputIsTerminal, const std::string& charset)
    : terminal(std::move(terminal))
    , utf8(utf8)
    , outputIsTerminal(outputIsTerminal)
    , peerActivity(std::make_shared<PeerActivity>()) {
    normalizer.configure(charset);
}

LiveView::~LiveView() {
    close();
}

void LiveView::start(FiguresSource figuresSource, ProgramStop stop) {
    figures = std::move(figuresSource);
    stopProgram = std::move(stop);
    // The two callbacks are stored before the thread starts, because run() calls them from that
    // thread.
    thread = std::thread([this] { run(); });
}

void LiveView::close() {
    // The loop checks this flag on each pass, and no pass waits for a key longer than keyWait, so
    // the join returns within about 100 ms of a running loop.
    closing = true;
    if (thread.joinable()) thread.join();
}

void LiveView::run() {
    const auto signals = viewSignals();
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    try {
        runScreen();
    } catch (const std::exception& error) {
        // The screen is already gone when the exception gets here, so the diversion ends first and
        // the error line reaches the logger's own sinks instead of only the pane's ring.
        pane->divert(false);
        spdlog::error("[Utility] The live view has failed: {}", error.what());
        stopProgram(2);
    }
    // Reached after a normal end as well; setting the flag to false a second time changes nothing.
    pane->divert(false);
}

void LiveView::runScreen() {
    CursesScreen screen(terminal); // restores the terminal however this function is left
    pane->divert(true);
    LiveModel model(normalizer);
    std::optional<LiveModel> frozen; // what a paused view shows; the live model goes on counting
    auto nextSample = std::chrono::steady_clock::now();
    bool redraw = true;
    bool help = false;
    while (!closing) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextSample) {
            // No figures: the receiver was busy. The view shows the last ones until the next second.
            if (const auto current = figures())
                model.update(*current, peerActivity->snapshot(), syslog::WallClock::now());
            // If the loop is late, the next sample is taken on the next pass instead of once for
            // every missed second: due at 10 s and reached at 13 s, the next is due at max(11, 13)
            // = 13, then 14.
            nextSample = std::max(nextSample + sampleInterval, now);
            // On a paused view, the timer alone does not cause a redraw; only keys do.
            redraw = redraw || !frozen;
        }
        const ScreenShape shape{screen.columns(), screen.lines(), utf8, frozen.has_value(), help};
        auto& shown = frozen ? *frozen : model;
        // Read on every pass because the log lines take rows from the table, and so change the
        // page size below.
        const auto log = pane->lastLines();
        if (redraw) {
            screen.draw(layOutView(shown, log, shape), headerLine(shown));
            redraw = false;
        }
        // The key wait ends at the next sample, but never lasts longer than keyWait: a sample due
        // in 350 ms gives 100 ms, and one overdue gives 0.
        const auto wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(nextSample - now),
                                     std::chrono::milliseconds(0), keyWait);
        // At least one row, so that PageUp and PageDown always move.
        const auto page = static_cast<long>(std::max<std::size_t>(1, tableRows(shown, log, shape)));
        // Both models scroll, so that ending a pause keeps the same position.
        auto scroll = [&](long rows) {
            model.scroll(rows, static_cast<std::size_t>(page));
            if (frozen) frozen->scroll(rows, static_cast<std::size_t>(page));
        };
        switch (screen.nextKey(static_cast<int>(wait.count()))) {
        case CursesScreen::Key::Quit:
            stopProgram(0);
            break;
        case CursesScreen::Key::Sort:
            model.nextSort();
            if (frozen) frozen->nextSort();
            break;
        case CursesScreen::Key::Reverse:
            model.reverseSort();
            if (frozen) frozen->reverseSort();
            break;
        case CursesScreen::Key::Group:
            peerActivity->recordHosts();
            model.switchGrouping();
            if (frozen) frozen->switchGrouping();
            break;
        case CursesScreen::Key::Help:
            help = !help;
            break;
        case CursesScreen::Key::Pause:
            if (frozen)
                frozen.reset();
            else
                frozen = model;
            break;
        case CursesScreen::Key::Up:
            scroll(-1);
            break;
        case CursesScreen::Key::Down:
            scroll(1);
            break;
        case CursesScreen::Key::PageUp:
            scroll(-page);
            break;
        case CursesScreen::Key::PageDown:
            scroll(page);
            break;
        case CursesScreen::Key::None:
        case CursesScreen::Key::Other:
            // A timeout or an unused key skips the redraw below.
            continue;
        case CursesScreen::Key::Resize:
            // The shape is read on every pass, so the redraw below uses the new size.
            break;
        }
        redraw = true;
    }
}

} // namespace kestrun
