#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TmuxSession.hpp"
#include "e2e/ChildProcess.hpp"
#include "e2e/StreamClient.hpp"

namespace {

namespace fs = std::filesystem;
using terminal::joined;
using terminal::TmuxSession;

constexpr int columns = 160;
constexpr int lines = 50;

// A folder of the test's own for kestrun's standard error, its exit status and its standard output.
struct Scratch {
    Scratch() {
        static std::atomic<int> made{0};
        folder = fs::temp_directory_path() /
                 ("kestrun-live-view-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
        fs::create_directories(folder);
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    fs::path file(const std::string& name) const { return folder / name; }
    fs::path folder;
};

std::string quoted(const std::string& word) {
    std::string text = "'";
    for (const char c : word)
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

std::string contents(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The shell line that the terminal runs: kestrun in a UTF-8 locale with its standard error in a file
// (and its standard output too, when given), its process id in the file "pid", then its exit status
// written down, then a marker that shows that the shell has the terminal back. `terminalType`, when
// given, is kestrun's TERM.
std::string command(const std::vector<std::string>& arguments, const Scratch& scratch,
                    const std::string& outputFile = {}, const std::string& terminalType = {}) {
    // Bounded even if the test dies before it presses q: the session, and its tmux server with it, ends.
    // --foreground keeps kestrun in the terminal's foreground process group, where it may read the keys.
    std::string line = "LANG=C.UTF-8 LC_ALL=C.UTF-8 ";
    if (!terminalType.empty()) line += "TERM=" + quoted(terminalType) + " ";
    // The shell that timeout starts writes its own id down and becomes kestrun.
    line += "timeout --foreground 90 sh -c " +
            quoted("echo $$ >" + quoted(scratch.file("pid").string()) + "; exec \"$0\" \"$@\"") + " " +
            quoted(KESTRUN_BINARY);
    for (const auto& argument : arguments)
        line += " " + quoted(argument);
    line += " 2>" + quoted(scratch.file("stderr").string());
    if (!outputFile.empty()) line += " >" + quoted(outputFile);
    line += "; echo \"status $?\" >" + quoted(scratch.file("status").string()) + "; echo KESTRUN-ENDED; exec sleep 30";
    return line;
}

// One row of the peer table as the pane shows it, split at the blanks.
struct Row {
    std::string address;
    std::string label;
    double rate = 0, average = 0;
    unsigned long long total = 0, refused = 0, err = 0, warn = 0;
    std::string text; // the last message, from its first word on
};

std::vector<Row> rows(const std::vector<std::string>& screen) {
    std::vector<Row> found;
    for (const auto& line : screen) {
        if (line.rfind("127.0.0.", 0) != 0) continue;
        std::istringstream words(line);
        Row row;
        std::string octetsPerSecond, connections, info, debug;
        words >> row.address >> row.label >> row.rate >> row.average >> row.total >> octetsPerSecond >> row.refused >>
            connections >> row.err >> row.warn >> info >> debug;
        std::getline(words >> std::ws, row.text);
        found.push_back(row);
    }
    return found;
}

std::vector<std::string> order(const std::vector<std::string>& screen) {
    std::vector<std::string> addresses;
    for (const auto& row : rows(screen))
        addresses.push_back(row.address);
    return addresses;
}

const Row* rowOf(const std::vector<Row>& table, const std::string& address) {
    const auto found = std::find_if(table.begin(), table.end(), [&](const Row& row) { return row.address == address; });
    return found == table.end() ? nullptr : &*found;
}

bool shows(const std::vector<std::string>& screen, const std::string& text) {
    return joined(screen).find(text) != std::string::npos;
}

// Waits at most `timeout` until `condition` holds.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

bool waitForStatus(const Scratch& scratch, const std::string& expected) {
    return waitUntil([&] { return contents(scratch.file("status")) == expected; });
}

// kestrun's process id, once the shell that becomes kestrun has written it down; 0 when it did not in time.
pid_t kestrunPid(const Scratch& scratch) {
    pid_t pid = 0;
    waitUntil([&] {
        const auto text = contents(scratch.file("pid"));
        if (text.empty() || text.back() != '\n') return false;
        pid = static_cast<pid_t>(std::stol(text));
        return true;
    });
    return pid;
}

// Whether a thread of process `pid` waits in a write to its standard output, as /proc shows it.
bool waitsToWriteStandardOutput(pid_t pid) {
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::string line;
        std::getline(std::ifstream(task.path() / "syscall"), line);
        if (line.starts_with("1 0x1 ")) return true;
    }
    return false;
}

// A FIFO held open by a reader that never reads: a writer fills it and then waits for good.
class StalledFifo {
public:
    explicit StalledFifo(const fs::path& path)
        : path(path) {
        // Non-blocking, so that opening it does not wait for the writer, which finds the reader there.
        if (::mkfifo(path.c_str(), 0600) == 0) reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~StalledFifo() {
        if (reader >= 0) ::close(reader);
    }
    StalledFifo(const StalledFifo&) = delete;
    StalledFifo& operator=(const StalledFifo&) = delete;

    bool opened() const { return reader >= 0; }
    const fs::path path;

private:
    int reader = -1;
};

// Three peers on two interfaces: 127.0.0.3 fast over UDP with short messages, 127.0.0.2 slower over TCP
// with long ones, 127.0.0.1 refused by the access rules. The view shows them as they send, sorts them
// by each key in turn, pauses, and gives the terminal back on q.
TEST(LiveView, ShowsThePeersAsTheySendSortsThemAndRestoresTheTerminalOnQ) {
    Scratch scratch;
    const auto udpPort = e2e::freePort();
    const auto tcpPort = e2e::freePort(true);
    const auto udpLabel = "UDP/127.0.0.1:" + std::to_string(udpPort);
    TmuxSession tmux(command({"--top", "--listen", "udp://127.0.0.1:" + std::to_string(udpPort), "--listen",
                              "tcp://127.0.0.1:" + std::to_string(tcpPort), "--deny", "127.0.0.1", "--allow", "any"},
                             scratch),
                     columns, lines);
    ASSERT_TRUE(tmux.started());
    ASSERT_TRUE(tmux.waitFor([](const auto& screen) { return shows(screen, "kestrun --top   running"); }))
        << joined(tmux.capture()) << contents(scratch.file("stderr"));
    EXPECT_TRUE(tmux.alternateScreen());

    e2e::StreamClient slowClient("127.0.0.1", tcpPort, e2e::StreamClient::Security::Plain, "127.0.0.2");
    ASSERT_TRUE(slowClient.connected);
    std::atomic<bool> sending{true};
    std::atomic<int> fast{0}, slow{0}, refused{0};
    std::thread sender([&] {
        // At most 20 s: 40 messages a second from .3, 5 from .2, 2 refused from .1.
        for (int tick = 0; tick < 400 && sending; ++tick) {
            for (int i = 0; i < 2; ++i)
                if (e2e::sendDatagram("127.0.0.3", udpPort, "<11>fast " + std::to_string(fast))) ++fast;
            if (tick % 8 == 0 && slowClient.send("<12>slow " + std::string(300, 's') + "\n")) ++slow;
            if (tick % 20 == 0 && e2e::sendDatagram("127.0.0.1", udpPort, "<13>refused")) ++refused;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    });
    const bool rateOrder = tmux.waitFor([](const auto& screen) {
        const auto table = rows(screen);
        return order(screen) == std::vector<std::string>{"127.0.0.3", "127.0.0.2", "127.0.0.1"} && table[1].rate > 0 &&
               table[0].rate > table[1].rate;
    });
    sending = false;
    sender.join();
    ASSERT_TRUE(rateOrder) << joined(tmux.capture());
    EXPECT_TRUE(shows(tmux.capture(), "sort: rate"));

    // A last message that would clear the screen and set the window's title if it reached the terminal.
    ASSERT_TRUE(e2e::sendDatagram("127.0.0.3", udpPort, "<11>last \x1B[2J\x1B]0;owned\x07 end"));
    ++fast;
    const bool counted = tmux.waitFor([&](const auto& screen) {
        const auto table = rows(screen);
        const auto* three = rowOf(table, "127.0.0.3");
        const auto* two = rowOf(table, "127.0.0.2");
        const auto* one = rowOf(table, "127.0.0.1");
        return three && two && one && three->total == static_cast<unsigned>(fast) &&
               three->err == static_cast<unsigned>(fast) && two->total == static_cast<unsigned>(slow) &&
               two->warn == static_cast<unsigned>(slow) && one->refused == static_cast<unsigned>(refused) &&
               one->total == 0;
    });
    auto screen = tmux.capture();
    ASSERT_TRUE(counted) << joined(screen) << "fast " << fast << " slow " << slow << " refused " << refused;
    EXPECT_EQ(rowOf(rows(screen), "127.0.0.3")->text, "last ^[[2J^[]0;owned^G end") << joined(screen);
    EXPECT_EQ(rowOf(rows(screen), "127.0.0.2")->text.substr(0, 8), "slow sss");
    EXPECT_EQ(rowOf(rows(screen), "127.0.0.2")->label, "TCP/127.0.0.1:" + std::to_string(tcpPort));
    EXPECT_TRUE(shows(screen, udpLabel + "  ")) << joined(screen);
    EXPECT_TRUE(shows(screen, "refused: " + std::to_string(refused) + " by rules, 0 by peer limit  kernel drops 0"))
        << joined(screen);
    // The terminal is the view's: no message is printed across it, and the log goes to its pane.
    EXPECT_FALSE(shows(screen, "From UDP/")) << joined(screen);
    const auto rule =
        std::find_if(screen.begin(), screen.end(), [](const auto& line) { return line.rfind("-log-", 0) == 0; });
    ASSERT_NE(rule, screen.end()) << joined(screen);
    EXPECT_NE(joined(std::vector<std::string>(rule, screen.end())).find("Rejected by the interface ACL"),
              std::string::npos)
        << joined(screen);

    // Each key in turn; once the rates have fallen to nothing, the rate order is the total's.
    struct Step {
        const char* sort;
        std::vector<std::string> order;
    };
    for (const auto& step : {Step{"average", {"127.0.0.3", "127.0.0.2", "127.0.0.1"}},
                             Step{"total", {"127.0.0.3", "127.0.0.2", "127.0.0.1"}},
                             Step{"octets", {"127.0.0.2", "127.0.0.3", "127.0.0.1"}},
                             Step{"address", {"127.0.0.1", "127.0.0.2", "127.0.0.3"}},
                             Step{"rate", {"127.0.0.3", "127.0.0.2", "127.0.0.1"}}}) {
        SCOPED_TRACE(step.sort);
        tmux.sendKeys("s");
        EXPECT_TRUE(tmux.waitFor([&](const auto& shown) {
            return shows(shown, std::string("sort: ") + step.sort) && order(shown) == step.order;
        })) << joined(tmux.capture());
    }

    // Paused, the view stands still while the counting goes on; resumed, it shows the new count.
    tmux.sendKeys("p");
    ASSERT_TRUE(tmux.waitFor([](const auto& shown) { return shows(shown, "PAUSED"); })) << joined(tmux.capture());
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(e2e::sendDatagram("127.0.0.3", udpPort, "<11>while paused"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(rowOf(rows(tmux.capture()), "127.0.0.3")->total, static_cast<unsigned>(fast));
    tmux.sendKeys("p");
    EXPECT_TRUE(tmux.waitFor([&](const auto& shown) {
        const auto table = rows(shown);
        const auto* three = rowOf(table, "127.0.0.3");
        return !shows(shown, "PAUSED") && three && three->total == static_cast<unsigned>(fast) + 5;
    })) << joined(tmux.capture());

    tmux.sendKeys("q");
    ASSERT_TRUE(waitForStatus(scratch, "status 0\n")) << contents(scratch.file("status")) << joined(tmux.capture());
    ASSERT_TRUE(tmux.waitFor([](const auto& shown) { return shows(shown, "KESTRUN-ENDED"); }))
        << joined(tmux.capture());
    screen = tmux.capture();
    EXPECT_FALSE(shows(screen, "kestrun --top")) << joined(screen);
    EXPECT_FALSE(tmux.alternateScreen());

    // The report is logged after the view, as after Ctrl+C.
    const auto error = contents(scratch.file("stderr"));
    EXPECT_NE(error.find("[Utility] Report for " + udpLabel + ": running "), std::string::npos) << error;
    EXPECT_NE(error.find("[Utility] (" + udpLabel + ") Refused by the access rules: 127.0.0.1 (" +
                         std::to_string(refused) + " time(s))."),
              std::string::npos)
        << error;
}

// With standard output redirected, the messages go there exactly as without the view, every one of them.
TEST(LiveView, RedirectedOutputGetsEveryMessageWhileTheViewDraws) {
    Scratch scratch;
    const auto port = e2e::freePort();
    const auto output = scratch.file("capture.jsonl");
    TmuxSession tmux(
        command({"--top", "--json", "--listen", "udp://127.0.0.1:" + std::to_string(port)}, scratch, output.string()),
        columns, lines);
    ASSERT_TRUE(tmux.started());
    ASSERT_TRUE(tmux.waitFor([](const auto& screen) { return shows(screen, "kestrun --top   running"); }))
        << joined(tmux.capture()) << contents(scratch.file("stderr"));

    const struct {
        const char* source;
        int messages;
    } peers[] = {{"127.0.0.1", 5}, {"127.0.0.2", 10}, {"127.0.0.3", 15}};
    for (const auto& peer : peers)
        for (int i = 0; i < peer.messages; ++i)
            ASSERT_TRUE(e2e::sendDatagram(peer.source, port,
                                          std::string("<14>from ") + peer.source + " #" + std::to_string(i)));
    EXPECT_TRUE(tmux.waitFor([&](const auto& screen) {
        const auto table = rows(screen);
        return table.size() == 3 && rowOf(table, "127.0.0.1") && rowOf(table, "127.0.0.1")->total == 5 &&
               rowOf(table, "127.0.0.3") && rowOf(table, "127.0.0.3")->total == 15;
    })) << joined(tmux.capture());

    tmux.sendKeys("q");
    ASSERT_TRUE(waitForStatus(scratch, "status 0\n")) << contents(scratch.file("status"));
    const auto printed = contents(output);
    std::size_t sent = 0;
    for (const auto& peer : peers)
        for (int i = 0; i < peer.messages; ++i) {
            const auto text = std::string("\"<14>from ") + peer.source + " #" + std::to_string(i) + "\"";
            EXPECT_NE(printed.find(text), std::string::npos) << text << "\n" << printed;
            ++sent;
        }
    EXPECT_EQ(static_cast<std::size_t>(std::count(printed.begin(), printed.end(), '\n')), sent) << printed;
}

// Without a controlling terminal (a session of its own, as a service or a pipeline without a terminal
// has), there is nothing to draw on: an error at start.
TEST(LiveView, WithoutATerminalIsAnErrorAtStart) {
    const auto port = e2e::freePort();
    e2e::ChildProcess kestrun(
        "/usr/bin/setsid", {"--wait", KESTRUN_BINARY, "--top", "--listen", "udp://127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(kestrun.waitForExit(), 2);
    EXPECT_NE(kestrun.error().find("[Utility] --top draws on the controlling terminal, and there is none (/dev/tty: "),
              std::string::npos)
        << kestrun.error();
    EXPECT_EQ(kestrun.error().find("Press Ctrl+C to stop."), std::string::npos) << kestrun.error();
}

// q with standard output blocked for good (a FIFO whose reader never reads) ends kestrun as a stop
// signal does: the output gets its grace period, then it is given up with a warning, the report is
// logged and the status is 0.
TEST(LiveView, QuitWithABlockedOutputStopsAfterTheGracePeriod) {
    Scratch scratch;
    StalledFifo fifo(scratch.file("output"));
    ASSERT_TRUE(fifo.opened());
    const auto port = e2e::freePort(true);
    const auto label = "TCP/127.0.0.1:" + std::to_string(port);
    TmuxSession tmux(
        command({"--top", "--listen", "tcp://127.0.0.1:" + std::to_string(port)}, scratch, fifo.path.string()), columns,
        lines);
    ASSERT_TRUE(tmux.started());
    ASSERT_TRUE(tmux.waitFor([](const auto& screen) { return shows(screen, "kestrun --top   running"); }))
        << joined(tmux.capture()) << contents(scratch.file("stderr"));

    // About 300 KB of blocks for a FIFO of 64 KiB: the writer blocks with the rest still to write, while
    // the socket's buffers take what kestrun no longer reads.
    e2e::StreamClient client("127.0.0.1", port);
    ASSERT_TRUE(client.connected);
    std::string burst;
    for (int i = 0; i < 300; ++i)
        burst += "<14>filler " + std::to_string(i) + " " + std::string(1000, 'f') + "\n";
    ASSERT_TRUE(client.send(burst));
    const auto pid = kestrunPid(scratch);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitUntil([&] { return waitsToWriteStandardOutput(pid); })) << contents(scratch.file("stderr"));

    const auto pressed = std::chrono::steady_clock::now();
    tmux.sendKeys("q");
    ASSERT_TRUE(waitForStatus(scratch, "status 0\n"))
        << contents(scratch.file("status")) << contents(scratch.file("stderr")) << joined(tmux.capture());
    const auto took = std::chrono::steady_clock::now() - pressed;
    // The whole grace period was waited for, as after a stop signal: the output was not dropped at once.
    EXPECT_GE(took, std::chrono::seconds(4));
    EXPECT_FALSE(tmux.alternateScreen());
    const auto error = contents(scratch.file("stderr"));
    EXPECT_NE(error.find("[Utility] Standard output could not be drained: "), std::string::npos) << error;
    EXPECT_NE(error.find("[Utility] Report for " + label + ": running "), std::string::npos) << error;
    // q is not a stop signal: its line is not logged.
    EXPECT_EQ(error.find("Stop signal (Ctrl+C) has been detected"), std::string::npos) << error;
}

// With standard error redirected to a file, every log line goes there as it is logged, while the view
// is on too (here the report that SIGUSR1 asks for), and still to the pane.
TEST(LiveView, LogLinesReachARedirectedStandardErrorWhileTheViewIsOn) {
    Scratch scratch;
    const auto port = e2e::freePort();
    const auto label = "UDP/127.0.0.1:" + std::to_string(port);
    TmuxSession tmux(command({"--top", "--listen", "udp://127.0.0.1:" + std::to_string(port)}, scratch), columns,
                     lines);
    ASSERT_TRUE(tmux.started());
    ASSERT_TRUE(tmux.waitFor([](const auto& screen) { return shows(screen, "kestrun --top   running"); }))
        << joined(tmux.capture()) << contents(scratch.file("stderr"));
    const auto pid = kestrunPid(scratch);
    ASSERT_GT(pid, 0);

    ASSERT_TRUE(e2e::sendDatagram("127.0.0.2", port, "<14>counted"));
    ASSERT_TRUE(tmux.waitFor([](const auto& screen) { return !rows(screen).empty(); })) << joined(tmux.capture());
    ASSERT_EQ(::kill(pid, SIGUSR1), 0);
    const auto report = "[Utility] Report for " + label + ": running ";
    EXPECT_TRUE(waitUntil([&] { return contents(scratch.file("stderr")).find(report) != std::string::npos; }))
        << contents(scratch.file("stderr"));
    EXPECT_TRUE(tmux.waitFor([&](const auto& screen) { return shows(screen, report); })) << joined(tmux.capture());
    EXPECT_TRUE(tmux.alternateScreen()); // the view is still on

    tmux.sendKeys("q");
    ASSERT_TRUE(waitForStatus(scratch, "status 0\n")) << contents(scratch.file("status"));
}

// A bidirectional-text control would reverse the rest of the row (and of a printed message) on the
// terminal: it is shown as its code instead, as the other controls are.
// The rows of a narrow screen, whose table has no interface column: each row's address and the line.
std::vector<std::pair<std::string, std::string>> narrowRows(const std::vector<std::string>& screen) {
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& line : screen)
        if (line.rfind("127.0.0.", 0) == 0) found.emplace_back(line.substr(0, line.find(' ')), line);
    return found;
}

// At 80x24 the last message keeps its column; `r` reverses the order and the header says so; `?` shows
// the keys in place of the table until pressed again.
TEST(LiveView, NarrowTerminalKeepsTheLastMessageAndHasHelpAndReverse) {
    Scratch scratch;
    const auto port = e2e::freePort();
    TmuxSession tmux(command({"--top", "--listen", "udp://127.0.0.1:" + std::to_string(port)}, scratch), 80, 24);
    ASSERT_TRUE(tmux.started());
    ASSERT_TRUE(tmux.waitFor([](const auto& screen) { return shows(screen, "kestrun --top   running"); }))
        << joined(tmux.capture()) << contents(scratch.file("stderr"));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(e2e::sendDatagram("127.0.0.3", port, "<13>three says hello"));
    ASSERT_TRUE(e2e::sendDatagram("127.0.0.2", port, "<13>two says hello"));
    const auto order = [](const std::vector<std::string>& screen) {
        std::vector<std::string> addresses;
        for (const auto& [address, line] : narrowRows(screen))
            addresses.push_back(address);
        return addresses;
    };
    EXPECT_TRUE(tmux.waitFor([&](const auto& screen) {
        const auto table = narrowRows(screen);
        return order(screen) == std::vector<std::string>{"127.0.0.3", "127.0.0.2"} &&
               table[0].second.ends_with("three says hello") && table[1].second.ends_with("two says hello");
    })) << joined(tmux.capture());
    auto screen = tmux.capture();
    EXPECT_TRUE(shows(screen, "PEER        ▼MSG/S  AVG10")) << joined(screen);
    EXPECT_FALSE(shows(screen, "INTERFACE")) << joined(screen);

    tmux.sendKeys("r");
    EXPECT_TRUE(tmux.waitFor([&](const auto& shown) {
        return shows(shown, "▲MSG/S") && order(shown) == std::vector<std::string>{"127.0.0.2", "127.0.0.3"};
    })) << joined(tmux.capture());

    tmux.sendKeys("?");
    EXPECT_TRUE(tmux.waitFor([&](const auto& shown) {
        return shows(shown, "  r       reverse the order") && order(shown).empty();
    })) << joined(tmux.capture());
    tmux.sendKeys("?");
    EXPECT_TRUE(tmux.waitFor([&](const auto& shown) { return order(shown).size() == 2; })) << joined(tmux.capture());

    tmux.sendKeys("q");
    ASSERT_TRUE(waitForStatus(scratch, "status 0\n")) << contents(scratch.file("status"));
}

// The first word and the total of the table row that starts with `first`; nothing when there is none.
std::optional<unsigned long long> totalOf(const std::vector<std::string>& screen, const std::string& first) {
    for (const auto& line : screen) {
        if (line.rfind(first + " ", 0) != 0) continue;
        std::istringstream words(line);
        std::string name, label, rate, average;
        unsigned long long total = 0;
        if (words >> name >> label >> rate >> average >> total) return total;
    }
    return std::nullopt;
}

// A relay (127.0.0.5) sends for two hosts, another peer only what the filter hides. With the view in place
// of standard output the filter still decides: the rows count what it shows, a peer with nothing shown
// has no row, and the header's hidden count is true. `g` gives a row per host the messages name; the
// files of --output are written while the view has the terminal.
TEST(LiveView, GroupsByHostAndShowsWhatTheFiltersShow) {
    Scratch scratch;
    const auto port = e2e::freePort();
    const auto files = scratch.file("files");
    TmuxSession tmux(command({"--top", "--listen", "udp://127.0.0.1:" + std::to_string(port), "--severity", "warning",
                              "--output", (files / "{host}.log").string()},
                             scratch),
                     columns, lines);
    ASSERT_TRUE(tmux.started());
    ASSERT_TRUE(tmux.waitFor([](const auto& screen) { return shows(screen, "kestrun --top   running"); }))
        << joined(tmux.capture()) << contents(scratch.file("stderr"));
    // Rows by host count from the first g on.
    tmux.sendKeys("g");
    ASSERT_TRUE(tmux.waitFor([](const auto& shown) { return shows(shown, "rows by host"); })) << joined(tmux.capture());
    const std::pair<const char*, std::string> sent[] = {
        {"127.0.0.5", "<12>Dec 17 10:00:00 web01 app: web warning"},
        {"127.0.0.5", "<12>Dec 17 10:00:00 web01 app: web warning"},
        {"127.0.0.5", "<12>Dec 17 10:00:00 web01 app: web warning"},
        {"127.0.0.5", "<11>Dec 17 10:00:00 db01 app: db error"},
        {"127.0.0.5", "<11>Dec 17 10:00:00 db01 app: db error"},
        {"127.0.0.5", "<14>Dec 17 10:00:00 web01 app: web info, hidden"},
        {"127.0.0.6", "<14>Dec 17 10:00:00 quiet01 app: quiet info, hidden"},
        {"127.0.0.6", "<14>Dec 17 10:00:00 quiet01 app: quiet info, hidden"},
    };
    for (const auto& [from, message] : sent)
        ASSERT_TRUE(e2e::sendDatagram(from, port, message));

    EXPECT_TRUE(tmux.waitFor([](const auto& shown) {
        return totalOf(shown, "web01") == 3u && totalOf(shown, "db01") == 2u && shows(shown, "hidden 3");
    })) << joined(tmux.capture());
    auto screen = tmux.capture();
    EXPECT_TRUE(shows(screen, "app: web warning")) << joined(screen);
    EXPECT_FALSE(shows(screen, "web info, hidden")) << joined(screen);
    EXPECT_EQ(totalOf(screen, "quiet01"), std::nullopt) << joined(screen);
    EXPECT_EQ(totalOf(screen, "127.0.0.5"), std::nullopt) << joined(screen);

    tmux.sendKeys("g");
    EXPECT_TRUE(tmux.waitFor([](const auto& shown) {
        return !shows(shown, "rows by host") && totalOf(shown, "127.0.0.5") == 5u;
    })) << joined(tmux.capture());
    screen = tmux.capture();
    EXPECT_EQ(totalOf(screen, "127.0.0.6"), std::nullopt) << joined(screen);
    EXPECT_FALSE(shows(screen, "quiet info")) << joined(screen);

    tmux.sendKeys("q");
    ASSERT_TRUE(waitForStatus(scratch, "status 0\n")) << contents(scratch.file("status"));
    const auto web = contents(files / "web01.log");
    const auto db = contents(files / "db01.log");
    const auto occurrences = [](const std::string& text, const std::string& part) {
        std::size_t count = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++count;
        return count;
    };
    EXPECT_EQ(occurrences(web, "web warning"), 3u) << web;
    EXPECT_EQ(occurrences(web, "hidden"), 0u) << web;
    EXPECT_EQ(occurrences(db, "db error"), 2u) << db;
    EXPECT_FALSE(fs::exists(files / "quiet01.log"));
}

TEST(LiveView, BidirectionalTextControlsAreShownAsTheirCodes) {
    Scratch scratch;
    const auto port = e2e::freePort();
    TmuxSession tmux(command({"--top", "--listen", "udp://127.0.0.1:" + std::to_string(port)}, scratch), columns,
                     lines);
    ASSERT_TRUE(tmux.started());
    ASSERT_TRUE(tmux.waitFor([](const auto& screen) { return shows(screen, "kestrun --top   running"); }))
        << joined(tmux.capture()) << contents(scratch.file("stderr"));

    // U+202E (right-to-left override) and U+2066 ... U+2069 (an isolate and its end), in a message without
    // a PRI, which the row shows whole.
    ASSERT_TRUE(e2e::sendDatagram("127.0.0.2", port,
                                  "pay \xE2\x80\xAE"
                                  "0001$ \xE2\x81\xA6x\xE2\x81\xA9 end"));
    EXPECT_TRUE(tmux.waitFor([](const auto& screen) {
        const auto table = rows(screen);
        const auto* row = rowOf(table, "127.0.0.2");
        return row && row->text == "pay \\u202E0001$ \\u2066x\\u2069 end";
    })) << joined(tmux.capture());

    tmux.sendKeys("q");
    ASSERT_TRUE(waitForStatus(scratch, "status 0\n")) << contents(scratch.file("status"));
}

// A terminal that ncurses cannot draw a screen on is refused at start, each with its reason.
TEST(LiveView, ATerminalTypeThatCannotDrawTheViewIsAnErrorAtStart) {
    const struct {
        const char* type;
        const char* reason;
    } cases[] = {
        {"dumb", "the terminal type 'dumb' cannot move the cursor."},
        {"no-such-terminal", "the terminal type 'no-such-terminal' is not known."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        Scratch scratch;
        const auto port = e2e::freePort();
        TmuxSession tmux(command({"--top", "--listen", "udp://127.0.0.1:" + std::to_string(port)}, scratch, {}, c.type),
                         columns, lines);
        ASSERT_TRUE(tmux.started());
        EXPECT_TRUE(waitForStatus(scratch, "status 2\n")) << contents(scratch.file("status")) << joined(tmux.capture());
        const auto error = contents(scratch.file("stderr"));
        EXPECT_NE(error.find(std::string("[Utility] --top cannot draw on the controlling terminal: ") + c.reason),
                  std::string::npos)
            << error;
        EXPECT_EQ(error.find("Press Ctrl+C to stop."), std::string::npos) << error;
    }
}

} // namespace
