#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/LogCapture.hpp"
#include "support/WaitUntil.hpp"
#include "syslog/utils/kestrun/sinks/FileSink.hpp"

namespace {

using namespace std::chrono_literals;
using kestrun::FileOutputSettings;
using kestrun::FileSink;

// A folder of its own under /tmp for each test, removed with what it holds.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = "/tmp/kestrun-filesink-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TemporaryFolder() {
        // Folders a test made unwritable must be writable again to be removed.
        std::error_code ignored;
        for (auto& item : std::filesystem::recursive_directory_iterator(path, ignored))
            if (item.is_directory(ignored) && !item.is_symlink(ignored)) ::chmod(item.path().c_str(), 0700);
        std::filesystem::remove_all(path, ignored);
    }
    std::string operator/(std::string_view name) const { return path + "/" + std::string(name); }

    std::string path;
};

// Keeps the tasks the sink schedules, so that the test runs them when it chooses.
class ManualScheduler {
public:
    kestrun::Sink::Scheduler scheduler() {
        return [this](std::chrono::milliseconds delay, std::function<void()> task) {
            std::lock_guard lock(mutex);
            tasks.push_back({delay, std::move(task)});
        };
    }
    // Runs the tasks scheduled with `delay`, those they schedule left for later; returns how many ran.
    std::size_t run(std::chrono::milliseconds delay) {
        std::vector<Task> due;
        {
            std::lock_guard lock(mutex);
            for (auto it = tasks.begin(); it != tasks.end();) {
                if (it->delay == delay) {
                    due.push_back(std::move(*it));
                    it = tasks.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& task : due)
            task.run();
        return due.size();
    }
    std::size_t count(std::chrono::milliseconds delay) const {
        std::lock_guard lock(mutex);
        return std::count_if(tasks.begin(), tasks.end(), [&](const Task& task) { return task.delay == delay; });
    }

private:
    struct Task {
        std::chrono::milliseconds delay;
        std::function<void()> run;
    };
    mutable std::mutex mutex;
    std::vector<Task> tasks;
};

class ManualClock {
public:
    std::function<FileSink::Clock::time_point()> function() {
        return [this] { return FileSink::Clock::time_point(now.load()); };
    }
    void advance(FileSink::Clock::duration step) { now = now.load() + step; }

private:
    std::atomic<FileSink::Clock::duration> now{std::chrono::hours(1)};
};

// Abandons the sink when the test ends, early or not: the destructor of a sink whose file keeps failing
// would wait for it for ever.
struct AbandonAtEnd {
    kestrun::Sink& sink;
    ~AbandonAtEnd() { sink.abandon(); }
};

std::string contentOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

void writeFile(const std::string& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
}

mode_t modeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] auto& item : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

FileOutputSettings settings(std::size_t maxOpenFiles = 512, std::chrono::seconds idleClose = 300s) {
    FileOutputSettings result;
    result.pathPattern = "unused";
    result.maxOpenFiles = maxOpenFiles;
    result.idleClose = idleClose;
    return result;
}

std::string cannotBeWritten(const std::string& path, std::string_view reason) {
    return "[Utility] Output file " + path + " cannot be written: " + std::string(reason) +
           ". Writing is retried every second.";
}

std::string writtenAgain(const std::string& path, unsigned attempts) {
    return "[Utility] Output file " + path + " is written again after " + std::to_string(attempts) +
           " failed attempt(s).";
}

// The modes asked for, as the umask leaves them: files 0640, the folders made for them 0750, and a folder
// that exists already keeps its own.
TEST(FileSink, FilesAndFoldersAreMadeWithTheirModes) {
    TemporaryFolder folder;
    const auto previousMask = ::umask(022);
    ASSERT_EQ(::chmod(folder.path.c_str(), 0705), 0);
    {
        FileSink sink(settings());
        sink.write(folder / "a/b/messages.log", "one\n");
        sink.write(folder / "top.log", "two\n");
    }
    ::umask(previousMask);
    EXPECT_EQ(contentOf(folder / "a/b/messages.log"), "one\n");
    EXPECT_EQ(modeOf(folder / "a/b/messages.log"), 0640u);
    EXPECT_EQ(modeOf(folder / "top.log"), 0640u);
    EXPECT_EQ(modeOf(folder / "a"), 0750u);
    EXPECT_EQ(modeOf(folder / "a/b"), 0750u);
    EXPECT_EQ(modeOf(folder.path), 0705u);
}

TEST(FileSink, ExistingFileIsAppendedToAndKeepsItsMode) {
    TemporaryFolder folder;
    const auto path = folder / "existing.log";
    writeFile(path, "old line\n");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    {
        FileSink sink(settings());
        sink.write(path, "new line\n");
    }
    EXPECT_EQ(contentOf(path), "old line\nnew line\n");
    EXPECT_EQ(modeOf(path), 0600u);
}

// Messages wait for the flush that the first of them scheduled, then go out together, each file's in
// the order written; from 256 KiB waiting on, the writer writes them at once.
TEST(FileSink, MessagesWaitForTheScheduledFlushUnlessMuchIsWaiting) {
    TemporaryFolder folder;
    ManualScheduler scheduler;
    FileSink sink(settings());
    sink.setScheduler(scheduler.scheduler());
    sink.write(folder / "a.log", "a1\n");
    sink.write(folder / "b.log", "b1\n");
    sink.write(folder / "a.log", "a2\n");
    EXPECT_FALSE(std::filesystem::exists(folder / "a.log"));
    EXPECT_EQ(scheduler.count(0ms), 1u);
    EXPECT_EQ(scheduler.run(0ms), 1u);
    EXPECT_EQ(contentOf(folder / "a.log"), "a1\na2\n");
    EXPECT_EQ(contentOf(folder / "b.log"), "b1\n");
    EXPECT_EQ(sink.figures().messagesWritten, 3u);
    EXPECT_EQ(sink.figures().octetsWritten, 9u);

    const std::string block(64 * 1024 - 1, 'x');
    for (int i = 0; i < 4; ++i)
        sink.write(folder / "big.log", block + "\n");
    EXPECT_EQ(contentOf(folder / "big.log").size(), 4 * block.size() + 4);
    EXPECT_EQ(scheduler.count(0ms), 1u); // the flush scheduled by the first of them, still to come
}

// Far more files than may be open: the least recently written is closed to open another, never more are
// open than allowed, and every message reaches its file exactly once, in order.
TEST(FileSink, ManyFilesNeverHoldMoreDescriptorsThanAllowed) {
    TemporaryFolder folder;
    ManualScheduler scheduler;
    constexpr int files = 40;
    constexpr int rounds = 5;
    const auto before = openDescriptors();
    std::size_t most = before;
    {
        FileSink sink(settings(4));
        sink.setScheduler(scheduler.scheduler());
        for (int round = 0; round < rounds; ++round) {
            for (int file = 0; file < files; ++file) {
                // Files written in a different order each round, a few messages between flushes.
                const int route = (file * 7 + round * 3) % files;
                sink.write(folder / ("f" + std::to_string(route) + ".log"), "r" + std::to_string(round) + "\n");
                if (file % 6 == 5) scheduler.run(0ms);
                most = std::max(most, openDescriptors());
                EXPECT_LE(sink.figures().openFiles, 4u);
            }
        }
        sink.flush();
        most = std::max(most, openDescriptors());
        EXPECT_EQ(sink.figures().messagesWritten, std::uint64_t{files * rounds});
        // The closed files are forgotten: many senders do not make the sink grow.
        EXPECT_EQ(sink.trackedFiles(), 4u);
    }
    EXPECT_LE(most, before + 4);
    EXPECT_EQ(openDescriptors(), before);
    for (int file = 0; file < files; ++file)
        EXPECT_EQ(contentOf(folder / ("f" + std::to_string(file) + ".log")), "r0\nr1\nr2\nr3\nr4\n") << file;
}

// Fewer descriptors than --output-files allows: a file that cannot be opened for want of one closes the
// least recently written instead of failing, and every message is written at once. Run in a child
// process, left with two free descriptors.
TEST(FileSink, DescriptorLimitBelowTheOpenFilesClosesFilesInsteadOfFailing) {
    TemporaryFolder folder;
    constexpr int files = 8;
    constexpr int rounds = 3;
    const auto scenario = [&]() -> std::string {
        int highest = 0;
        for (const auto& item : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(item.path().filename().string()));
        const rlimit limit{static_cast<rlim_t>(highest + 3), static_cast<rlim_t>(highest + 3)};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "the limit could not be lowered";
        // The free descriptors below the limit taken, then two given back: the sink has two.
        std::vector<int> taken;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            taken.push_back(fd);
        if (taken.size() < 2) return "too few descriptors";
        ::close(taken.back());
        taken.pop_back();
        ::close(taken.back());
        taken.pop_back();
        {
            testing_support::LogCapture log;
            FileSink sink(settings(512));
            for (int round = 0; round < rounds; ++round)
                for (int file = 0; file < files; ++file)
                    sink.write(folder / ("f" + std::to_string(file) + ".log"), "r" + std::to_string(round) + "\n");
            const auto figures = sink.figures();
            sink.abandon();
            sink.flush();
            if (figures.messagesWritten != files * rounds)
                return std::to_string(figures.messagesWritten) + " message(s) written at once, " +
                       std::to_string(sink.figures().unwrittenMessages) + " given up";
            if (figures.writeErrors != 0 || !log.texts().empty()) return "a failure was reported";
        }
        // Read once the sink has closed its files and given their descriptors back.
        for (int file = 0; file < files; ++file)
            if (contentOf(folder / ("f" + std::to_string(file) + ".log")) != "r0\nr1\nr2\n")
                return "file " + std::to_string(file) + " differs";
        return {};
    };
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe[0]);
        const auto outcome = scenario();
        [[maybe_unused]] const auto written = ::write(pipe[1], outcome.data(), outcome.size());
        ::_exit(outcome.empty() ? 0 : 1);
    }
    ::close(pipe[1]);
    std::string outcome;
    char chunk[256];
    for (ssize_t got; (got = ::read(pipe[0], chunk, sizeof chunk)) > 0;)
        outcome.append(chunk, static_cast<std::size_t>(got));
    ::close(pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << outcome;
    EXPECT_EQ(outcome, "");
}

TEST(FileSink, IdleFileIsClosedWithoutFurtherTraffic) {
    TemporaryFolder folder;
    ManualScheduler scheduler;
    ManualClock clock;
    const auto before = openDescriptors();
    FileSink sink(settings(512, 10s), FileSink::defaultBufferLimit, clock.function());
    sink.setScheduler(scheduler.scheduler());
    sink.write(folder / "quiet.log", "first\n");
    scheduler.run(0ms);
    EXPECT_EQ(sink.figures().openFiles, 1u);
    EXPECT_EQ(openDescriptors(), before + 1);

    // The sweep comes as often as the idle time, here 10 s.
    clock.advance(9s);
    ASSERT_EQ(scheduler.run(10s), 1u);
    EXPECT_EQ(sink.figures().openFiles, 1u);
    clock.advance(1s);
    ASSERT_EQ(scheduler.run(10s), 1u);
    EXPECT_EQ(sink.figures().openFiles, 0u);
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(scheduler.count(10s), 0u); // nothing open, nothing to sweep
    EXPECT_EQ(sink.trackedFiles(), 0u);

    sink.write(folder / "quiet.log", "second\n");
    scheduler.run(0ms);
    EXPECT_EQ(contentOf(folder / "quiet.log"), "first\nsecond\n");
    EXPECT_EQ(sink.figures().openFiles, 1u);
}

// Writers on several threads into more files than may be open, while another thread keeps asking for
// reopens: every message lands whole, exactly once, each writer's in its order.
TEST(FileSink, ConcurrentWritersAndReopensKeepEveryMessageWhole) {
    TemporaryFolder folder;
    constexpr int writers = 4;
    constexpr int messagesEach = 1500;
    constexpr int files = 3;
    {
        FileSink sink(settings(2));
        std::atomic<bool> writing{true};
        auto reopener = std::async(std::launch::async, [&] {
            for (int i = 0; i < 100000 && writing; ++i) {
                sink.reopen();
                std::this_thread::yield();
            }
        });
        std::vector<std::future<void>> threads;
        for (int writer = 0; writer < writers; ++writer)
            threads.push_back(std::async(std::launch::async, [&, writer] {
                for (int n = 0; n < messagesEach; ++n)
                    sink.write(folder / ("f" + std::to_string(n % files) + ".log"),
                               "w" + std::to_string(writer) + " " + std::to_string(n) + " " +
                                   std::string(static_cast<std::size_t>(n % 97), 'x') + "\n");
            }));
        for (auto& thread : threads)
            thread.get();
        writing = false;
        reopener.get();
        EXPECT_EQ(sink.figures().messagesWritten, std::uint64_t{writers * messagesEach});
        EXPECT_LE(sink.figures().openFiles, 2u);
    }
    std::vector<int> next(writers, 0);
    for (int file = 0; file < files; ++file) {
        std::istringstream lines(contentOf(folder / ("f" + std::to_string(file) + ".log")));
        std::vector<int> expected(writers, file);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            char w = 0;
            int writer = -1;
            int n = -1;
            std::string padding;
            fields >> w >> writer >> n >> padding;
            ASSERT_TRUE(writer >= 0 && writer < writers) << line;
            EXPECT_EQ(n, expected[writer]) << line; // each writer's messages of this file, in order, once
            EXPECT_EQ(padding, std::string(static_cast<std::size_t>(n % 97), 'x')) << line;
            expected[writer] += files;
            ++next[writer];
        }
    }
    EXPECT_EQ(next, std::vector<int>(writers, messagesEach));
}

// A log rotation renames the file and asks for a reopen: the old file keeps what was written before it,
// the new file gets what comes after.
TEST(FileSink, ReopenStartsTheFileAgainAfterARename) {
    TemporaryFolder folder;
    const auto path = folder / "rotated.log";
    FileSink sink(settings());
    sink.write(path, "before\n");
    ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
    sink.write(path, "still open\n");
    sink.reopen();
    sink.write(path, "after\n");
    EXPECT_EQ(contentOf(path + ".1"), "before\nstill open\n");
    EXPECT_EQ(contentOf(path), "after\n");
    EXPECT_EQ(sink.figures().openFiles, 1u);
}

// An open file that reopen() made stale is closed by the next sweep even when it gets no more messages.
TEST(FileSink, ReopenReleasesIdleFilesAtTheNextSweep) {
    TemporaryFolder folder;
    ManualScheduler scheduler;
    const auto before = openDescriptors();
    FileSink sink(settings());
    sink.setScheduler(scheduler.scheduler());
    sink.write(folder / "a.log", "a\n");
    scheduler.run(0ms);
    EXPECT_EQ(openDescriptors(), before + 1);
    sink.reopen();
    ASSERT_EQ(scheduler.run(60s), 1u);
    EXPECT_EQ(sink.figures().openFiles, 0u);
    EXPECT_EQ(openDescriptors(), before);
}

// A full disk: the failure is said once, the messages are kept and tried every second, and given up and
// counted only once the sink is abandoned.
TEST(FileSink, FullDiskKeepsMessagesUntilAbandoned) {
    TemporaryFolder folder;
    const auto path = folder / "full.log";
    ASSERT_EQ(::symlink("/dev/full", path.c_str()), 0);
    testing_support::LogCapture log;
    ManualScheduler scheduler;
    FileSink sink(settings());
    AbandonAtEnd release{sink};
    sink.setScheduler(scheduler.scheduler());
    sink.write(path, "one\n");
    sink.write(path, "two\n");
    scheduler.run(0ms);
    for (int retry = 0; retry < 3; ++retry)
        ASSERT_EQ(scheduler.run(1000ms), 1u) << "retry " << retry;
    EXPECT_EQ(scheduler.count(1000ms), 1u);
    EXPECT_EQ(log.texts(), std::vector<std::string>{cannotBeWritten(path, "No space left on device")});
    EXPECT_EQ(sink.figures().writeErrors, 4u);
    EXPECT_EQ(sink.figures().messagesWritten, 0u);
    EXPECT_EQ(sink.figures().unwrittenMessages, 0u);

    sink.abandon();
    sink.flush();
    EXPECT_EQ(sink.figures().unwrittenMessages, 2u);
    EXPECT_EQ(sink.figures().unwrittenOctets, 8u);
    sink.write(path, "three\n");
    EXPECT_EQ(sink.figures().unwrittenMessages, 3u);
}

// The buffers are full and their file keeps failing: write() waits, and abandon() from another thread
// releases it at once; the waiting message and those before it are counted as unwritten.
TEST(FileSink, FullBufferMakesWriteWaitUntilAbandoned) {
    TemporaryFolder folder;
    const auto path = folder / "full.log";
    ASSERT_EQ(::symlink("/dev/full", path.c_str()), 0);
    testing_support::LogCapture log;
    ManualScheduler scheduler;
    FileSink sink(settings(), 100);
    sink.setScheduler(scheduler.scheduler());
    const std::string message(59, 'm');
    sink.write(path, message + "\n");
    auto writer = std::async(std::launch::async, [&] { sink.write(path, message + "\n"); });
    AbandonAtEnd release{sink}; // before the thread is joined
    ASSERT_TRUE(testing_support::waitUntil([&] { return sink.figures().writeWaits >= 1; }));
    EXPECT_EQ(writer.wait_for(50ms), std::future_status::timeout);

    const auto released = std::chrono::steady_clock::now();
    sink.abandon();
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    // Woken, not found by its next retry a second later.
    EXPECT_LT(std::chrono::steady_clock::now() - released, 900ms);
    EXPECT_EQ(sink.figures().unwrittenMessages, 2u);
    EXPECT_EQ(sink.figures().unwrittenOctets, 120u);
}

// flush(), the stop path, keeps retrying a failing file every second until it can be written.
TEST(FileSink, FlushRetriesUntilTheFileCanBeWritten) {
    TemporaryFolder folder;
    // A file where a folder must be: the path fails (ENOTDIR) until the file is removed.
    writeFile(folder / "blocked", "");
    const auto path = folder / "blocked/messages.log";
    testing_support::LogCapture log;
    FileSink sink(settings());
    ManualScheduler scheduler;
    sink.setScheduler(scheduler.scheduler());
    sink.write(path, "kept\n");
    auto flusher = std::async(std::launch::async, [&] { sink.flush(); });
    AbandonAtEnd release{sink}; // before the thread is joined
    ASSERT_TRUE(testing_support::waitUntil([&] { return sink.figures().writeWaits >= 1; }));
    EXPECT_EQ(flusher.wait_for(50ms), std::future_status::timeout);
    std::filesystem::remove(folder / "blocked");
    ASSERT_EQ(flusher.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(contentOf(path), "kept\n");
    EXPECT_EQ(sink.figures().messagesWritten, 1u);
    EXPECT_TRUE(log.contains(cannotBeWritten(path, "Not a directory")));
    EXPECT_TRUE(log.contains(writtenAgain(path, static_cast<unsigned>(sink.figures().writeErrors))));
}

// flush() is the stop path, which may come after the event loop is gone: whatever it opens or retries,
// it schedules nothing.
TEST(FileSink, FlushSchedulesNothing) {
    TemporaryFolder folder;
    const auto full = folder / "full.log";
    ASSERT_EQ(::symlink("/dev/full", full.c_str()), 0);
    testing_support::LogCapture log;
    std::atomic<int> scheduled{0};
    FileSink sink(settings());
    sink.setScheduler([&](std::chrono::milliseconds, std::function<void()>) { ++scheduled; });
    sink.write(folder / "fine.log", "fine\n");
    sink.write(full, "kept\n");
    EXPECT_EQ(scheduled, 1);
    auto flusher = std::async(std::launch::async, [&] { sink.flush(); });
    AbandonAtEnd release{sink}; // before the thread is joined
    ASSERT_TRUE(testing_support::waitUntil([&] { return sink.figures().writeWaits >= 1; }));
    sink.write(folder / "fine.log", "while flushing\n");
    sink.abandon();
    ASSERT_EQ(flusher.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(scheduled, 1);
    EXPECT_EQ(contentOf(folder / "fine.log"), "fine\nwhile flushing\n");
    EXPECT_EQ(sink.figures().unwrittenMessages, 1u);
}

// A path that fails and works again: its messages are written in order and the recovery is said.
TEST(FileSink, FailingFileIsWrittenOnceItWorksAgain) {
    TemporaryFolder folder;
    writeFile(folder / "blocked", "");
    const auto path = folder / "blocked/messages.log";
    testing_support::LogCapture log;
    ManualScheduler scheduler;
    FileSink sink(settings());
    AbandonAtEnd release{sink};
    sink.setScheduler(scheduler.scheduler());
    sink.write(path, "one\n");
    sink.write(folder / "fine.log", "fine\n");
    scheduler.run(0ms);
    EXPECT_EQ(contentOf(folder / "fine.log"), "fine\n");
    sink.write(path, "two\n");
    scheduler.run(0ms); // not yet due: the failing file waits for its retry
    ASSERT_EQ(scheduler.run(1000ms), 1u);
    EXPECT_EQ(sink.figures().writeErrors, 2u);

    std::filesystem::remove(folder / "blocked");
    ASSERT_EQ(scheduler.run(1000ms), 1u);
    EXPECT_EQ(contentOf(path), "one\ntwo\n");
    EXPECT_EQ(log.texts(), (std::vector<std::string>{cannotBeWritten(path, "Not a directory"), writtenAgain(path, 2)}));
    EXPECT_EQ(scheduler.count(1000ms), 0u);
    EXPECT_EQ(sink.figures().messagesWritten, 3u);
    EXPECT_EQ(sink.figures().unwrittenMessages, 0u);
}

// A folder without write permission: the reason is said and the message kept. The permission bits mean
// nothing to root, so as root the case runs in a child process as the unprivileged user "nobody".
TEST(FileSink, FolderWithoutPermissionIsReported) {
    TemporaryFolder folder;
    const auto locked = folder / "locked";
    ASSERT_EQ(::mkdir(locked.c_str(), 0500), 0);
    const auto path = locked + "/sub/messages.log";
    const auto scenario = [&]() -> std::string {
        testing_support::LogCapture log;
        FileSink sink(settings());
        sink.write(path, "kept\n");
        if (log.texts() != std::vector<std::string>{cannotBeWritten(path, "Permission denied")})
            return "log lines differ";
        if (sink.figures().messagesWritten != 0 || sink.figures().writeErrors != 1) return "figures differ";
        sink.abandon();
        sink.flush();
        if (sink.figures().unwrittenMessages != 1) return "the message is not counted as unwritten";
        return {};
    };
    if (::geteuid() != 0) {
        EXPECT_EQ(scenario(), "");
        return;
    }
    constexpr uid_t nobody = 65534;
    ASSERT_EQ(::chown(folder.path.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown(locked.c_str(), nobody, nobody), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
        ::_exit(scenario().empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the scenario failed; 2: the user could not be changed";
}

} // namespace
