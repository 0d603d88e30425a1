/*
 * Runs a tmux server of its own for terminal tests. The constructor starts a detached session of
 * the given size. Capture, sendKeys and alternateScreen each run one tmux client command against
 * the same socket name. The destructor stops that server. Every client call goes through tmux(),
 * which returns the client's standard output, or an empty string when the client exits nonzero.
 */
#include "TmuxSession.hpp"

#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "e2e/ChildProcess.hpp"

namespace terminal {
namespace {

constexpr const char* tmuxProgram = "/usr/bin/tmux";

std::string uniqueSocketName() {
    static std::atomic<int> made{0};
    // The process id keeps separate test processes apart, and the counter keeps sessions within
    // one process apart; for example, the third session made in process 4242 ends in 4242-2.
    return "kestrun-test-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
}

} // namespace

TmuxSession::TmuxSession(const std::string& command, int columns, int lines)
    : socket(uniqueSocketName()) {
    // -f /dev/null makes tmux read no configuration file, so user settings cannot change the pane.
    e2e::ChildProcess start(tmuxProgram, {"-L", socket, "-f", "/dev/null", "new-session", "-d", "-x",
                                          std::to_string(columns), "-y", std::to_string(lines), command});
    running = start.waitForExit() == 0;
}

TmuxSession::~TmuxSession() {
    e2e::ChildProcess stop(tmuxProgram, {"-L", socket, "kill-server"});
    stop.waitForExit();
}

std::string TmuxSession::tmux(const std::vector<std::string>& arguments) const {
    std::vector<std::string> words{"-L", socket};
    words.insert(words.end(), arguments.begin(), arguments.end());
    e2e::ChildProcess child(tmuxProgram, words);
    // A failed client gives empty output, so capture then returns no lines and alternateScreen
    // returns false.
    if (child.waitForExit() != 0) return {};
    return child.output();
}

std::vector<std::string> TmuxSession::capture() const {
    std::vector<std::string> lines;
    std::istringstream text(tmux({"capture-pane", "-p"}));
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

void TmuxSession::sendKeys(const std::string& keys) const {
    tmux({"send-keys", keys});
}

bool TmuxSession::alternateScreen() const {
    return tmux({"display-message", "-p", "#{alternate_on}"}) == "1\n";
}

void TmuxSession::pause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

} // namespace terminal
