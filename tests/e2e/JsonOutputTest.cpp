/*
 * Runs kestrun with --json and feeds it messages from the system logger tool or a raw TCP client.
 * Each JSON line it prints is checked by handing the captured output to a Python script, which
 * parses every line and prints chosen fields. One more test checks that text mode with --pri puts
 * the priority on the sender line.
 */
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.hpp"
#include "StreamClient.hpp"

namespace {

using e2e::ChildProcess;
namespace fs = std::filesystem;

const std::string readyLine = "[Utility] Press Ctrl+C to stop.\n";

// Reads every line of `output` with Python's json module, a parser of its own, and gives for each line
// the listed fields in Python's notation, joined by " | "; a line that is no JSON fails the reading.
std::vector<std::string> fieldsOf(const std::string& output, const std::vector<std::string>& fields) {
    // The file name carries this test process's id, so separate test processes do not share it.
    const auto file = fs::temp_directory_path() / ("kestrun-json-" + std::to_string(::getpid()) + ".txt");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python reads it. Binary mode keeps every octet as kestrun wrote it.
    std::ofstream(file, std::ios::binary) << output;
    // record.get gives None for a missing field, and repr quotes strings, so a line reads like
    // 'udp' | None.
    std::vector<std::string> arguments{"-c",
                                       "import json, sys\n"
                                       "for line in open(sys.argv[1], encoding='ascii'):\n"
                                       "    record = json.loads(line)\n"
                                       "    print(' | '.join(repr(record.get(name)) for name in sys.argv[2:]))\n",
                                       file.string()};
    arguments.insert(arguments.end(), fields.begin(), fields.end());
    ChildProcess python("/usr/bin/python3", arguments);
    EXPECT_EQ(python.waitForExit(), 0) << python.error();
    fs::remove(file);
    std::vector<std::string> lines;
    std::string line;
    // Each line Python printed is one JSON record. A line Python cannot parse makes it exit with
    // an error, which the EXPECT above reports.
    for (std::istringstream text(python.output()); std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

TEST(JsonOutput, LoggerMessagesBecomeOneJsonLineEachWithTheirDecodedFields) {
    for (const std::string protocol : {"udp", "tcp"}) {
        SCOPED_TRACE(protocol);
        // A TCP port is asked for only when the protocol is tcp.
        const auto port = e2e::freePort(protocol == "tcp");
        ChildProcess kestrun(KESTRUN_BINARY,
                             {"--proto", protocol, "--intf", "127.0.0.1", "--port", std::to_string(port), "--json"});
        ASSERT_TRUE(kestrun.waitForError(readyLine)) << kestrun.error();
        const std::vector<std::string> to{"--" + protocol, "--server", "127.0.0.1", "--port", std::to_string(port)};
        auto rfc5424 = to;
        rfc5424.insert(rfc5424.end(),
                       {"--rfc5424=notq", "--sd-id", "zoo@123", "--sd-param", "tiger=\"hungry\"", "--sd-param",
                        "tiger=\"sleepy\"", "--msgid", "ID47", "-t", "myapp", "-p", "local0.err", "hello json"});
        EXPECT_EQ(ChildProcess("/usr/bin/logger", rfc5424).waitForExit(), 0);
        // Each message is waited for before the next is sent, so the first record is always the
        // RFC 5424 one. The message text ends its record.
        ASSERT_TRUE(kestrun.waitForOutput("hello json\"}\n")) << kestrun.output();
        auto rfc3164 = to;
        rfc3164.insert(rfc3164.end(), {"--rfc3164", "-t", "legacy", "-p", "daemon.info", "old style"});
        EXPECT_EQ(ChildProcess("/usr/bin/logger", rfc3164).waitForExit(), 0);
        ASSERT_TRUE(kestrun.waitForOutput("old style\"}\n")) << kestrun.output();

        const auto lines =
            fieldsOf(kestrun.output(), {"proto", "peer", "pri", "facility", "severity", "format", "version", "appname",
                                        "procid", "msgid", "structured_data", "message"});
        ASSERT_EQ(lines.size(), 2u) << kestrun.output();
        // 131 is local0 (16) times 8 plus err (3). procid is None because no process id was given
        // to the logger.
        EXPECT_EQ(lines[0], "'" + protocol +
                                "' | '127.0.0.1' | 131 | 'local0' | 'err' | 'rfc5424' | '1' | 'myapp' | None | 'ID47' "
                                "| {'zoo@123': {'tiger': ['hungry', 'sleepy']}} | 'hello json'");
        // 30 is daemon (3) times 8 plus info (6). An RFC 3164 message has no version, msgid or
        // structured data, so these are None.
        EXPECT_EQ(lines[1], "'" + protocol +
                                "' | '127.0.0.1' | 30 | 'daemon' | 'info' | 'rfc3164' | None | 'legacy' | None | None "
                                "| None | 'old style'");
        kestrun.signal(SIGINT);
        EXPECT_EQ(kestrun.waitForExit(), 0);
    }
}

TEST(JsonOutput, AwkwardTextStaysOneLineOfValidEscapedJson) {
    const auto port = e2e::freePort(true);
    ChildProcess kestrun(KESTRUN_BINARY,
                         {"--proto", "tcp", "--intf", "127.0.0.1", "--port", std::to_string(port), "--json"});
    ASSERT_TRUE(kestrun.waitForError(readyLine)) << kestrun.error();
    e2e::StreamClient client("127.0.0.1", port);
    ASSERT_TRUE(client.connected);
    // Octet-counted, with an LF inside; then ill-formed UTF-8, ESC, a C1 control and an accented letter.
    const std::string lines = "<13>first line\nsecond line";
    // Octet-counted framing: "26 <13>first line\nsecond line". The count of 26 covers the LF, so
    // the LF stays inside one message instead of ending it.
    ASSERT_TRUE(client.send(std::to_string(lines.size()) + " " + lines));
    const std::string awkward = "<13>bad \xC0 esc \x1B[2J c1 \xC2\x9B end \xC3\xA9";
    // This message is framed by its closing LF instead.
    ASSERT_TRUE(client.send(awkward + "\n"));
    ASSERT_TRUE(kestrun.waitForOutput(" end \\u00E9\"}\n")) << kestrun.output();

    const auto& output = kestrun.output();
    EXPECT_EQ(output.find('\x1B'), std::string::npos);
    EXPECT_NE(output.find("esc \\u001B[2J c1 \\u009B end"), std::string::npos) << output;
    const auto fields = fieldsOf(output, {"octets", "text", "message"});
    ASSERT_EQ(fields.size(), 2u) << output;
    EXPECT_EQ(fields[0],
              std::to_string(lines.size()) + " | '<13>first line\\nsecond line' | 'first line\\nsecond line'");
    // octets counts every octet sent, the ill-formed one included. That octet is missing from
    // text, which leaves two spaces after "bad". message is text without its <13>.
    EXPECT_EQ(fields[1], std::to_string(awkward.size()) +
                             " | '<13>bad  esc \\x1b[2J c1 \\x9b end é' | 'bad  esc \\x1b[2J c1 \\x9b end é'");
    kestrun.signal(SIGINT);
    EXPECT_EQ(kestrun.waitForExit(), 0);
}

TEST(JsonOutput, PriorityOnTheFromLineInTextMode) {
    const auto port = e2e::freePort();
    // Text mode over UDP: --pri adds the priority to the line that names the sender.
    ChildProcess kestrun(KESTRUN_BINARY, {"--intf", "127.0.0.1", "--port", std::to_string(port), "--pri"});
    ASSERT_TRUE(kestrun.waitForError(readyLine)) << kestrun.error();
    EXPECT_EQ(ChildProcess("/usr/bin/logger", {"--udp", "--server", "127.0.0.1", "--port", std::to_string(port),
                                               "--rfc3164", "-p", "local0.err", "-t", "app", "with priority"})
                  .waitForExit(),
              0);
    ASSERT_TRUE(kestrun.waitForOutput("with priority\n")) << kestrun.output();
    // The sender line ends with its octet count and then facility.severity; the next line is the
    // raw message, starting with <131>.
    EXPECT_NE(kestrun.output().find(" octets) local0.err\n<131>"), std::string::npos) << kestrun.output();
    kestrun.signal(SIGINT);
    EXPECT_EQ(kestrun.waitForExit(), 0);
}

} // namespace
