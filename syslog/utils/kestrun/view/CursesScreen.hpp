#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct screen; // ncurses' SCREEN

namespace kestrun {

// The one owner of ncurses: a full screen on the controlling terminal, set up by the constructor and
// restored by the destructor (the screen the terminal showed before comes back, the cursor and the
// line discipline as they were), on every way out. ncurses is not thread-safe: one thread makes, uses
// and destroys it.
//
// It writes to the terminal device that it opens itself, never to standard output, so that standard
// output stays free for the messages when it is redirected.
class CursesScreen {
public:
    enum class Key { None, Quit, Sort, Reverse, Group, Help, Pause, Up, Down, PageUp, PageDown, Resize, Other };

    // Why ncurses could not drive the terminal open on `fd` (TERM unset, unknown to terminfo, or naming a
    // terminal without cursor addressing); empty when it can. Writes nothing to the terminal.
    static std::string problemWith(int fd);

    // Throws std::runtime_error when the terminal cannot be opened or ncurses cannot drive it.
    explicit CursesScreen(const std::string& terminal);
    ~CursesScreen();
    CursesScreen(const CursesScreen&) = delete;
    CursesScreen& operator=(const CursesScreen&) = delete;

    std::size_t columns() const;
    std::size_t lines() const;

    // Replaces what the screen shows by `text`, one string a line from the top, the line `reversed` in
    // reverse video across the whole width; ncurses sends only the changes.
    void draw(const std::vector<std::string>& text, std::size_t reversed);

    // The next key pressed, or None after `timeoutMilliseconds` without one. A change of the terminal's
    // size is the key Resize.
    Key nextKey(int timeoutMilliseconds);

private:
    std::FILE* output = nullptr;
    std::FILE* input = nullptr;
    screen* terminalScreen = nullptr;
};

} // namespace kestrun
