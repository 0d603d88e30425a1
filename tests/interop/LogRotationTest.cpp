#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/ChildProcess.hpp"
#include "e2e/StreamClient.hpp"
#include "interop/ScratchDirectory.hpp"
#include "support/WaitUntil.hpp"

// kestrun run as the package runs it, rotated as the package rotates it: the options of the shipped
// /etc/default/kestrun (its listeners moved to loopback ports, its folder to a scratch folder) and
// Debian's logrotate with the shipped /etc/logrotate.d/kestrun (its paths and owners moved likewise, its
// postrotate command a SIGHUP to this kestrun), run three times while senders from several hosts send
// numbered messages. Every message sent over TCP must then be in exactly one of the files, current or
// rotated: none lost between a rename and kestrun's reopening, none written twice. UDP messages may be
// dropped by the kernel, but none may be doubled either.

namespace {

using namespace std::chrono_literals;
using e2e::ChildProcess;
namespace fs = std::filesystem;

// Generous, for the sanitizer builds; every wait ends as soon as its event is seen.
constexpr auto startTimeout = std::chrono::milliseconds(30s);
constexpr auto rotationTimeout = std::chrono::milliseconds(30s);
constexpr auto deliveryTimeout = std::chrono::milliseconds(60s);

constexpr const char* logrotateProgram = "/usr/sbin/logrotate";
constexpr const char* gzipProgram = "/usr/bin/gzip";
constexpr const char* ready = "[Utility] Press Ctrl+C to stop.\n";
constexpr const char* reopened =
    "[Utility] SIGHUP: the output files have been closed; each is opened again at its next write.\n";
constexpr int rotations = 3;
// Each sender sends a batch, then pauses a millisecond, until it is told to stop: a steady load that
// keeps the files small. The limits end a sender that is never told.
constexpr int batch = 10;
constexpr int maximumMessages = 200000;
constexpr auto maximumSending = std::chrono::milliseconds(120s);

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::size_t replaceAll(std::string& text, const std::string& from, const std::string& to) {
    std::size_t count = 0;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
        ++count;
    }
    return count;
}

// The arguments systemd gives kestrun from the shipped options file: KESTRUN_OPTS split at spaces
// (the shipped value holds no quotes), with its listeners on loopback ports and its folder moved.
struct ServiceOptions {
    std::vector<std::string> arguments;
    bool udp = false;
};

ServiceOptions serviceOptions(const fs::path& logs, unsigned short udpPort, unsigned short tcpPort) {
    std::string value;
    std::istringstream lines(readFile(fs::path(KESTRUN_PACKAGING_DIR) / "kestrun.default"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("KESTRUN_OPTS=", 0) == 0) value = line.substr(13);
    }
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    ServiceOptions options;
    options.udp = replaceAll(value, "udp://0.0.0.0:514", "udp://127.0.0.1:" + std::to_string(udpPort)) > 0;
    replaceAll(value, "tcp://0.0.0.0:514", "tcp://127.0.0.1:" + std::to_string(tcpPort));
    replaceAll(value, "/var/log/kestrun", logs.string());
    std::istringstream words(value);
    for (std::string word; words >> word;)
        options.arguments.push_back(word);
    return options;
}

// The shipped logrotate configuration with its folder moved, the owner of `create` and `su` made the
// user running the test, and its postrotate script replaced by a SIGHUP to `pid`. Everything else
// (how often, how many, compression) is as shipped.
std::string rotationConfiguration(const fs::path& logs, pid_t pid, std::size_t& postrotateScripts) {
    const std::string user = ::getpwuid(::getuid())->pw_name;
    const std::string group = ::getgrgid(::getgid())->gr_name;
    static const std::regex owner(R"(^(\s*(create\s+[0-7]+|su))\s+\S+\s+\S+\s*$)");
    std::string configuration;
    bool inScript = false;
    postrotateScripts = 0;
    std::istringstream lines(readFile(fs::path(KESTRUN_PACKAGING_DIR) / "kestrun.logrotate"));
    for (std::string line; std::getline(lines, line);) {
        const auto start = line.find_first_not_of(" \t");
        const std::string word = start == std::string::npos ? "" : line.substr(start);
        if (inScript) {
            if (word.rfind("endscript", 0) != 0) continue;
            inScript = false;
        } else if (word.rfind("postrotate", 0) == 0) {
            configuration += line + "\n\t\tkill -HUP " + std::to_string(pid) + "\n";
            inScript = true;
            ++postrotateScripts;
            continue;
        }
        replaceAll(line, "/var/log/kestrun", logs.string());
        configuration += std::regex_replace(line, owner, "$1 " + user + " " + group) + "\n";
    }
    return configuration;
}

// The text of a file, decompressed when logrotate has compressed it.
std::string contentOf(const fs::path& path) {
    if (path.extension() != ".gz") return readFile(path);
    ChildProcess gzip(gzipProgram, {"-dc", path.string()});
    const auto status = gzip.waitForExit(startTimeout);
    EXPECT_EQ(status, 0) << path << ": " << gzip.error();
    return gzip.output();
}

std::vector<fs::path> filesUnder(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    return files;
}

// The files kestrun writes now: those whose names end in .log, with their sizes.
std::map<fs::path, std::uintmax_t> currentFiles(const fs::path& folder) {
    std::map<fs::path, std::uintmax_t> files;
    for (const auto& path : filesUnder(folder)) {
        std::error_code error;
        if (path.extension() == ".log") files[path] = fs::file_size(path, error);
    }
    return files;
}

// One sender's messages: "rotation <sender> #<n>", numbered from 0.
using Tally = std::map<std::string, std::map<long, int>>; // sender -> number -> lines that hold it

// Counts every numbered message in the files under `folder`, once per line that holds it. A line still
// being written counts only once its number is followed by what comes after it.
Tally tallyMessages(const fs::path& folder) {
    static const std::regex numbered(R"(rotation ([a-z]+-(?:tcp|udp)) #([0-9]+)[^0-9])");
    Tally tally;
    for (const auto& path : filesUnder(folder)) {
        std::istringstream lines(contentOf(path));
        for (std::string line; std::getline(lines, line);) {
            line += '\n';
            std::set<std::pair<std::string, long>> inLine;
            for (std::sregex_iterator match(line.begin(), line.end(), numbered), end; match != end; ++match)
                inLine.emplace((*match)[1], std::stol((*match)[2]));
            for (const auto& [sender, number] : inLine)
                ++tally[sender][number];
        }
    }
    return tally;
}

// A sender that sends numbered messages from a loopback address of its own with a host name of its
// own, over TCP or UDP, on a thread of its own, until stopped.
class Sender {
public:
    Sender(std::string host, std::string source, bool tcp, unsigned short port)
        : name(host + (tcp ? "-tcp" : "-udp"))
        , host(std::move(host))
        , source(std::move(source))
        , tcp(tcp)
        , port(port) {
        thread = std::thread([this] { send(); });
    }
    ~Sender() { stop(); }

    void stop() {
        stopping = true;
        if (thread.joinable()) thread.join();
    }

    const std::string name; // as the messages name their sender
    std::atomic<int> sent{0};
    std::atomic<bool> failed{false};

private:
    std::string message(int number) const {
        return "<13>Dec 17 12:00:00 " + host + " app: rotation " + name + " #" + std::to_string(number) + "\n";
    }

    void send() {
        std::unique_ptr<e2e::StreamClient> client;
        if (tcp) {
            client = std::make_unique<e2e::StreamClient>("127.0.0.1", port, e2e::StreamClient::Security::Plain, source);
            if (!client->connected) {
                failed = true;
                return;
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + maximumSending;
        while (!stopping && sent < maximumMessages && std::chrono::steady_clock::now() < deadline) {
            if (tcp) {
                std::string lines;
                for (int i = 0; i < batch; ++i)
                    lines += message(sent + i);
                if (!client->send(lines)) {
                    failed = true;
                    return;
                }
                sent += batch;
            } else {
                for (int i = 0; i < batch; ++i) {
                    if (e2e::sendDatagram(source, port, message(sent))) ++sent;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
    }

    const std::string host;
    const std::string source;
    const bool tcp;
    const unsigned short port;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

TEST(LogRotation, EveryMessageIsInExactlyOneFileAcrossThreeRotationsUnderLoad) {
    ASSERT_TRUE(fs::exists(logrotateProgram))
        << logrotateProgram << " is missing: scripts/setup.sh installs logrotate for builds with the tests";
    interop::ScratchDirectory scratch("log-rotation");
    const auto logs = scratch.path / "logs";
    fs::create_directory(logs);
    fs::permissions(logs, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

    const unsigned short udpPort = e2e::freePort(false);
    const unsigned short tcpPort = e2e::freePort(true);
    const auto options = serviceOptions(logs, udpPort, tcpPort);
    std::string commandLine;
    for (const auto& argument : options.arguments)
        commandLine += " " + argument;
    // The test binds only loopback ports and writes only in its scratch folder.
    ASSERT_EQ(commandLine.find("0.0.0.0"), std::string::npos) << commandLine;
    ASSERT_EQ(commandLine.find("/var/"), std::string::npos) << commandLine;
    ASSERT_NE(commandLine.find("tcp://127.0.0.1:" + std::to_string(tcpPort)), std::string::npos) << commandLine;
    ASSERT_NE(commandLine.find("--output " + logs.string() + "/"), std::string::npos) << commandLine;
    ChildProcess kestrun(KESTRUN_BINARY, options.arguments);
    ASSERT_TRUE(testing_support::waitUntil(
        [&] { return kestrun.error().find(ready) != std::string::npos || kestrun.waitForExit(0ms).has_value(); },
        startTimeout));
    ASSERT_NE(kestrun.error().find(ready), std::string::npos) << "kestrun" << commandLine << "\n"
                                                              << kestrun.output() << kestrun.error();

    std::size_t postrotateScripts = 0;
    const auto configuration = scratch.path / "logrotate.conf";
    writeFile(configuration, rotationConfiguration(logs, kestrun.id(), postrotateScripts));
    ASSERT_EQ(postrotateScripts, 1u) << readFile(configuration);
    // logrotate refuses a configuration that others may write.
    fs::permissions(configuration,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    const auto state = scratch.path / "logrotate.state";

    std::vector<std::unique_ptr<Sender>> senders;
    const std::vector<std::string> hosts{"alpha", "bravo", "charlie"};
    for (std::size_t i = 0; i < hosts.size(); ++i)
        senders.push_back(std::make_unique<Sender>(hosts[i], "127.0.0." + std::to_string(2 + i), true, tcpPort));
    if (options.udp) senders.push_back(std::make_unique<Sender>("delta", "127.0.0.5", false, udpPort));

    // kestrun has reopened every file once each holds something again: logrotate's `create` left it
    // empty, and until the SIGHUP is taken kestrun still appends to the moved one.
    const auto everyFileWritten = [&](std::size_t atLeast) {
        const auto files = currentFiles(logs);
        if (files.size() < atLeast) return false;
        for (const auto& [path, size] : files) {
            if (size == 0) return false;
        }
        return true;
    };
    ASSERT_TRUE(testing_support::waitUntil([&] { return everyFileWritten(1); }, startTimeout)) << kestrun.error();
    // One file per host, should the path name them: wait until every sender has been heard.
    ASSERT_TRUE(testing_support::waitUntil([&] { return tallyMessages(logs).size() == senders.size(); }, startTimeout))
        << kestrun.error();
    const auto written = currentFiles(logs).size();
    for (int rotation = 1; rotation <= rotations; ++rotation) {
        SCOPED_TRACE("rotation " + std::to_string(rotation));
        ChildProcess logrotate(logrotateProgram, {"-s", state.string(), "-f", configuration.string()});
        const auto status = logrotate.waitForExit(rotationTimeout);
        ASSERT_EQ(status, 0) << logrotate.output() << logrotate.error();
        ASSERT_TRUE(testing_support::waitUntil([&] { return everyFileWritten(written); }, rotationTimeout))
            << kestrun.error();
    }
    for (auto& sender : senders) {
        sender->stop();
        EXPECT_FALSE(sender->failed) << sender->name;
    }

    const auto tcpComplete = [&] {
        const auto tally = tallyMessages(logs);
        for (const auto& sender : senders) {
            if (sender->name.ends_with("-tcp") &&
                (!tally.contains(sender->name) || tally.at(sender->name).size() < std::size_t(sender->sent)))
                return false;
        }
        return true;
    };
    EXPECT_TRUE(testing_support::waitUntil(tcpComplete, deliveryTimeout));
    kestrun.signal(SIGTERM);
    EXPECT_EQ(kestrun.waitForExit(startTimeout), 0) << kestrun.error();

    // Each current file has its rotated ones beside it: one per rotation.
    for (const auto& [current, size] : currentFiles(logs)) {
        int rotated = 0;
        for (const auto& path : filesUnder(logs)) {
            if (path.string().rfind(current.string() + ".", 0) == 0) ++rotated;
        }
        EXPECT_EQ(rotated, rotations) << current;
    }
    const auto tally = tallyMessages(logs);
    for (const auto& sender : senders) {
        SCOPED_TRACE(sender->name);
        const bool exact = sender->name.ends_with("-tcp");
        const auto counts = tally.contains(sender->name) ? tally.at(sender->name) : std::map<long, int>{};
        std::vector<long> missing, doubled, strange;
        for (long number = 0; number < sender->sent; ++number) {
            const auto found = counts.find(number);
            if (found == counts.end()) {
                if (exact) missing.push_back(number);
            } else if (found->second > 1) {
                doubled.push_back(number);
            }
        }
        for (const auto& [number, lines] : counts) {
            if (number >= sender->sent) strange.push_back(number);
        }
        EXPECT_GT(sender->sent, 0);
        EXPECT_TRUE(missing.empty()) << missing.size() << " of " << sender->sent << " lost, the first #"
                                     << missing.front();
        EXPECT_TRUE(doubled.empty()) << doubled.size() << " written twice, the first #" << doubled.front();
        EXPECT_TRUE(strange.empty()) << strange.size() << " never sent, the first #" << strange.front();
        std::cout << sender->name << ": " << sender->sent << " sent, " << counts.size() << " found\n";
    }
    // Each rotation's postrotate script reached kestrun once (sharedscripts: once for all its files).
    EXPECT_EQ(e2e::occurrences(kestrun.error(), reopened), std::size_t(rotations)) << kestrun.error();
    std::istringstream lines(kestrun.error());
    for (std::string line; std::getline(lines, line);)
        EXPECT_NE(line.rfind("E ", 0), 0u) << line;
}

} // namespace
