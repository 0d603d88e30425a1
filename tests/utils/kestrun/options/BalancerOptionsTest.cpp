/*
 * Checks how the load-balancer options reach the receiver's stream records: whether each TCP or
 * TLS listener reads a PROXY protocol header, which balancer address ranges it trusts and how long
 * it waits for the header. Command lines are parsed and built with makeReceiverConfig, and
 * outcomeOf condenses the result, or the refusal text, into an Outcome that each case compares
 * whole. Two more tests check the warning for balancer ranges that no listener uses and the place
 * of these options in the help text.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/LogCapture.hpp"
#include "syslog/core/AddressRange.hpp"
#include "syslog/core/IpAddress.hpp"
#include "syslog/core/ReceiverConfig.hpp"
#include "syslog/utils/kestrun/options/BalancerOptions.hpp"
#include "syslog/utils/kestrun/options/CommandLine.hpp"
#include "utils/kestrun/options/CommandLineWords.hpp"

namespace {

namespace po = boost::program_options;

using kestrun::testing::Arguments;
using kestrun::testing::parseWords;

po::variables_map parse(std::vector<std::string> words) {
    return parseWords(std::move(words));
}

// What the stream records say of the balancer: "tcp proxy", "tls", ... in the order tcp then tls, and
// the error text when the command line is refused.
struct Outcome {
    std::vector<std::string> streams;
    std::vector<std::vector<syslog::AddressRange>> trusted; // per stream record
    std::vector<std::uint32_t> timeouts;                    // per stream record
    std::string error;
    // Defaulted equality lets EXPECT_EQ compare a whole outcome; the operator<< below prints it
    // when a case fails.
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    for (const auto& stream : outcome.streams)
        out << '[' << stream << "] ";
    for (const auto& ranges : outcome.trusted)
        out << ranges.size() << " range(s) ";
    for (const auto timeout : outcome.timeouts)
        out << timeout << " ms ";
    return out << outcome.error;
}

// Any exception from parsing or building ends the outcome with its message; since it escapes
// before the records are read, a refused line leaves all three vectors empty.
Outcome outcomeOf(std::vector<std::string> words) {
    Outcome outcome;
    try {
        const auto config = syslog::makeReceiverConfig(parse(std::move(words)));
        const auto add = [&](const std::string& kind, const syslog::TcpConfig& record) {
            outcome.streams.push_back(kind + (record.proxy ? " proxy" : ""));
            outcome.trusted.push_back(record.trustedBalancers);
            outcome.timeouts.push_back(record.proxyHeaderTimeoutMs);
        };
        for (const auto& record : config.tcpConfigs)
            add("tcp", record);
        for (const auto& record : config.tlsConfigs)
            add("tls", record);
    } catch (const std::exception& error) {
        outcome.error = error.what();
    }
    return outcome;
}

std::vector<syslog::AddressRange> range(const std::string& low, const std::string& high) {
    // One range from low to high inclusive; value() throws if either address fails to parse, so a
    // typo in a case stops the test.
    return {{syslog::parseAddressKey(low).value(), syslog::parseAddressKey(high).value()}};
}

std::vector<syslog::AddressRange> operator+(std::vector<syslog::AddressRange> a,
                                            const std::vector<syslog::AddressRange>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class TempFile {
public:
    // A per-process path in the temp directory, removed when the object goes; the cases with
    // --cert succeed although its text is no certificate.
    TempFile()
        : path(std::filesystem::temp_directory_path() / ("kestrun-balancer-cert-" + std::to_string(::getpid()))) {
        std::ofstream(path) << "not a certificate\n";
    }
    ~TempFile() { std::filesystem::remove(path); }
    std::filesystem::path path;
};

TEST(BalancerOptions, ListenersAndProtoTakeTheProxyHeaderOnlyWhereAsked) {
    TempFile cert;
    // The trust used when no --trusted-proxy is given: IPv4 loopback, ::1 and IPv4-mapped
    // loopback.
    const auto loopback = range("127.0.0.0", "127.255.255.255") + range("::1", "::1") +
                          range("::ffff:127.0.0.0", "::ffff:127.255.255.255");
    const auto balancers = range("10.0.0.5", "10.0.0.5") + range("2001:db8::", "2001:db8::ffff");
    const auto invalid = [](const std::string& url, const std::string& reason) {
        return "the argument ('" + url + "') for option '--listen' is invalid: " + reason;
    };
    struct Case {
        std::vector<std::string> words;
        Outcome expected;
    };
    const Case cases[] = {
        {{"--proto", "tcp"}, {{"tcp"}, {loopback}, {2000}, ""}},
        {{"--proto", "TCP", "--accept-proxy", "--tls-tmout", "300"}, {{"tcp proxy"}, {loopback}, {300}, ""}},
        {{"--proto", "tls", "--cert", cert.path.string(), "--accept-proxy"}, {{"tls proxy"}, {loopback}, {2000}, ""}},
        {{"--proto", "tcp", "--accept-proxy", "--trusted-proxy", "10.0.0.5", "--trusted-proxy", "2001:db8::/112"},
         {{"tcp proxy"}, {balancers}, {2000}, ""}},
        {{"--proto", "tcp", "--accept-proxy", "--trusted-proxy", "::ffff:10.0.0.5", "--trusted-proxy",
          "::ffff:10.0.0.0/104"},
         {{"tcp proxy"}, {range("10.0.0.5", "10.0.0.5") + range("10.0.0.0", "10.255.255.255")}, {2000}, ""}},
        {{"--listen", "tcp://127.0.0.1:601?proxy", "--listen", "tcp://127.0.0.1:602", "--listen",
          "TLS://[::1]:6514?proxy", "--cert", cert.path.string(), "--trusted-proxy", "10.0.0.5"},
         {{"tcp proxy", "tcp", "tls proxy"},
          {range("10.0.0.5", "10.0.0.5"), range("10.0.0.5", "10.0.0.5"), range("10.0.0.5", "10.0.0.5")},
          {2000, 2000, 2000},
          ""}},
        // Refused.
        {{"--accept-proxy"},
         {{}, {}, {}, "option 'accept-proxy' applies to --proto TCP or TLS only: UDP has no header to carry it"}},
        {{"--listen", "tcp://127.0.0.1:601", "--accept-proxy"},
         {{}, {}, {}, "option 'listen' cannot be specified together with option 'accept-proxy'"}},
        {{"--listen", "udp://127.0.0.1:514?proxy"},
         {{},
          {},
          {},
          invalid("udp://127.0.0.1:514?proxy",
                  "?proxy applies to tcp:// and tls:// only: UDP has no header to carry it")}},
        {{"--listen", "tcp://127.0.0.1:601?Proxy"},
         {{}, {}, {}, invalid("tcp://127.0.0.1:601?Proxy", "the only query is ?proxy")}},
        {{"--listen", "tcp://127.0.0.1:601?"},
         {{}, {}, {}, invalid("tcp://127.0.0.1:601?", "the only query is ?proxy")}},
        {{"--listen", "tcp://127.0.0.1:601?proxy&x"},
         {{}, {}, {}, invalid("tcp://127.0.0.1:601?proxy&x", "the only query is ?proxy")}},
        {{"--listen", "tcp://127.0.0.1?proxy"},
         {{}, {}, {}, invalid("tcp://127.0.0.1?proxy", "the port is missing: ADDR:PORT")}},
        {{"--listen", "tcp://127.0.0.1:601?proxy", "--listen", "tls://127.0.0.1:601", "--cert", cert.path.string()},
         {{},
          {},
          {},
          "the argument ('tls://127.0.0.1:601') for option 'listen' is invalid: another listener has the same address "
          "and port"}},
        {{"--proto", "tcp", "--trusted-proxy", "10.0.0.0/33"},
         {{},
          {},
          {},
          "the argument ('10.0.0.0/33') for option '--trusted-proxy' is invalid: the prefix length must be 0 to 32"}},
    };
    // Of the refused cases: --accept-proxy alone fails because the stream is then UDP, it cannot
    // join --listen, ?proxy must be exact and alone and the URL needs a port, two listeners may
    // not share address and port even across tcp and tls, and an IPv4 prefix stops at 32.
    for (const auto& c : cases) {
        // The words joined by spaces label each case in the failure output.
        std::string line;
        for (const auto& word : c.words)
            line += word + ' ';
        SCOPED_TRACE(line);
        EXPECT_EQ(outcomeOf(c.words), c.expected);
    }
}

// Balancer ranges that no listener would use are said to have no effect, once, at start.
TEST(BalancerOptions, TrustedProxyWithoutAListenerThatReadsTheHeaderIsWarnedOf) {
    // The warning names both ways a listener can come to read the header.
    const std::string warning = "[Utility] --trusted-proxy has no effect: no listener reads a PROXY protocol header "
                                "(--accept-proxy, or ?proxy in a --listen URL).";
    struct Case {
        std::vector<std::string> words;
        bool warned;
    };
    // Warned when ranges are given but no listener reads the header, UDP listeners included;
    // silent when one listener of several does, or when no range is given.
    const Case cases[] = {
        {{"--proto", "tcp", "--trusted-proxy", "10.0.0.5"}, true},
        {{"--listen", "tcp://127.0.0.1:601", "--listen", "udp://127.0.0.1:514", "--trusted-proxy", "10.0.0.5"}, true},
        {{"--proto", "tcp", "--accept-proxy", "--trusted-proxy", "10.0.0.5"}, false},
        {{"--listen", "tcp://127.0.0.1:601", "--listen", "tcp://127.0.0.1:602?proxy", "--trusted-proxy", "10.0.0.5"},
         false},
        {{"--proto", "tcp"}, false},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& word : c.words)
            line += word + ' ';
        SCOPED_TRACE(line);
        const auto options = parse(c.words);
        const auto config = syslog::makeReceiverConfig(options);
        // Capture starts after the config is built, so only lines written by
        // warnOfUnusedBalancerOptions are compared, and exactly one warning is expected when
        // warned.
        testing_support::LogCapture log;
        kestrun::warnOfUnusedBalancerOptions(options, config);
        const auto expected = c.warned ? std::vector<testing_support::LogLine>{{spdlog::level::warn, warning}}
                                       : std::vector<testing_support::LogLine>{};
        EXPECT_EQ(log.lines(), expected);
    }
}

TEST(BalancerOptions, TheirGroupFollowsTheReceiverOptions) {
    const auto help = kestrun::testing::helpText();
    // The headings are searched with their surrounding newlines, so only a heading on a line of
    // its own matches.
    const auto receiver = help.find("\nReceiver options:\n");
    const auto balancer = help.find("\nLoad balancer options:\n");
    ASSERT_NE(receiver, std::string::npos) << help;
    ASSERT_NE(balancer, std::string::npos) << help;
    EXPECT_LT(receiver, balancer);
    // Searching from the balancer heading, then from --accept-proxy, checks that both options sit
    // under that group and in this order.
    const auto accept = help.find("  --accept-proxy ", balancer);
    EXPECT_NE(accept, std::string::npos) << help;
    EXPECT_NE(help.find("  --trusted-proxy range ", accept), std::string::npos) << help;
}

} // namespace
