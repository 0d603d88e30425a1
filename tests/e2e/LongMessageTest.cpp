/*
 * Sends messages longer than --max-len to kestrun and checks that they are cut and marked and that
 * the stream goes on. TCP and TLS are tested with both framings, and UDP with one datagram. Each
 * test starts kestrun with --json and waits for the ready line. It sends through StreamClient or a
 * UDP socket and waits for the JSON line of the last message. textsOf then passes the whole output
 * to python3's json module to get each line's text and truncated flag. Standard error is searched
 * for the warnings, and SIGINT must end the process with status 0.
 */
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "ChildProcess.hpp"
#include "StreamClient.hpp"
#include "support/TestCertificates.hpp"

namespace {

using e2e::ChildProcess;
using e2e::StreamClient;
using testing_support::TestCertificates;
namespace fs = std::filesystem;

const std::string readyLine = "[Utility] Press Ctrl+C to stop.\n";

std::string counted(const std::string& message) {
    // Octet-counting framing puts the length before the message, e.g. "<13>after3" (10 octets)
    // becomes "10 <13>after3".
    return std::to_string(message.size()) + " " + message;
}

// The text field and the truncated flag of every JSON line, as "text|truncated" ("-" when absent),
// read by Python's json module; the text is cut to its first 12 characters.
std::vector<std::string> textsOf(const std::string& output) {
    // The process id in the name keeps parallel test processes from sharing one file.
    const auto file = fs::temp_directory_path() / ("kestrun-long-" + std::to_string(::getpid()) + ".txt");
    // Binary mode writes the output byte for byte, with no newline translation.
    std::ofstream(file, std::ios::binary) << output;
    // The path passed after the script becomes sys.argv[1].
    ChildProcess python("/usr/bin/python3", {"-c",
                                             "import json, sys\n"
                                             "for line in open(sys.argv[1], encoding='ascii'):\n"
                                             "    r = json.loads(line)\n"
                                             "    print(r['text'][:12] + '|' + str(r.get('truncated', '-')))\n",
                                             file.string()});
    // Status 0 means every line parsed, because json.loads raises on a malformed line.
    EXPECT_EQ(python.waitForExit(), 0) << python.error();
    fs::remove(file);
    std::vector<std::string> lines;
    std::string line;
    // Each printed "text|truncated" line becomes one entry, in output order.
    for (std::istringstream text(python.output()); std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

struct Framing {
    std::string name;
    StreamClient::Security security;
    // True frames messages with a length prefix; false ends each message with LF.
    bool octetCounting;
};

// A sender's message longer than --max-len (3,000 octets against the default 2,048): its first 2,048
// octets are printed, marked as cut, the rest is skipped, and what the sender wrote behind it, in the
// same write, is printed too; the connection stays open for more.
TEST(LongMessages, AreCutAndTheConnectionGoesOn) {
    // Provides the server certificate and key that the TLS cases pass as --cert and --key.
    TestCertificates certs("e2e-long-messages");
    const Framing framings[] = {
        {"TCP, octet counting", StreamClient::Security::Plain, true},
        {"TCP, LF", StreamClient::Security::Plain, false},
        {"TLS, octet counting", StreamClient::Security::Tls, true},
        {"TLS, LF", StreamClient::Security::Tls, false},
    };
    for (const auto& framing : framings) {
        SCOPED_TRACE(framing.name);
        const bool tls = framing.security != StreamClient::Security::Plain;
        const auto port = e2e::freePort(true);
        std::vector<std::string> arguments{"--proto", tls ? "tls" : "tcp",  "--intf", "127.0.0.1",
                                           "--port",  std::to_string(port), "--json"};
        // Only TLS runs need the certificate and key arguments.
        if (tls)
            arguments.insert(arguments.end(), {"--cert", certs.serverCert.string(), "--key", certs.serverKey.string()});
        ChildProcess kestrun(KESTRUN_BINARY, arguments);
        // Connecting before the ready line could reach a port that is not listening yet.
        ASSERT_TRUE(kestrun.waitForError(readyLine)) << kestrun.error();

        StreamClient client("127.0.0.1", port, framing.security);
        ASSERT_TRUE(client.connected);
        const auto frame = [&](const std::string& message) {
            // Wraps one message in the framing chosen for this row.
            return framing.octetCounting ? counted(message) : message + "\n";
        };
        // One write carries all four messages, so the 3,008-octet message ("<13>big " plus 3,000
        // x's) is followed in the same buffer by what has to survive the cut.
        ASSERT_TRUE(client.send(frame("<13>before") + frame("<13>big " + std::string(3000, 'x')) + frame("<13>after1") +
                                frame("<13>after2")));
        // The line for after2 shows that every message before it was handled.
        ASSERT_TRUE(kestrun.waitForOutput("\"message\":\"after2\"}\n")) << kestrun.output();
        // A later write on the same connection proves it stayed open after the cut.
        ASSERT_TRUE(client.send(frame("<13>after3")));
        ASSERT_TRUE(kestrun.waitForOutput("\"message\":\"after3\"}\n")) << kestrun.output();

        // The big message shows as "<13>big xxxx" (its first 12 characters) and Python's True for
        // the flag; messages without the flag show "-".
        EXPECT_EQ(textsOf(kestrun.output()),
                  (std::vector<std::string>{"<13>before|-", "<13>big xxxx|True", "<13>after1|-", "<13>after2|-",
                                            "<13>after3|-"}));
        // 2048 is the default --max-len, so the kept part is exactly that long.
        EXPECT_NE(kestrun.output().find("\"octets\":2048,\"truncated\":true,"), std::string::npos);
        EXPECT_NE(kestrun.error().find(") The message was truncated because it exceeded the maximum size allowed. "
                                       "The rest of it has been skipped."),
                  std::string::npos)
            << kestrun.error();
        EXPECT_NE(kestrun.error().find(") Messages of up to 2048 octets are accepted: raise --max-len (at most "
                                       "65515) to receive longer ones."),
                  std::string::npos)
            << kestrun.error();
        kestrun.signal(SIGINT);
        EXPECT_EQ(kestrun.waitForExit(), 0);
    }
}

// With --oversize disconnect the client is disconnected on the cut, as a receiver that relies on it expects.
TEST(LongMessages, DisconnectOnRequest) {
    const auto port = e2e::freePort(true);
    // With --max-len 100, a 154-octet message ("<13>" plus 150 x's) is over the limit.
    ChildProcess kestrun(KESTRUN_BINARY, {"--proto", "tcp", "--intf", "127.0.0.1", "--port", std::to_string(port),
                                          "--max-len", "100", "--oversize", "disconnect", "--no-from"});
    ASSERT_TRUE(kestrun.waitForError(readyLine)) << kestrun.error();
    StreamClient client("127.0.0.1", port);
    ASSERT_TRUE(client.connected);
    ASSERT_TRUE(client.send("<13>" + std::string(150, 'x') + "\n"));
    // Here the receiver has to close the connection itself rather than skip the rest of the
    // message.
    EXPECT_TRUE(client.closedByReceiver(10));
    EXPECT_NE(kestrun.error().find(") The message was truncated because it exceeded the maximum size allowed. The "
                                   "client will be disconnected to resynchronize."),
              std::string::npos)
        << kestrun.error();
    kestrun.signal(SIGINT);
    EXPECT_EQ(kestrun.waitForExit(), 0);
}

// A datagram longer than --max-len is cut to it by the socket: the JSON line says so.
TEST(LongMessages, CutDatagramIsMarked) {
    const auto port = e2e::freePort();
    ChildProcess kestrun(KESTRUN_BINARY,
                         {"--intf", "127.0.0.1", "--port", std::to_string(port), "--max-len", "100", "--json"});
    ASSERT_TRUE(kestrun.waitForError(readyLine)) << kestrun.error();
    boost::asio::io_context io;
    boost::asio::ip::udp::socket sender(io, boost::asio::ip::udp::v4());
    const boost::asio::ip::udp::endpoint to(boost::asio::ip::make_address("127.0.0.1"), port);
    // The 208-octet datagram ("<13>big " plus 200 x's) is over the limit of 100 and is sent before
    // the small one.
    for (const std::string& datagram : {"<13>big " + std::string(200, 'x'), std::string("<13>small")})
        sender.send_to(boost::asio::buffer(datagram), to);
    // The line for the small datagram, sent second, is the one the test waits for.
    ASSERT_TRUE(kestrun.waitForOutput("\"message\":\"small\"}\n")) << kestrun.output();
    // The cut datagram carries the truncated flag; the small one has none.
    EXPECT_EQ(textsOf(kestrun.output()), (std::vector<std::string>{"<13>big xxxx|True", "<13>small|-"}));
    kestrun.signal(SIGINT);
    EXPECT_EQ(kestrun.waitForExit(), 0);
}

} // namespace
