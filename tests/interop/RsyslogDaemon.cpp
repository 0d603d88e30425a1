/*
 * Runs one rsyslogd for a test. The constructor writes the configuration (a fixed global part,
 * then the caller's rules) into the directory and starts the daemon. connect, queueCounter and
 * diagnostics then reach it through its port and through the stats and internal-log files that
 * global part names, and stop ends it. Each file is read afresh on every call, so each answer
 * shows what the daemon has written so far.
 */
#include "interop/RsyslogDaemon.hpp"

#include <signal.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

namespace interop {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, as stats.log does before impstats first
// writes it.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string globalPart(const fs::path& directory) {
    const auto path = [&](const char* name) { return (directory / name).string(); };
    return "global(workDirectory=\"" + path("work") +
           "\" maxMessageSize=\"64k\"\n"
           "       parser.escapeControlCharactersOnReceive=\"off\" parser.escape8BitCharactersOnReceive=\"off\"\n"
           "       processInternalMessages=\"on\")\n"
           "main_queue(queue.workerThreads=\"1\")\n"
           "module(load=\"impstats\" interval=\"1\" format=\"json\" log.syslog=\"off\" log.file=\"" +
           path("stats.log") +
           "\")\n"
           "*.* action(type=\"omfile\" file=\"" +
           path("internal.log") + "\")\n";
}

} // namespace

RsyslogDaemon::RsyslogDaemon(const fs::path& directory, const std::string& rules)
    : directory(directory) {
    // The work folder that the global part names exists before the daemon starts.
    fs::create_directories(workDirectory());
    const auto configuration = directory / "rsyslog.conf";
    // The file is rewritten whole, so a second daemon on the same directory, as in a restart,
    // reads the same configuration.
    std::ofstream(configuration, std::ios::binary | std::ios::trunc) << globalPart(directory) << rules;
    process =
        std::make_unique<e2e::ChildProcess>(program, std::vector<std::string>{"-n", "-f", configuration.string(), "-i",
                                                                              (directory / "rsyslogd.pid").string()});
}

std::unique_ptr<e2e::StreamClient> RsyslogDaemon::connect(unsigned short port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto client = std::make_unique<e2e::StreamClient>("127.0.0.1", port);
        // Each failed try builds a fresh client; checking for the daemon's exit only after a
        // failure lets a quick listener answer at once.
        if (client->connected) return client;
        // A daemon that ended (a configuration error, a port taken) will never listen.
        if (process->waitForExit(std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() >= deadline)
            return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<long> RsyslogDaemon::queueCounter(const std::string& queue, const std::string& counter) const {
    // impstats writes one line of JSON per counter set and interval: ... { "name": "NAME", ..., "size": 3, ... }
    const auto name = "\"name\": \"" + queue + "\",";
    // The comma after the name keeps a queue whose name only begins with `queue` from matching.
    // Example: `"enqueued": 200, ...` yields 200, because stol stops at the comma.
    const auto field = "\"" + counter + "\": ";
    std::optional<long> value;
    std::istringstream lines(readFile(directory / "stats.log"));
    for (std::string line; std::getline(lines, line);) {
        if (line.find(name) == std::string::npos) continue;
        const auto at = line.find(field);
        // Later lines overwrite earlier ones, so the newest interval's report wins.
        if (at != std::string::npos) value = std::stol(line.substr(at + field.size()));
    }
    return value;
}

bool RsyslogDaemon::stop(std::chrono::milliseconds timeout) {
    // Once it has ended (and been waited for) its pid is no longer ours to signal.
    if (const auto status = process->waitForExit(std::chrono::milliseconds(0))) return *status == 0;
    // A daemon that already ended returns its recorded status above, without being signalled.
    process->signal(SIGTERM);
    return process->waitForExit(timeout) == 0;
}

std::string RsyslogDaemon::diagnostics() {
    return "rsyslogd's standard error:\n" + process->error() + "\nrsyslogd's own messages:\n" +
           readFile(directory / "internal.log");
}

} // namespace interop
