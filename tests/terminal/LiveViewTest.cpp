#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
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
// (and its standard output too, when given), then its exit status written down, then a marker that
// shows that the shell has the terminal back.
std::string command(const std::vector<std::string>& arguments, const Scratch& scratch,
                    const std::string& outputFile = {}) {
    // Bounded even if the test dies before it presses q: the session, and its tmux server with it, ends.
    // --foreground keeps kestrun in the terminal's foreground process group, where it may read the keys.
    std::string line = "LANG=C.UTF-8 LC_ALL=C.UTF-8 timeout --foreground 90 " + quoted(KESTRUN_BINARY);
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
    double rate = 0;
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
        words >> row.address >> row.label >> row.rate >> row.total >> octetsPerSecond >> row.refused >> connections >>
            row.err >> row.warn >> info >> debug;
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

bool waitForStatus(const Scratch& scratch, const std::string& expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (contents(scratch.file("status")) != expected) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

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
    for (const auto& step : {Step{"total", {"127.0.0.3", "127.0.0.2", "127.0.0.1"}},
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

    // The report is logged after the view, as after Ctrl+C; what the pane showed is not repeated.
    const auto error = contents(scratch.file("stderr"));
    EXPECT_NE(error.find("[Utility] Report for " + udpLabel + ": running "), std::string::npos) << error;
    EXPECT_NE(error.find("[Utility] (" + udpLabel + ") Refused by the access rules: 127.0.0.1 (" +
                         std::to_string(refused) + " time(s))."),
              std::string::npos)
        << error;
    EXPECT_EQ(error.find("Rejected by the interface ACL"), std::string::npos) << error;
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

} // namespace
