#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace terminal {

// A tmux server of the test's own (its own socket name) with one detached session of a fixed size that
// runs `command` through sh. The destructor kills that server, and only that one.
class TmuxSession {
public:
    TmuxSession(const std::string& command, int columns, int lines);
    ~TmuxSession();
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    bool started() const { return running; }
    // The text the pane shows now, one string a line.
    std::vector<std::string> capture() const;
    // Waits until `condition` holds for a capture of the pane, at most `timeout`; returns its last value.
    template <typename Condition>
    bool waitFor(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (condition(capture())) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            pause();
        }
    }
    // Types keys as tmux names them ("q", "Down", "PPage").
    void sendKeys(const std::string& keys) const;
    // Whether the pane shows its alternate screen, where full-screen programs draw.
    bool alternateScreen() const;

private:
    std::string tmux(const std::vector<std::string>& arguments) const; // standard output
    static void pause();

    std::string socket;
    bool running = false;
};

// The whole capture as one text, for messages.
std::string joined(const std::vector<std::string>& lines);

} // namespace terminal
