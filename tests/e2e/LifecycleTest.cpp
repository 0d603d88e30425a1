/*
 * Runs the kestrun binary as a child process and checks how it starts and stops: help output,
 * rejected options, configuration errors, stop signals, a silent log level and a hidden password.
 * Each test starts its own process and reads its exit status, standard output and standard error.
 * Tests that listen take a fresh port, wait for the ready line (or for the signal mask when
 * nothing is logged), then signal the process. After the signal they expect exit status 0.
 */
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "ChildProcess.hpp"
#include "support/WaitUntil.hpp"

namespace {

using e2e::ChildProcess;
using namespace std::chrono_literals;

// Expected on standard error after a stop signal; the signal test looks for it followed by a
// newline.
const std::string stopLine = "[Utility] Stop signal (Ctrl+C) has been detected. Stoppping...";

std::string portOption() {
    // Gives a new port for each process, e.g. "--port=40123" when freePort returns 40123, so
    // consecutive runs do not collide.
    return "--port=" + std::to_string(e2e::freePort());
}

// Waits until kestrun takes `number` itself: until the process runs kestrun and blocks the signal.
// The mask alone does not tell: under a sanitizer runtime the test's own fork, on its way to exec,
// blocks every signal for a moment while the runtime starts a thread of its own, then unblocks them.
bool waitUntilKestrunTakes(ChildProcess& kestrun, int number) {
    // This link names the image the process runs: the test binary until exec, the kestrun binary
    // after it.
    const auto image = "/proc/" + std::to_string(kestrun.id()) + "/exe";
    const bool execed = testing_support::waitUntil(
        [&] {
            std::error_code error;
            // The error_code overload returns false instead of throwing while the link is missing
            // or unreadable, so the wait simply retries.
            return std::filesystem::equivalent(image, KESTRUN_BINARY, error);
        },
        10s);
    // The blocked mask is checked only after exec, so a block seen then belongs to kestrun and not
    // to the fork.
    return execed && kestrun.waitUntilBlocked(number);
}

TEST(Lifecycle, HelpPrintsUsageAndExitsWithOne) {
    // Each spelling of help gets a process of its own, and SCOPED_TRACE names the failing one.
    for (const char* form : {"--help", "-h", "/h"}) {
        SCOPED_TRACE(form);
        ChildProcess kestrun(KESTRUN_BINARY, {"--port", "0", form});
        EXPECT_EQ(kestrun.waitForExit(), 1);
        const auto& output = kestrun.output();
        // rfind with position 0 returns 0 only when the output begins with this prefix.
        EXPECT_EQ(output.rfind("kestrun 0.9.0 (64-bit) - ", 0), 0u) << output;
        EXPECT_NE(output.find("\nReceives syslog messages from any syslog sources (equipment or software).\n[ "),
                  std::string::npos);
        EXPECT_NE(output.find("\nUsage: kestrun [options]\n"), std::string::npos);
        for (const char* group :
             {"General syslog options:", "TCP/TLS specific options:", "TLS options:",
              "TLS: Validate client certificates with (choose one):", "Display options:", "Utility options:"})
            EXPECT_NE(output.find(group), std::string::npos) << group;
        EXPECT_NE(output.find("--port n (=514)"), std::string::npos);
        // An empty standard error shows help was printed before any logger wrote.
        EXPECT_EQ(kestrun.error(), "") << "help comes before the logger";
    }
}

TEST(Lifecycle, BadOptionsPrintBoostTextAndExitWithTwo) {
    struct Case {
        std::vector<std::string> arguments;
        std::string output;
    };
    // "--help" with a bad port value still fails with status 2, so the parse error is reported
    // before help is acted on.
    const Case cases[] = {
        {{"--foo"}, "unrecognised option '--foo'\n"},
        {{"--help", "--port", "abc"}, "the argument ('abc') for option '--port' is invalid\n"},
        {{"--port", "0"}, "the argument for option 'port' is invalid\n"},
        {{"--enc", "klingon"}, "the argument ('klingon') for option '--enc' is invalid\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        ChildProcess kestrun(KESTRUN_BINARY, c.arguments);
        EXPECT_EQ(kestrun.waitForExit(), 2);
        EXPECT_EQ(kestrun.output(), c.output);
    }
}

TEST(Lifecycle, ConfigurationErrorLogsOnlyTheVersionLine) {
    ChildProcess kestrun(KESTRUN_BINARY, {"--intf", "localhost"});
    EXPECT_EQ(kestrun.waitForExit(), 2);
    EXPECT_EQ(kestrun.output(), "the argument for option 'intf' is invalid\n");
    const auto& error = kestrun.error();
    EXPECT_NE(error.find("[Utility] kestrun version 0.9.0 (64-bit)\n"), std::string::npos) << error;
    // A single newline means the version line is the only line logged before the configuration
    // error ends the program.
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
}

TEST(Lifecycle, StopSignalsEndTheProgramWithZero) {
    for (int number : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
        SCOPED_TRACE(number);
        ChildProcess kestrun(KESTRUN_BINARY, {"--intf", "127.0.0.1", portOption()});
        // The signal is sent only once the ready line shows that start-up has finished.
        ASSERT_TRUE(kestrun.waitForError("[Utility] Press Ctrl+C to stop.\n"));
        kestrun.signal(number);
        EXPECT_EQ(kestrun.waitForExit(), 0);
        const auto& error = kestrun.error();
        EXPECT_NE(error.find("I "), std::string::npos);
        EXPECT_NE(error.find(stopLine + "\n"), std::string::npos) << error;
    }
}

TEST(Lifecycle, StopSignalsDuringTheTeardownAreHarmless) {
    ChildProcess kestrun(KESTRUN_BINARY, {"--intf", "127.0.0.1", portOption()});
    ASSERT_TRUE(kestrun.waitForError("[Utility] Press Ctrl+C to stop.\n"));
    // SIGINT starts the teardown; the SIGTERMs below then arrive while it runs.
    kestrun.signal(SIGINT);
    // Keep signalling until the process has gone; a bounded number of times.
    std::optional<int> status;
    // At most 2000 rounds of a 1 ms wait, about two seconds plus the time taken by the signals;
    // status stays empty while the process lives.
    for (int i = 0; i < 2000 && !status; ++i) {
        kestrun.signal(SIGTERM);
        status = kestrun.waitForExit(1ms);
    }
    // If the process is still running after the loop, wait again with no 1 ms bound.
    if (!status) status = kestrun.waitForExit();
    // Comparing the optional with 0 holds only if it has a value equal to 0.
    EXPECT_EQ(status, 0) << kestrun.error();
}

TEST(Lifecycle, LogLevelSixSilencesEveryLine) {
    // Level 6 also hides the ready line, so readiness is judged from the signal mask instead.
    ChildProcess kestrun(KESTRUN_BINARY, {"--intf", "127.0.0.1", portOption(), "--log-lvl", "6"});
    // Nothing shows on standard error: wait until the program takes its stop signals itself.
    ASSERT_TRUE(waitUntilKestrunTakes(kestrun, SIGINT));
    kestrun.signal(SIGINT);
    EXPECT_EQ(kestrun.waitForExit(), 0);
    EXPECT_EQ(kestrun.error(), "");
}

TEST(Lifecycle, PasswordIsNotVisibleInTheProcessList) {
    ChildProcess kestrun(KESTRUN_BINARY, {"--intf", "127.0.0.1", portOption(), "--pwd", "TopSecret42"});
    ASSERT_TRUE(kestrun.waitForError("[Utility] Press Ctrl+C to stop.\n"));
    // The file holds the arguments as the process list shows them, separated by NUL bytes.
    std::ifstream cmdline("/proc/" + std::to_string(kestrun.id()) + "/cmdline");
    const std::string arguments((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    // The option name must stay while its value is gone from the argument list and from the log.
    EXPECT_NE(arguments.find("--pwd"), std::string::npos);
    EXPECT_EQ(arguments.find("TopSecret42"), std::string::npos);
    EXPECT_EQ(kestrun.error().find("TopSecret42"), std::string::npos);
    kestrun.signal(SIGINT);
    EXPECT_EQ(kestrun.waitForExit(), 0);
}

} // namespace
