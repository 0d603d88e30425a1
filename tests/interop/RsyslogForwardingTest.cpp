#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/ChildProcess.hpp"
#include "e2e/StreamClient.hpp"
#include "interop/RsyslogDaemon.hpp"
#include "interop/ScratchDirectory.hpp"
#include "support/TestCertificates.hpp"
#include "support/WaitUntil.hpp"

// rsyslog, the forwarder most users point at kestrun, forwards the same 200 messages to kestrun in each
// cell of the table below: over UDP, TCP and TLS (both of its stream drivers, with and without client
// certificates), with either TCP framing, and through its disk-assisted queue while kestrun is down.
// The test feeds the messages to rsyslog's own TCP input; rsyslog forwards each one as it came
// (%rawmsg%), and what kestrun prints is compared with what was fed, message by message.

namespace {

using namespace std::chrono_literals;
using e2e::ChildProcess;
using interop::RsyslogDaemon;
using testing_support::TestCertificates;
namespace fs = std::filesystem;

// Generous, for the ThreadSanitizer build of kestrun; every wait ends as soon as its event is seen.
constexpr auto startTimeout = std::chrono::milliseconds(30s);
constexpr auto deliveryTimeout = std::chrono::milliseconds(60s);

constexpr int messageCount = 200;
constexpr const char* byteOrderMark = "\xEF\xBB\xBF";

// --------------------------------------------------------------------------------------- the messages

std::string threeDigits(int i) {
    const auto text = std::to_string(i);
    return std::string(3 - std::min<std::size_t>(3, text.size()), '0') + text;
}

std::string priority(int i) {
    return "<" + std::to_string((i % 24) * 8 + i % 8) + ">";
}

// An RFC 5424 header without its MSG part; the MSGID numbers the message.
std::string rfc5424(int i) {
    return priority(i) + "1 2026-12-16T12:00:00." + threeDigits(i) + "Z interop-host kestrun-interop " +
           std::to_string(1000 + i) + " n" + threeDigits(i) + " -";
}

// An RFC 3164 header, tag and number, as devices send them.
std::string rfc3164(int i) {
    return priority(i) + "Dec 16 12:00:00 interop-host kestrun-interop[" + std::to_string(1000 + i) + "]: n" +
           threeDigits(i);
}

// `start` padded with printable ASCII to `length` octets.
std::string filled(std::string start, std::size_t length) {
    static const std::string pattern = "The quick brown fox jumps over the lazy dog 0123456789. ";
    while (start.size() < length)
        start += pattern[start.size() % pattern.size()];
    return start;
}

// The 200 messages of every cell: mostly ASCII in both header forms, and among them UTF-8 with
// characters outside the Basic Multilingual Plane (one with the BOM that RFC 5424 puts before UTF-8
// text), one of 2,000, one of 3,000 and one of 5,000 octets, one with LFs inside, one with an empty text
// and one that ends in control characters.
std::vector<std::string> messagesToSend() {
    std::vector<std::string> messages;
    for (int i = 0; i < messageCount; ++i) {
        switch (i) {
        case 10:
            messages.push_back(rfc5424(i));
            break;
        case 20:
            messages.push_back(rfc5424(i) + " " + byteOrderMark + "UTF-8: café, Ελληνικά, 漢字, 😀 U+1F600, 𝄞 U+1D11E");
            break;
        case 21:
            messages.push_back(rfc3164(i) + " outside the BMP without a BOM: 🦀🎉🚀 𐍈");
            break;
        case 30:
            messages.push_back(filled(rfc5424(i) + " 2,000 octets: ", 2000));
            break;
        case 40:
            messages.push_back(filled(rfc5424(i) + " 5,000 octets: ", 5000));
            break;
        case 45:
            messages.push_back(filled(rfc5424(i) + " 3,000 octets: ", 3000));
            break;
        case 50:
            messages.push_back(rfc5424(i) + " first line\nsecond line\n\tthird line, indented");
            break;
        case 60:
            messages.push_back(rfc3164(i) + " ends with a tab and a bell\t\a");
            break;
        default:
            if (i % 3 == 0)
                messages.push_back(rfc3164(i) + " ASCII punctuation !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~ and a\ttab");
            else
                messages.push_back(rfc5424(i) + " plain ASCII message " + std::to_string(i));
        }
    }
    return messages;
}

// ---------------------------------------------------------------------------- what kestrun prints

// One printed block: the octet count of its From line and its text.
struct Block {
    std::size_t octets;
    std::string text;
    bool operator==(const Block&) const = default;
    auto operator<=>(const Block&) const = default;
};

// The text kestrun prints of a received message, after the clean-up it documents: trailing control
// octets and the first UTF-8 byte-order mark dropped (none of these messages has a NUL or ill-formed UTF-8).
std::string cleaned(std::string text) {
    while (!text.empty() && static_cast<unsigned char>(text.back()) < 0x20)
        text.pop_back();
    if (const auto bom = text.find(byteOrderMark); bom != std::string::npos) text.erase(bom, 3);
    return text;
}

enum class Framing { Datagram, LineFeed, OctetCounted };

// What kestrun should print of the messages: each one whole, except that with LF framing every LF inside a
// message ends it, as documented (rsyslog adds the LF that ends the last part), and that a message longer
// than `maxLen` is cut to its first `maxLen` octets.
std::vector<Block> expectedBlocks(const std::vector<std::string>& messages, Framing framing, std::size_t maxLen) {
    std::vector<Block> blocks;
    const auto add = [&](const std::string& message) {
        const auto kept = message.substr(0, maxLen);
        blocks.push_back({kept.size(), cleaned(kept)});
    };
    for (const auto& message : messages) {
        if (framing != Framing::LineFeed) {
            add(message);
            continue;
        }
        for (std::size_t start = 0;;) {
            const auto end = message.find('\n', start);
            const auto part = message.substr(start, end - start);
            if (!part.empty()) add(part);
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    return blocks;
}

// The From line's beginning for interface kind `kind` ("UDP", "TCP", "TLS") and a peer on 127.0.0.1.
std::string fromLine(const std::string& kind) {
    return "From " + kind + "/127.0.0.1:";
}

// The blocks of kestrun's standard output: "From KIND/127.0.0.1:PORT (N octets)", then the text up to the
// LF before the next From line. The text may hold LFs (octet-counted messages); none holds a From line.
std::vector<Block> printedBlocks(const std::string& output, const std::string& kind) {
    const auto from = fromLine(kind);
    std::vector<Block> blocks;
    auto at = output.compare(0, from.size(), from) == 0 ? std::size_t{0} : std::string::npos;
    while (at != std::string::npos) {
        const auto lineEnd = output.find('\n', at);
        if (lineEnd == std::string::npos) break;
        const auto open = output.rfind(" (", lineEnd);
        const auto octets = open > at ? std::stoul(output.substr(open + 2, lineEnd - open - 2)) : 0;
        const auto next = output.find("\n" + from, lineEnd);
        auto text = output.substr(lineEnd + 1, next == std::string::npos ? std::string::npos : next - lineEnd - 1);
        if (next == std::string::npos && !text.empty() && text.back() == '\n') text.pop_back();
        blocks.push_back({octets, std::move(text)});
        at = next == std::string::npos ? next : next + 1;
    }
    return blocks;
}

// A text for a failure message: control characters escaped, long texts cut.
std::string shown(const std::string& text) {
    std::string result;
    for (const char c : text.substr(0, 160)) {
        if (static_cast<unsigned char>(c) < 0x20)
            result += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
        else
            result += c;
    }
    return text.size() > 160 ? result + "... (" + std::to_string(text.size()) + " octets)" : result;
}

std::string shown(const Block& block) {
    return "(" + std::to_string(block.octets) + " octets) \"" + shown(block.text) + "\"";
}

// The first block where `printed` and `expected` differ, described; empty when they are equal.
std::string firstDifference(const std::vector<Block>& printed, const std::vector<Block>& expected) {
    for (std::size_t i = 0; i < std::min(printed.size(), expected.size()); ++i) {
        if (printed[i] != expected[i])
            return "block " + std::to_string(i) + ": printed " + shown(printed[i]) + ", expected " + shown(expected[i]);
    }
    if (printed.size() > expected.size())
        return std::to_string(printed.size()) + " blocks printed, " + std::to_string(expected.size()) +
               " expected; the first one too many: " + shown(printed[expected.size()]);
    if (printed.size() < expected.size())
        return std::to_string(printed.size()) + " blocks printed, " + std::to_string(expected.size()) +
               " expected; the first one missing: " + shown(expected[printed.size()]);
    return {};
}

// The blocks without their repeats (a forwarder may send again what it had sent just before a
// reconnection), each kept where it came first.
std::vector<Block> withoutRepeats(const std::vector<Block>& blocks) {
    std::set<Block> seen;
    std::vector<Block> first;
    for (const auto& block : blocks) {
        if (seen.insert(block).second) first.push_back(block);
    }
    return first;
}

// ---------------------------------------------------------------------------------------- the cells

enum class Transport { Udp, Tcp, Tls };
enum class ClientCertificate { None, CaFileAndHosts, Fingerprints };
enum class Delivery {
    KestrunUp,           // kestrun runs before rsyslog gets the messages
    QueuedWhileDown,     // rsyslog queues them while nothing listens on kestrun's port, then kestrun starts
    QueuedAcrossRestart, // the same, and rsyslog is restarted in between: its queue goes through its disk files
};

struct Cell {
    std::string name;
    Transport transport;
    Framing framing;
    std::string driver;   // TLS: rsyslog's stream driver, ossl (OpenSSL) or gtls (GnuTLS)
    std::string authMode; // TLS: how rsyslog checks kestrun's certificate
    ClientCertificate clientCertificate;
    Delivery delivery;
    std::size_t maxLen = 8192; // kestrun's --max-len; 2048 is its default, below the forwarder's 8 KiB
};

void PrintTo(const Cell& cell, std::ostream* out) {
    *out << cell.name;
}

const Cell cells[] = {
    {"Udp", Transport::Udp, Framing::Datagram, "", "", ClientCertificate::None, Delivery::KestrunUp},
    {"TcpLineFeed", Transport::Tcp, Framing::LineFeed, "", "", ClientCertificate::None, Delivery::KestrunUp},
    {"TcpOctetCounted", Transport::Tcp, Framing::OctetCounted, "", "", ClientCertificate::None, Delivery::KestrunUp},
    {"TlsOsslAnonymousLineFeed", Transport::Tls, Framing::LineFeed, "ossl", "anon", ClientCertificate::None,
     Delivery::KestrunUp},
    {"TlsGtlsCheckedNameOctetCounted", Transport::Tls, Framing::OctetCounted, "gtls", "x509/name",
     ClientCertificate::None, Delivery::KestrunUp},
    {"TlsOsslClientCertificateByCaFileAndHosts", Transport::Tls, Framing::OctetCounted, "ossl", "x509/name",
     ClientCertificate::CaFileAndHosts, Delivery::KestrunUp},
    {"TlsGtlsClientCertificateByFingerprints", Transport::Tls, Framing::LineFeed, "gtls", "x509/name",
     ClientCertificate::Fingerprints, Delivery::KestrunUp},
    {"TcpDiskAssistedQueueWhileKestrunIsDown", Transport::Tcp, Framing::OctetCounted, "", "", ClientCertificate::None,
     Delivery::QueuedWhileDown},
    {"TcpDiskAssistedQueueAcrossForwarderRestart", Transport::Tcp, Framing::OctetCounted, "", "",
     ClientCertificate::None, Delivery::QueuedAcrossRestart},
    // The long messages are cut, and every message the forwarder sent after them still arrives.
    {"UdpAtDefaultMaxLen", Transport::Udp, Framing::Datagram, "", "", ClientCertificate::None, Delivery::KestrunUp,
     2048},
    {"TcpLineFeedAtDefaultMaxLen", Transport::Tcp, Framing::LineFeed, "", "", ClientCertificate::None,
     Delivery::KestrunUp, 2048},
    {"TcpOctetCountedAtDefaultMaxLen", Transport::Tcp, Framing::OctetCounted, "", "", ClientCertificate::None,
     Delivery::KestrunUp, 2048},
    {"TlsOsslOctetCountedAtDefaultMaxLen", Transport::Tls, Framing::OctetCounted, "ossl", "anon",
     ClientCertificate::None, Delivery::KestrunUp, 2048},
};

std::string kindOf(Transport transport) {
    switch (transport) {
    case Transport::Udp:
        return "UDP";
    case Transport::Tcp:
        return "TCP";
    case Transport::Tls:
        return "TLS";
    }
    return {};
}

constexpr const char* actionName = "to-kestrun";

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The certificate file rsyslog presents as a client, with its key.
struct ClientCredentials {
    fs::path certificate;
    fs::path key;
};

std::optional<ClientCredentials> clientCredentials(const Cell& cell, const TestCertificates& certs) {
    switch (cell.clientCertificate) {
    case ClientCertificate::None:
        return std::nullopt;
    // Issued by the CA for a DNS name, which the hosts file gives 127.0.0.1.
    case ClientCertificate::CaFileAndHosts:
        return ClientCredentials{certs.clientDnsCert, certs.keyOf(certs.clientDnsCert)};
    // A leaf and the intermediate CA that issued it, in one file: the gtls driver sends every certificate of
    // its certificate file, so the fingerprints file lists both.
    case ClientCertificate::Fingerprints:
        return ClientCredentials{certs.chainedChain, certs.keyOf(certs.chainedCert)};
    }
    return std::nullopt;
}

// rsyslog's rules: its TCP input on `inputPort` feeds one ruleset, whose omfwd action forwards every message
// as received to kestrun on `kestrunPort`. The ruleset has a queue (and one worker) of its own, so that an
// action that waits for kestrun never holds up rsyslog's own messages, which explain why it waits.
std::string forwardingRules(const Cell& cell, const TestCertificates* certs, unsigned short kestrunPort,
                            unsigned short inputPort) {
    std::string action = std::string("action(type=\"omfwd\" name=\"") + actionName + "\" target=\"127.0.0.1\" port=\"" +
                         std::to_string(kestrunPort) + "\" template=\"raw\"" +
                         (cell.transport == Transport::Udp ? " protocol=\"udp\"" : " protocol=\"tcp\"");
    if (cell.framing == Framing::OctetCounted) action += " TCP_Framing=\"octet-counted\"";
    if (cell.transport == Transport::Tls) {
        action += "\n        StreamDriver=\"" + cell.driver + "\" StreamDriverMode=\"1\" StreamDriverAuthMode=\"" +
                  cell.authMode + "\"";
        if (cell.authMode == "x509/name")
            action += "\n        StreamDriverPermittedPeers=\"localhost\" StreamDriver.CAFile=\"" +
                      certs->caCert.string() + "\"";
        if (const auto credentials = clientCredentials(cell, *certs))
            action += "\n        StreamDriver.CertFile=\"" + credentials->certificate.string() +
                      "\" StreamDriver.KeyFile=\"" + credentials->key.string() + "\"";
    }
    if (cell.delivery != Delivery::KestrunUp)
        action += std::string("\n        queue.type=\"LinkedList\" queue.filename=\"") + actionName +
                  "\" queue.saveOnShutdown=\"on\""
                  "\n        action.resumeRetryCount=\"-1\" action.resumeInterval=\"1\"";
    action += ")";
    return "module(load=\"imptcp\")\n"
           "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\")\n"
           "ruleset(name=\"forward\" queue.type=\"FixedArray\" queue.workerThreads=\"1\") {\n"
           "    " +
           action +
           "\n}\n"
           "input(type=\"imptcp\" address=\"127.0.0.1\" port=\"" +
           std::to_string(inputPort) + "\" ruleset=\"forward\")\n";
}

std::vector<std::string> kestrunArguments(const Cell& cell, const TestCertificates* certs, const fs::path& directory,
                                          unsigned short port) {
    std::vector<std::string> arguments{"--proto", kindOf(cell.transport), "--intf",    "127.0.0.1",
                                       "--port",  std::to_string(port),   "--log-lvl", "1"};
    if (cell.maxLen != 2048) arguments.insert(arguments.end(), {"--max-len", std::to_string(cell.maxLen)});
    if (cell.transport != Transport::Tls) return arguments;
    arguments.insert(arguments.end(), {"--cert", certs->serverCert.string(), "--key", certs->serverKey.string()});
    if (cell.clientCertificate == ClientCertificate::CaFileAndHosts) {
        const auto hosts = directory / "hosts.txt";
        writeFile(hosts, "127.0.0.1 " + std::string(TestCertificates::clientDnsName) + "\n");
        arguments.insert(arguments.end(),
                         {"--cl-auth", "require", "--ca-file", certs->caCert.string(), "--hosts", hosts.string()});
    } else if (cell.clientCertificate == ClientCertificate::Fingerprints) {
        const auto fingerprints = directory / "fingerprints.txt";
        writeFile(fingerprints, "127.0.0.1 sha1:" + certs->fingerprint(certs->chainedCert) +
                                    "\n127.0.0.1 sha1:" + certs->fingerprint(certs->intermediateCert) + "\n");
        arguments.insert(arguments.end(), {"--cl-auth", "require", "--fp-file", fingerprints.string()});
    }
    return arguments;
}

// The subject kestrun logs (at debug level) for the client certificate of a completed handshake.
std::string clientSubject(const Cell& cell) {
    switch (cell.clientCertificate) {
    case ClientCertificate::None:
        return {};
    case ClientCertificate::CaFileAndHosts:
        return std::string("CN=") + TestCertificates::clientDnsName;
    case ClientCertificate::Fingerprints:
        return "CN=chained";
    }
    return {};
}

// Feeds every message to rsyslog's TCP input, octet-counted so that LFs inside stay inside.
::testing::AssertionResult feed(RsyslogDaemon& rsyslog, unsigned short port, const std::vector<std::string>& messages) {
    const auto client = rsyslog.connect(port, startTimeout);
    if (!client) return ::testing::AssertionFailure() << "rsyslogd never listened on 127.0.0.1:" << port;
    std::string frames;
    for (const auto& message : messages)
        frames += std::to_string(message.size()) + " " + message;
    if (!client->send(frames)) return ::testing::AssertionFailure() << "feeding rsyslogd failed";
    return ::testing::AssertionSuccess();
}

// The files of the action's disk queue in rsyslog's work folder.
std::vector<std::string> queueFiles(const fs::path& workDirectory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(workDirectory)) {
        const auto name = entry.path().filename().string();
        if (name.rfind(actionName, 0) == 0) names.push_back(name);
    }
    return names;
}

class RsyslogForwarding : public ::testing::TestWithParam<Cell> {};

TEST_P(RsyslogForwarding, EveryMessageIsPrintedAsSent) {
    const auto& cell = GetParam();
    ASSERT_TRUE(fs::exists(RsyslogDaemon::program))
        << RsyslogDaemon::program << " is missing: scripts/setup.sh installs rsyslog for builds with the tests";
    interop::ScratchDirectory scratch(cell.name);
    std::optional<TestCertificates> certs;
    if (cell.transport == Transport::Tls) certs.emplace("interop-" + cell.name);
    const auto* certificates = certs ? &*certs : nullptr;

    const auto kestrunPort = e2e::freePort(cell.transport != Transport::Udp);
    const auto inputPort = e2e::freePort(true);
    const auto arguments = kestrunArguments(cell, certificates, scratch.path, kestrunPort);
    const auto rules = forwardingRules(cell, certificates, kestrunPort, inputPort);
    const auto rsyslogDirectory = scratch.path / "rsyslog";

    std::unique_ptr<ChildProcess> kestrun;
    const auto startKestrun = [&] {
        kestrun = std::make_unique<ChildProcess>(KESTRUN_BINARY, arguments);
        return kestrun->waitForError("[Utility] Press Ctrl+C to stop.\n", startTimeout);
    };
    if (cell.delivery == Delivery::KestrunUp) {
        ASSERT_TRUE(startKestrun()) << kestrun->error();
    }

    const auto messages = messagesToSend();
    auto rsyslog = std::make_unique<RsyslogDaemon>(rsyslogDirectory, rules);
    ASSERT_TRUE(feed(*rsyslog, inputPort, messages)) << rsyslog->diagnostics();

    if (cell.delivery != Delivery::KestrunUp) {
        // Every message waits in the action's queue, and rsyslog has found nothing listening.
        const auto queue = std::string(actionName) + " queue";
        ASSERT_TRUE(testing_support::waitUntil(
            [&] { return rsyslog->queueCounter(queue, "enqueued").value_or(0) >= messageCount; }, startTimeout))
            << rsyslog->diagnostics();
        ASSERT_TRUE(testing_support::waitUntil(
            [&] {
                return rsyslog->diagnostics().find(std::string("action '") + actionName + "' suspended") !=
                       std::string::npos;
            },
            startTimeout))
            << rsyslog->diagnostics();
        if (cell.delivery == Delivery::QueuedAcrossRestart) {
            // Stopped, rsyslog saves its queue to disk; started again, it forwards from there.
            ASSERT_TRUE(rsyslog->stop(startTimeout)) << rsyslog->diagnostics();
            ASSERT_FALSE(queueFiles(rsyslog->workDirectory()).empty()) << rsyslog->diagnostics();
            rsyslog = std::make_unique<RsyslogDaemon>(rsyslogDirectory, rules);
        }
        ASSERT_TRUE(startKestrun()) << kestrun->error();
    }

    // Wait until kestrun has printed a block for each expected one; where repeats are allowed, until every
    // expected block stands among them.
    const auto expected = expectedBlocks(messages, cell.framing, cell.maxLen);
    const auto kind = kindOf(cell.transport);
    const bool repeatsAllowed = cell.delivery != Delivery::KestrunUp;
    const auto allPrinted = [&] {
        const auto& output = kestrun->output();
        if (e2e::occurrences(output, fromLine(kind)) < expected.size()) return false;
        if (!repeatsAllowed) return true;
        const auto printed = printedBlocks(output, kind);
        const std::set<Block> seen(printed.begin(), printed.end());
        return std::all_of(expected.begin(), expected.end(), [&](const Block& block) { return seen.count(block) > 0; });
    };
    EXPECT_TRUE(testing_support::waitUntil(allPrinted, deliveryTimeout))
        << e2e::occurrences(kestrun->output(), fromLine(kind)) << " of " << expected.size() << " blocks printed\n"
        << rsyslog->diagnostics() << "\nkestrun's standard error:\n"
        << kestrun->error();

    // rsyslog first, so that it closes its connection as it does at any stop; an emptied disk queue leaves
    // no file behind.
    EXPECT_TRUE(rsyslog->stop(startTimeout)) << rsyslog->diagnostics();
    EXPECT_EQ(queueFiles(rsyslog->workDirectory()), std::vector<std::string>{});
    kestrun->signal(SIGINT);
    EXPECT_EQ(kestrun->waitForExit(startTimeout), 0) << kestrun->error();

    auto printed = printedBlocks(kestrun->output(), kind);
    if (repeatsAllowed) {
        // A queue replayed after a restart leaves in rsyslog's order, not the order it was fed in (the batch
        // its action held when it stopped comes after the rest), so the two are compared as sets.
        printed = withoutRepeats(printed);
        std::sort(printed.begin(), printed.end());
        auto sortedExpected = expected;
        std::sort(sortedExpected.begin(), sortedExpected.end());
        EXPECT_EQ(firstDifference(printed, sortedExpected), "");
    } else {
        EXPECT_EQ(firstDifference(printed, expected), "");
    }
    if (!clientSubject(cell).empty()) {
        EXPECT_NE(kestrun->error().find("; client certificate subject \"" + clientSubject(cell) + "\""),
                  std::string::npos)
            << kestrun->error();
    }
}

INSTANTIATE_TEST_SUITE_P(Cells, RsyslogForwarding, ::testing::ValuesIn(cells),
                         [](const ::testing::TestParamInfo<Cell>& info) { return info.param.name; });

} // namespace
