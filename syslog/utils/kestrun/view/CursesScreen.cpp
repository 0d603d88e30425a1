/*
 * Drives the terminal through ncurses. problemWith checks, without drawing anything, that TERM
 * names a terminfo entry with cursor addressing. The constructor opens the terminal device twice,
 * once to write and once to read, builds a screen on those two streams with newterm and makes it
 * current. draw and nextKey then work on stdscr, and the destructor ends the screen and closes
 * both streams. keyOf maps the raw codes of getch to Key, treating upper and lower case letters
 * alike.
 */
#include "syslog/utils/kestrun/view/CursesScreen.hpp"

#include <cstdlib>
#include <stdexcept>

#include <curses.h>
#include <term.h>
// term.h names capabilities with macros; these two would stand for our own members.
#undef columns
#undef lines

namespace kestrun {
namespace {

// ERR is what getch returns when the timeout passes without a key, hence None; every code not
// listed becomes Other.
CursesScreen::Key keyOf(int key) {
    switch (key) {
    case ERR:
        return CursesScreen::Key::None;
    case 'q':
    case 'Q':
        return CursesScreen::Key::Quit;
    case 's':
    case 'S':
        return CursesScreen::Key::Sort;
    case 'r':
    case 'R':
        return CursesScreen::Key::Reverse;
    case 'g':
    case 'G':
        return CursesScreen::Key::Group;
    case '?':
        return CursesScreen::Key::Help;
    case 'p':
    case 'P':
        return CursesScreen::Key::Pause;
    case KEY_UP:
        return CursesScreen::Key::Up;
    case KEY_DOWN:
        return CursesScreen::Key::Down;
    case KEY_PPAGE:
        return CursesScreen::Key::PageUp;
    case KEY_NPAGE:
        return CursesScreen::Key::PageDown;
    case KEY_RESIZE:
        return CursesScreen::Key::Resize;
    default:
        return CursesScreen::Key::Other;
    }
}

} // namespace

std::string CursesScreen::problemWith(int fd) {
    const char* name = std::getenv("TERM");
    // Checked first so that an unset or empty TERM gets its own message instead of the
    // unknown-type one.
    if (!name || !*name) return "TERM is not set";
    int error = 0;
    // With a null name setupterm reads TERM itself, and because an error pointer is passed it
    // reports failure by its return value instead of printing and exiting.
    if (setupterm(nullptr, fd, &error) != OK) return std::string("the terminal type '") + name + "' is not known";
    // Without cursor addressing (dumb, a printing terminal) ncurses falls back on drawing line after line,
    // which scrolls the view into garbage.
    const char* moveCursor = tigetstr("cup");
    // tigetstr gives null when the entry lacks "cup" and (char*)-1 when "cup" is not a string
    // capability; both count as no cursor addressing.
    const bool addressable = moveCursor != nullptr && moveCursor != reinterpret_cast<const char*>(-1);
    // The terminal set up only for this check is freed, so the constructor's newterm starts on its
    // own.
    del_curterm(cur_term);
    if (!addressable) return std::string("the terminal type '") + name + "' cannot move the cursor";
    return {};
}

CursesScreen::CursesScreen(const std::string& terminal) {
    // The "e" in the mode asks for close-on-exec; newterm needs the output stream, so without it
    // no screen is attempted.
    output = std::fopen(terminal.c_str(), "we");
    input = std::fopen(terminal.c_str(), "re");
    if (output) terminalScreen = newterm(nullptr, output, input);
    // Both streams that did open are closed here because a constructor that throws never reaches
    // the destructor.
    if (!terminalScreen) {
        if (output) std::fclose(output);
        if (input) std::fclose(input);
        throw std::runtime_error("the terminal " + terminal + " cannot be driven (is TERM set?)");
    }
    // Makes the new screen current so that the stdscr calls below and in draw act on it.
    set_term(terminalScreen);
    cbreak(); // keys at once, and Ctrl+C still stops kestrun as it does without the view
    noecho();
    keypad(stdscr, TRUE);
    curs_set(0);
}

CursesScreen::~CursesScreen() {
    // endwin restores the terminal before delscreen frees the screen, and the streams close last
    // because the screen writes through them.
    endwin();
    delscreen(terminalScreen);
    std::fclose(output);
    std::fclose(input);
}

std::size_t CursesScreen::columns() const {
    // COLS and LINES are ncurses globals that follow resizes; a negative value is taken as 0.
    return static_cast<std::size_t>(COLS > 0 ? COLS : 0);
}

std::size_t CursesScreen::lines() const {
    return static_cast<std::size_t>(LINES > 0 ? LINES : 0);
}

void CursesScreen::draw(const std::vector<std::string>& text, std::size_t reversed) {
    erase();
    // Lines past the screen's height are not drawn.
    for (std::size_t line = 0; line < text.size() && line < lines(); ++line) {
        if (line == reversed) {
            attron(A_REVERSE);
            // The whole row is filled with reversed spaces first, so the highlight spans the width
            // and not just the text.
            mvhline(static_cast<int>(line), 0, ' ', static_cast<int>(columns()));
        }
        mvaddstr(static_cast<int>(line), 0, text[line].c_str());
        if (line == reversed) attroff(A_REVERSE);
    }
    // erase and the additions only change ncurses' copy of the screen; nothing reaches the
    // terminal until refresh, so each frame appears whole.
    refresh();
}

CursesScreen::Key CursesScreen::nextKey(int timeoutMilliseconds) {
    // Sets how long getch waits: a negative value blocks, 0 returns at once.
    timeout(timeoutMilliseconds);
    return keyOf(getch());
}

} // namespace kestrun
