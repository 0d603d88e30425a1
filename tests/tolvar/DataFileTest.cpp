#include "tolvar/DataFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/LogCapture.hpp"
#include "support/WaitUntil.hpp"

namespace {

using testing_support::LogCapture;
using Ticks = tolvar::DataFile::Ticks;
namespace fs = std::filesystem;

const std::string label = "TLS/127.0.0.1:6514";

// Log lines as "level: text", so that a mismatch prints readably.
std::vector<std::string> logged(const LogCapture& log) {
    std::vector<std::string> result;
    for (const auto& line : log.lines())
        result.push_back(std::string(spdlog::level::to_string_view(line.level).data()) + ": " + line.text);
    return result;
}
std::string debug(const std::string& text) {
    return "debug: " + text;
}
std::string info(const std::string& text) {
    return "info: " + text;
}
std::string warn(const std::string& text) {
    return "warning: " + text;
}
std::string error(const std::string& text) {
    return "error: " + text;
}

// Keeps every line it is given, except lines starting with "bad", which it rejects.
class LineList final : public tolvar::DataFile {
public:
    LineList()
        : DataFile(label, "line(s)") {}

    void use() { refresh(); } // what a lookup does before reading the list
    std::size_t count() const override { return lines.size(); }

    std::vector<std::string> lines;

private:
    void clear() override { lines.clear(); }
    bool parseLine(std::string_view line) override {
        if (line.starts_with("bad")) return false;
        lines.emplace_back(line);
        return true;
    }
};

// A directory of its own for each test, removed with everything in it at the end.
class DataFileTest : public ::testing::Test {
protected:
    DataFileTest()
        : directory(fs::temp_directory_path() / ("kestrun-tolvar-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        fs::remove_all(directory);
        fs::create_directories(directory);
    }
    ~DataFileTest() override { fs::remove_all(directory); }

    // Writes the file and gives it a modification time of its own, so that each version is seen
    // as a change however coarse the file system's timestamps are.
    void write(const fs::path& path, std::string_view content) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        fs::last_write_time(path,
                            fs::file_time_type::clock::now() - std::chrono::hours(1) + std::chrono::seconds(++version));
    }

    std::string loadingLine(const fs::path& path, int seconds) const {
        return "[Receiver] (" + label + ") Loading line(s) from " + path.string() + ". Refresh interval set to " +
               std::to_string(seconds) + " seconds.";
    }
    std::string loadedLine(const fs::path& path, std::size_t count) const {
        return "[Receiver] (" + label + ") " + std::to_string(count) + " line(s) have been loaded from " +
               path.string();
    }
    std::string failedLine(const fs::path& path, std::string_view error) const {
        return "[Receiver] (" + label + ") Failed to load line(s) from " + path.string() + ". Error " +
               std::string(error);
    }
    // Gives `path` a modification time of its own, as write() does.
    void touch(const fs::path& path) {
        fs::last_write_time(path,
                            fs::file_time_type::clock::now() - std::chrono::hours(1) + std::chrono::seconds(++version));
    }

    const fs::path directory;
    int version = 0;
};

TEST_F(DataFileTest, LinesAreNormalisedAndCommentsAndBlanksSkipped) {
    struct Case {
        std::string_view name;
        std::string_view content;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"outer blanks trimmed, inner run becomes one space", "  a   b  \n", {"a b"}},
        {"run starting with a tab stays a tab", "a\t b\n", {"a\tb"}},
        {"run starting with a space stays a space", "a \t\tb\n", {"a b"}},
        {"CR LF read as LF", "a\r\nb\r\n", {"a", "b"}},
        {"VT and FF are whitespace too", "\va\v\fb\f\n", {"a\vb"}},
        {"comments and blank lines skipped", "# note\n \t \n\n  # indented note\nx # kept\n", {"x # kept"}},
        {"last line without LF", "a\nb", {"a", "b"}},
        {"rejected lines do not stop the reading", "bad\na\nbad too\nb\n", {"a", "b"}},
    };
    const auto path = directory / "list.txt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(path, c.content);
        LineList list;
        list.open(path, Ticks(0));
        EXPECT_EQ(list.lines, c.lines);
    }
}

TEST_F(DataFileTest, LoadingLogsItsExactLines) {
    struct Case {
        std::string_view name;
        std::string_view content;
        Ticks refreshInterval;
        std::vector<std::string> log;
    };
    const auto path = directory / "list.txt";
    const auto warnLine = [&](int invalid) {
        return "[Receiver] (" + label + ") " + std::to_string(invalid) +
               " invalid lines have been discarded while loading line(s) from " + path.string();
    };
    const Case cases[] = {
        {"valid lines only",
         "a\nb\n",
         std::chrono::seconds(1),
         {debug(loadingLine(path, 1)), info(loadedLine(path, 2))}},
        {"some invalid lines",
         "a\nbad\nb\nbad\n",
         std::chrono::seconds(30),
         {debug(loadingLine(path, 30)), warn(warnLine(2)), info(loadedLine(path, 2))}},
        {"invalid lines only",
         "bad\n",
         Ticks(0),
         {debug(loadingLine(path, 0)), warn(warnLine(1)), info(loadedLine(path, 0))}},
        {"interval shown in whole seconds, truncated",
         "",
         Ticks(19'999'999),
         {debug(loadingLine(path, 1)), info(loadedLine(path, 0))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(path, c.content);
        LogCapture log;
        LineList list;
        list.open(path, c.refreshInterval);
        EXPECT_EQ(logged(log), c.log);
    }
}

TEST_F(DataFileTest, EmptyPathStaysEmptyAndSilent) {
    LogCapture log;
    LineList list;
    list.open({}, Ticks(1));
    list.use();
    list.use();
    EXPECT_EQ(list.count(), 0u);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(DataFileTest, EditDeleteAndRestoreAreFollowedOnUse) {
    const auto path = directory / "list.txt";
    const std::string errorLine = "[Receiver] (" + label + ") Failed to load line(s) from " + path.string() +
                                  ". Error 2: No such file or directory";
    write(path, "a\n");
    LineList list;
    list.open(path, Ticks(1)); // every use is past the interval
    ASSERT_EQ(list.lines, std::vector<std::string>{"a"});

    write(path, "b\nc\n");
    list.use();
    EXPECT_EQ(list.lines, (std::vector<std::string>{"b", "c"}));

    LogCapture log;
    fs::remove(path);
    list.use();
    EXPECT_TRUE(list.lines.empty());
    list.use();
    list.use();
    // The failed query counts as a change, so one more read is tried, which finds nothing to open.
    EXPECT_EQ(logged(log), (std::vector<std::string>{error(errorLine), debug(loadingLine(path, 0))}));

    log.clear();
    write(path, "d\n");
    list.use();
    EXPECT_EQ(list.lines, std::vector<std::string>{"d"});
    EXPECT_EQ(logged(log), (std::vector<std::string>{debug(loadingLine(path, 0)), info(loadedLine(path, 1))}));

    // Gone again: the same error is logged again, since it differs from the last result (success).
    log.clear();
    fs::remove(path);
    list.use();
    EXPECT_EQ(log.count(errorLine), 1u);
}

TEST_F(DataFileTest, UnchangedFileIsReadOnlyOnceAfterOpen) {
    const auto path = directory / "list.txt";
    write(path, "a\n");
    LogCapture log;
    LineList list;
    list.open(path, Ticks(1));
    // open leaves the last seen time unknown, so the first check after it reads the file again...
    list.use();
    EXPECT_EQ(log.count(loadingLine(path, 0)), 2u);
    // ...and later checks do not, as long as the time stays the same.
    list.use();
    list.use();
    EXPECT_EQ(log.count(loadingLine(path, 0)), 2u);

    // Opening again reads at once but keeps the time seen, so the next check finds no change.
    list.open(path, Ticks(1));
    list.use();
    EXPECT_EQ(log.count(loadingLine(path, 0)), 3u);
    EXPECT_EQ(list.lines, std::vector<std::string>{"a"});
}

TEST_F(DataFileTest, EditsAreSeenOnlyOnceTheIntervalHasPassed) {
    const auto path = directory / "list.txt";
    const std::vector<std::string> before{"a"};
    const std::vector<std::string> after{"b"};

    write(path, "a\n");
    LineList never;
    never.open(path, Ticks(0));
    LineList hourly;
    hourly.open(path, std::chrono::hours(1));
    const auto opened = std::chrono::steady_clock::now();
    LineList soon;
    const auto interval = std::chrono::milliseconds(300);
    soon.open(path, interval);

    write(path, "b\n");
    never.use();
    hourly.use();
    soon.use();
    EXPECT_EQ(never.lines, before);
    EXPECT_EQ(hourly.lines, before);
    if (std::chrono::steady_clock::now() - opened < interval) {
        EXPECT_EQ(soon.lines, before);
    }

    EXPECT_TRUE(testing_support::waitUntil([&] {
        soon.use();
        return soon.lines == after;
    }));
    never.use();
    EXPECT_EQ(never.lines, before);
}

// Uses the list on another thread and gives it two seconds. A use that waits in the open of a FIFO is
// released by opening the FIFO for writing, so that the test fails instead of hanging.
bool usedWithoutWaiting(LineList& list, const fs::path& path) {
    auto use = std::async(std::launch::async, [&list] { list.use(); });
    if (use.wait_for(std::chrono::seconds(2)) == std::future_status::ready) return true;
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    use.wait_for(std::chrono::seconds(2));
    return false;
}

TEST_F(DataFileTest, UnreadableFileKeepsTheListLogsOnceAndIsReadAgainOnceReadable) {
    struct Case {
        std::string_view name;
        std::function<void(const fs::path&)> spoil; // leaves something unreadable at the path, "b" inside if a file
        std::function<void(const fs::path&)> mend;  // leaves a readable file holding "b" there
        std::string_view error;
        bool needsUnprivileged; // the superuser reads any file whatever its permissions
    };
    const auto replaceByFile = [&](const fs::path& path) {
        fs::remove(path);
        write(path, "b\n");
    };
    const Case cases[] = {
        {"no read permission",
         [&](const fs::path& path) {
             write(path, "b\n");
             fs::permissions(path, fs::perms::none);
         },
         [](const fs::path& path) { fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write); },
         "13: Permission denied", true},
        {"FIFO",
         [&](const fs::path& path) {
             fs::remove(path);
             ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
             touch(path);
         },
         replaceByFile, "22: Not a regular file", false},
        {"directory",
         [&](const fs::path& path) {
             fs::remove(path);
             fs::create_directory(path);
             touch(path);
         },
         replaceByFile, "21: Not a regular file", false},
    };
    const auto path = directory / "list.txt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsUnprivileged && ::geteuid() == 0) {
            std::cout << "Case \"" << c.name << "\" not run: the superuser reads any file.\n";
            continue;
        }
        write(path, "a\n");
        LineList list;
        list.open(path, Ticks(1)); // every use is past the interval
        list.use();                // the first check after open reads once more
        ASSERT_EQ(list.lines, std::vector<std::string>{"a"});

        c.spoil(path);
        const auto spoiledTime = fs::last_write_time(path);
        LogCapture log;
        for (int use = 0; use < 3; ++use)
            ASSERT_TRUE(usedWithoutWaiting(list, path)) << "use " << use;
        EXPECT_EQ(list.lines, std::vector<std::string>{"a"});
        // Tried again at every use, whatever the time says; logged once.
        EXPECT_EQ(logged(log), (std::vector<std::string>{debug(loadingLine(path, 0)), error(failedLine(path, c.error)),
                                                         debug(loadingLine(path, 0)), debug(loadingLine(path, 0))}));

        log.clear();
        c.mend(path);
        fs::last_write_time(path, spoiledTime);
        list.use();
        EXPECT_EQ(list.lines, std::vector<std::string>{"b"});
        EXPECT_EQ(logged(log), (std::vector<std::string>{debug(loadingLine(path, 0)), info(loadedLine(path, 1))}));
        fs::remove_all(path);
    }
}

TEST_F(DataFileTest, DirectoryOpenedAsTheListDropsTheEntriesOfTheFileBeforeAndIsLoggedOnce) {
    const auto before = directory / "list.txt";
    write(before, "a\n");
    const auto path = directory / "not-a-file";
    fs::create_directory(path);
    LineList list;
    list.open(before, Ticks(1));
    ASSERT_EQ(list.lines, std::vector<std::string>{"a"});

    LogCapture log;
    list.open(path, Ticks(1));
    list.use(); // the last read failed: tried again, however often the time stays the same
    list.use();
    EXPECT_TRUE(list.lines.empty());
    EXPECT_EQ(logged(log),
              (std::vector<std::string>{debug(loadingLine(path, 0)), error(failedLine(path, "21: Not a regular file")),
                                        debug(loadingLine(path, 0)), debug(loadingLine(path, 0))}));
}

} // namespace
