#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "ChildProcess.hpp"
#include "StreamClient.hpp"
#include "support/HttpClient.hpp"
#include "support/WaitUntil.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::ChildProcess;
using e2e::StreamClient;
using testing_support::waitUntil;
using namespace std::chrono_literals;

const std::string readyLine = "[Utility] Press Ctrl+C to stop.\n";

// A folder of its own per test, removed at the end; `inside` is where kestrun may write.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "kestrun-files-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        inside = root / "logs";
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path root;
    fs::path inside;
};

std::string contentOf(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Every regular file under `folder`, by its path relative to it, with its content.
std::map<std::string, std::string> filesUnder(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = contentOf(entry.path());
    return files;
}

ChildProcess startKestrun(unsigned short port, const std::string& outputPath, std::vector<std::string> more = {}) {
    std::vector<std::string> arguments{"--proto",   "tcp",      "--intf",  "127.0.0.1", "--port", std::to_string(port),
                                       "--no-from", "--output", outputPath};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return ChildProcess(KESTRUN_BINARY, arguments);
}

std::size_t openDescriptors(pid_t pid) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++count;
    return count;
}

// Stops kestrun with SIGTERM and waits for its report; its exit status.
std::optional<int> stopped(ChildProcess& kestrun) {
    kestrun.signal(SIGTERM);
    return kestrun.waitForExit(20s);
}

// Each message goes to the file of the host its header names; a host name that could lead elsewhere is
// cut down to a plain file name, or replaced by the sender's address. Nothing is written outside the
// folder that the path names.
TEST(FileOutput, EachHostGetsItsFileAndNoHostNameLeavesTheFolder) {
    struct Case {
        std::string name;
        std::string message; // without its LF
        std::string file;    // relative to the folder
    };
    const std::string longName(200, 'a');
    const Case cases[] = {
        {"RFC 5424 host", "<13>1 2026-12-17T10:00:00Z web01.example app - - - hello", "web01.example.log"},
        {"RFC 3164 host", "<13>Dec 17 10:00:00 db-2 prog: hi", "db-2.log"},
        {"no header: the sender", "no header at all", "127.0.0.1.log"},
        {"nil host: the sender", "<13>1 2026-12-17T10:00:00Z - app - - - nil", "127.0.0.1.log"},
        {"climbing up", "<13>1 2026-12-17T10:00:00Z ../../../etc/passwd app - - - up", "......etcpasswd.log"},
        {"two dots alone", "<13>1 2026-12-17T10:00:00Z .. app - - - dots", "127.0.0.1.log"},
        {"one dot alone", "<13>1 2026-12-17T10:00:00Z . app - - - dot", "127.0.0.1.log"},
        {"absolute path", "<13>1 2026-12-17T10:00:00Z /etc/shadow app - - - abs", "etcshadow.log"},
        {"escaped dots", "<13>1 2026-12-17T10:00:00Z %2e%2e%2fx app - - - pct", "2e2e2fx.log"},
        {"only forbidden octets", "<13>1 2026-12-17T10:00:00Z /// app - - - slashes", "127.0.0.1.log"},
        {"long name: 64 kept", "<13>1 2026-12-17T10:00:00Z " + longName + " app - - - long",
         std::string(64, 'a') + ".log"},
        {"other punctuation dropped", "<13>1 2026-12-17T10:00:00Z a:b*c?d app - - - punct", "abcd.log"},
        {"underscore kept", "<13>1 2026-12-17T10:00:00Z host_1 app - - - under", "host_1.log"},
    };
    ::umask(022);
    TemporaryFolder folder;
    const auto port = e2e::freePort(true);
    auto kestrun = startKestrun(port, (folder.inside / "{host}.log").string());
    ASSERT_TRUE(kestrun.waitForError(readyLine)) << kestrun.error();
    std::map<std::string, std::string> expected;
    {
        StreamClient client("127.0.0.1", port);
        ASSERT_TRUE(client.connected);
        for (const auto& c : cases) {
            ASSERT_TRUE(client.send(c.message + "\n"));
            expected[c.file] += c.message + "\n";
        }
    }
    std::map<std::string, std::string> underRoot;
    for (const auto& [file, content] : expected)
        underRoot["logs/" + file] = content;
    // A stop ends the connection, and with it what kestrun has not read yet: the files are waited for first.
    waitUntil([&] { return fs::exists(folder.inside) && filesUnder(folder.root) == underRoot; }, 10s);
    ASSERT_EQ(stopped(kestrun), 0) << kestrun.error();
    EXPECT_EQ(filesUnder(folder.root), underRoot) << kestrun.error();
    EXPECT_EQ(fs::status(folder.inside).permissions(), fs::perms(0750));
    EXPECT_EQ(fs::status(folder.inside / "db-2.log").permissions(), fs::perms(0640));
}

// {peer}, {proto} and {date} fill folders and names; several formats go to files as to standard output.
TEST(FileOutput, PeerProtoAndDateFieldsAndJsonLines) {
    TemporaryFolder folder;
    const auto port = e2e::freePort(true);
    auto kestrun = startKestrun(port, (folder.inside / "{proto}" / "{date}" / "{peer}.jsonl").string(), {"--json"});
    ASSERT_TRUE(kestrun.waitForError(readyLine)) << kestrun.error();
    {
        StreamClient client("127.0.0.1", port);
        ASSERT_TRUE(client.connected);
        ASSERT_TRUE(client.send("<13>first\n<14>second\n"));
    }
    const auto linesWritten = [&] {
        std::size_t lines = 0;
        if (fs::exists(folder.inside))
            for (const auto& [name, content] : filesUnder(folder.inside))
                lines += e2e::occurrences(content, "\n");
        return lines;
    };
    waitUntil([&] { return linesWritten() == 2; }, 10s);
    ASSERT_EQ(stopped(kestrun), 0) << kestrun.error();
    const auto files = filesUnder(folder.inside);
    ASSERT_EQ(files.size(), 1u) << kestrun.error();
    const auto& [name, content] = *files.begin();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(tcp/20\d\d-\d\d-\d\d/127\.0\.0\.1\.jsonl)"))) << name;
    EXPECT_TRUE(
        std::regex_match(content, std::regex(R"(\{"time":.*"text":"<13>first".*\}\n\{.*"text":"<14>second".*\}\n)")))
        << content;
    EXPECT_NE(kestrun.error().find("[Utility] Output files: 2 message(s)"), std::string::npos) << kestrun.error();
    EXPECT_EQ(kestrun.output(), "");
}

TEST(FileOutput, AnUnknownFieldIsRefusedAtStart) {
    TemporaryFolder folder;
    ChildProcess kestrun(KESTRUN_BINARY,
                         {"--proto", "tcp", "--intf", "127.0.0.1", "--port", std::to_string(e2e::freePort(true)),
                          "--output", (folder.inside / "{hostname}.log").string()});
    EXPECT_EQ(kestrun.waitForExit(20s), 2);
    EXPECT_NE(
        kestrun.error().find("[Utility] --output " + (folder.inside / "{hostname}.log").string() + " cannot be used: "),
        std::string::npos)
        << kestrun.error();
    EXPECT_FALSE(fs::exists(folder.inside));
}

// A flood of distinct host names: no more files are open than asked for, and every message is written,
// each in the file of its host.
TEST(FileOutput, AFloodOfHostNamesKeepsTheOpenFilesBoundedAndLosesNothing) {
    constexpr int hosts = 100'000;
    constexpr std::size_t maxOpenFiles = 32;
    TemporaryFolder folder;
    const auto port = e2e::freePort(true);
    auto kestrun =
        startKestrun(port, (folder.inside / "{host}").string(), {"--output-files", std::to_string(maxOpenFiles)});
    ASSERT_TRUE(kestrun.waitForError(readyLine)) << kestrun.error();
    const auto before = openDescriptors(kestrun.id());
    std::size_t most = before;
    {
        StreamClient client("127.0.0.1", port);
        ASSERT_TRUE(client.connected);
        std::string batch;
        for (int host = 0; host < hosts; ++host) {
            batch += "<13>Dec 17 10:00:00 h" + std::to_string(host) + " p: m" + std::to_string(host) + "\n";
            if (host % 5000 == 4999) {
                ASSERT_TRUE(client.send(batch));
                batch.clear();
                most = std::max(most, openDescriptors(kestrun.id()));
            }
        }
    }
    // Written once every host has its file: the last message is the last to be written.
    ASSERT_TRUE(waitUntil([&] { return fs::exists(folder.inside / ("h" + std::to_string(hosts - 1))); }, 120s));
    most = std::max(most, openDescriptors(kestrun.id()));
    ASSERT_EQ(stopped(kestrun), 0) << kestrun.error();
    // The client's connection is the one descriptor more.
    EXPECT_LE(most, before + 1 + maxOpenFiles) << "descriptors at start: " << before;
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder.inside)) {
        const auto name = entry.path().filename().string();
        EXPECT_EQ(contentOf(entry.path()), "<13>Dec 17 10:00:00 " + name + " p: m" + name.substr(1) + "\n");
        ++files;
    }
    EXPECT_EQ(files, static_cast<std::size_t>(hosts));
}

// SIGHUP, as logrotate sends it after moving the files: the file moved away keeps what was written
// before, and the next write makes a new one. Without --output, SIGHUP still stops the program.
TEST(FileOutput, SighupReopensTheFilesForALogRotation) {
    TemporaryFolder folder;
    const auto port = e2e::freePort(true);
    const auto file = folder.inside / "all.log";
    auto kestrun = startKestrun(port, file.string());
    ASSERT_TRUE(kestrun.waitForError(readyLine)) << kestrun.error();
    StreamClient client("127.0.0.1", port);
    ASSERT_TRUE(client.connected);
    ASSERT_TRUE(client.send("<13>before\n"));
    ASSERT_TRUE(waitUntil([&] { return contentOf(file) == "<13>before\n"; }, 10s));
    fs::rename(file, folder.inside / "all.log.1");
    kestrun.signal(SIGHUP);
    ASSERT_TRUE(kestrun.waitForError("[Utility] SIGHUP: the output files have been closed; each is opened again at "
                                     "its next write.\n"))
        << kestrun.error();
    ASSERT_TRUE(client.send("<13>after\n"));
    ASSERT_TRUE(waitUntil([&] { return contentOf(file) == "<13>after\n"; }, 10s)) << kestrun.error();
    EXPECT_EQ(contentOf(folder.inside / "all.log.1"), "<13>before\n");
    ASSERT_EQ(stopped(kestrun), 0) << kestrun.error();

    const auto otherPort = e2e::freePort(true);
    ChildProcess plain(KESTRUN_BINARY, {"--proto", "tcp", "--intf", "127.0.0.1", "--port", std::to_string(otherPort)});
    ASSERT_TRUE(plain.waitForError(readyLine)) << plain.error();
    plain.signal(SIGHUP);
    EXPECT_EQ(plain.waitForExit(20s), 0);
    EXPECT_NE(plain.error().find("[Utility] Stop signal (Ctrl+C) has been detected. Stoppping...\n"),
              std::string::npos);
}

// A file that cannot be written (a full disk): said once with the path and the reason, retried, and at
// the stop every message that could not be written is counted; nothing is dropped silently.
TEST(FileOutput, AFullDiskIsSaidOnceAndWhatCouldNotBeWrittenIsCounted) {
    TemporaryFolder folder;
    fs::create_directories(folder.inside);
    const auto file = folder.inside / "full.log";
    fs::create_symlink("/dev/full", file);
    const auto port = e2e::freePort(true);
    auto kestrun = startKestrun(port, file.string());
    ASSERT_TRUE(kestrun.waitForError(readyLine)) << kestrun.error();
    {
        StreamClient client("127.0.0.1", port);
        ASSERT_TRUE(client.connected);
        ASSERT_TRUE(client.send("<13>one\n<13>two\n<13>three\n"));
    }
    ASSERT_TRUE(kestrun.waitForError("No space left on device")) << kestrun.error();
    const auto status = stopped(kestrun);
    ASSERT_EQ(status, 0) << kestrun.error();
    const auto& error = kestrun.error();
    EXPECT_EQ(e2e::occurrences(error, "No space left on device"), 1u) << error;
    EXPECT_NE(error.find(file.string()), std::string::npos) << error;
    EXPECT_NE(error.find("[Utility] Output files could not be written: 3 message(s) (26 octet(s)) have not been "
                         "written.\n"),
              std::string::npos)
        << error;
}

// The metrics and the report of SIGUSR1 count what the files took, as the sink of the run.
TEST(FileOutput, MetricsAndTheReportCountWhatTheFilesTook) {
    TemporaryFolder folder;
    const auto port = e2e::freePort(true);
    const auto metricsPort = e2e::freePort(true);
    auto kestrun = startKestrun(port, (folder.inside / "{peer}.log").string(),
                                {"--metrics", "127.0.0.1:" + std::to_string(metricsPort)});
    ASSERT_TRUE(kestrun.waitForError(readyLine)) << kestrun.error();
    StreamClient client("127.0.0.1", port);
    ASSERT_TRUE(client.connected);
    ASSERT_TRUE(client.send("<13>a\n<13>b\n<13>c\n"));
    testing_support::HttpClient scraper({boost::asio::ip::make_address("127.0.0.1"), metricsPort});
    // The counters move just after each write: scrape until they have caught up, or 5 s have passed.
    std::string body;
    waitUntil([&] {
        const auto response = scraper.request("GET", "/metrics");
        body = response ? response->body() : "";
        return body.find("kestrun_sink_messages_total{sink=\"files\"} 3\n") != std::string::npos;
    });
    for (const auto* sample :
         {"kestrun_sink_messages_total{sink=\"files\"} 3\n", "kestrun_sink_octets_total{sink=\"files\"} 18\n",
          "kestrun_sink_write_errors_total{sink=\"files\"} 0\n",
          "kestrun_sink_unwritten_messages_total{sink=\"files\"} 0\n", "kestrun_sink_open_files{sink=\"files\"} 1\n",
          "kestrun_output_octets_total 0\n"})
        EXPECT_NE(body.find(sample), std::string::npos) << sample << body;
    EXPECT_EQ(contentOf(folder.inside / "127.0.0.1.log"), "<13>a\n<13>b\n<13>c\n");
    kestrun.signal(SIGUSR1);
    EXPECT_TRUE(kestrun.waitForError("[Utility] Output files: 3 message(s) (18 octet(s)) have been written; 0 write "
                                     "error(s); 1 file(s) open.\n"))
        << kestrun.error();
    EXPECT_EQ(stopped(kestrun), 0) << kestrun.error();
}

} // namespace
