/*
 * Checks the metrics listener option at two levels. First, parseMetricsAddress is fed texts and
 * judged on the address and port it returns, or on the exact reason it throws. Then whole command
 * lines go through the local parse helper, which returns the MetricsSettings from metricsSettings
 * or the error text, together with the help printed from the same options description. The last
 * two tests read that help for the Metrics group's heading, its options and the capacity of the
 * per-address totals.
 */
#include <cctype>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "syslog/core/AddressTotals.hpp"
#include "syslog/utils/kestrun/options/CommandLine.hpp"
#include "syslog/utils/kestrun/options/MetricsOptions.hpp"

namespace {

namespace po = boost::program_options;

using kestrun::MetricsAddress;

TEST(MetricsOptions, AddressIsAnIpv4OrBracketedIpv6AddressOrLocalhostOrNothingAndAPort) {
    struct Case {
        std::string_view text;
        MetricsAddress address; // when `problem` is empty
        std::string_view problem;
    };
    const Case cases[] = {
        {"127.0.0.1:9100", {"127.0.0.1", 9100}, ""},
        {"0.0.0.0:65535", {"0.0.0.0", 65535}, ""},
        {"[::1]:9100", {"::1", 9100}, ""},
        {"[0:0::0]:1", {"::", 1}, ""},
        {"[2001:DB8::1]:80", {"2001:db8::1", 80}, ""},
        {"::1:9100", {}, "the address must be an IPv4 address or an IPv6 address in brackets"},
        {"[::1]", {}, "the port is missing: ADDR:PORT"},
        {"127.0.0.1", {}, "the port is missing: ADDR:PORT"},
        {"localhost:9100", {"127.0.0.1", 9100}, ""},
        {"LocalHost:9464", {"127.0.0.1", 9464}, ""},
        {":9464", {"", 9464}, ""},
        {":1", {"", 1}, ""},
        {":", {}, "the port must be 1 to 65535"},
        {":0", {}, "the port must be 1 to 65535"},
        {":9464:1", {}, "the address must be an IPv4 address or an IPv6 address in brackets"},
        {"localhost", {}, "the port is missing: ADDR:PORT"},
        {"localhost:", {}, "the port must be 1 to 65535"},
        {"localhost.example:9100", {}, "the address must be an IPv4 address or an IPv6 address in brackets"},
        {"[localhost]:9100", {}, "the address must be an IPv4 address or an IPv6 address in brackets"},
        {":::9100", {}, "the address must be an IPv4 address or an IPv6 address in brackets"},
        {"[fe80::1%eth0]:9100", {}, "the address must be an IPv4 address or an IPv6 address in brackets"},
        {"127.0.0.1:0", {}, "the port must be 1 to 65535"},
        {"127.0.0.1:65536", {}, "the port must be 1 to 65535"},
        {"127.0.0.1:+80", {}, "the port must be 1 to 65535"},
        {"127.0.0.1:", {}, "the port must be 1 to 65535"},
        {"http://127.0.0.1:9100", {}, "the address must be an IPv4 address or an IPv6 address in brackets"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // An accepted text must have no expected problem, and a refused one must throw exactly the
        // expected reason. An unexpected refusal therefore fails too, because its text differs
        // from the empty problem.
        try {
            const auto address = kestrun::parseMetricsAddress(c.text);
            EXPECT_TRUE(c.problem.empty()) << "accepted as " << address.address << " port " << address.port;
            EXPECT_EQ(address, c.address) << address.address << " port " << address.port;
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), c.problem);
        }
    }
}

struct Parsed {
    std::optional<kestrun::MetricsSettings> settings;
    std::string error;
    std::string help;
};

// The argv pointers are taken only after the insert, since inserting can move the strings and
// leave earlier pointers dangling.
Parsed parse(std::vector<std::string> words) {
    words.insert(words.begin(), {"kestrun", "--log-lvl=6"});
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    Parsed parsed;
    auto description = kestrun::makeOptionsDescription();
    try {
        const auto options = kestrun::parseCommandLine(static_cast<int>(words.size()), argv.data(), description);
        parsed.settings = kestrun::metricsSettings(options);
    } catch (const std::exception& error) {
        parsed.error = error.what();
    }
    // The help is printed after parsing, from the same description the parse used, and it is kept
    // even when parsing threw.
    std::ostringstream help;
    help << description;
    parsed.help = help.str();
    return parsed;
}

// Without --metrics there are no settings and no error. --metrics-peers defaults to 10 and accepts
// 0, and its refusal of -1 carries no reason after "is invalid".
TEST(MetricsOptions, CommandLineGivesTheSettingsOrBoostsText) {
    EXPECT_FALSE(parse({}).settings);
    EXPECT_EQ(parse({}).error, "");

    const auto defaults = parse({"--metrics", "[::1]:9100"});
    ASSERT_TRUE(defaults.settings) << defaults.error;
    EXPECT_EQ(defaults.settings->address, (MetricsAddress{"::1", 9100}));
    EXPECT_EQ(defaults.settings->peers, 10u);

    const auto peers = parse({"--metrics=127.0.0.1:9100", "--metrics-peers", "0"});
    ASSERT_TRUE(peers.settings) << peers.error;
    EXPECT_EQ(peers.settings->peers, 0u);

    EXPECT_EQ(parse({"--metrics", "127.0.0.1"}).error,
              "the argument ('127.0.0.1') for option '--metrics' is invalid: the port is missing: ADDR:PORT");
    EXPECT_EQ(parse({"--metrics", "127.0.0.1:1", "--metrics", "127.0.0.1:2"}).error,
              "option '--metrics' cannot be specified more than once");
    EXPECT_EQ(parse({"--metrics-peers=-1"}).error, "the argument ('-1') for option '--metrics-peers' is invalid");
    EXPECT_EQ(parse({"--metrics"}).error, "the required argument for option '--metrics' is missing");
}

TEST(MetricsOptions, GroupComesLastInTheHelp) {
    const auto help = parse({}).help;
    const auto receiver = help.find("\nReceiver options:\n");
    const auto metrics = help.find("\nMetrics options:\n");
    ASSERT_NE(receiver, std::string::npos) << help;
    ASSERT_NE(metrics, std::string::npos) << help;
    EXPECT_LT(receiver, metrics);
    EXPECT_NE(help.find("  --metrics addr:port ", metrics), std::string::npos) << help;
    EXPECT_NE(help.find("  --metrics-peers n ", metrics), std::string::npos) << help;
    EXPECT_NE(help.find("busiest by messages (default 10)", metrics), std::string::npos) << help;
}

// The per-peer figures come from a bounded table: the help says how many addresses it keeps.
TEST(MetricsOptions, HelpSaysHowManyAddressesKeepTheirTotals) {
    const auto help = parse({}).help;
    const auto metrics = help.find("\nMetrics options:\n");
    ASSERT_NE(metrics, std::string::npos) << help;
    // The text wraps, and its continuation lines are indented: read as one line.
    std::string text;
    // A whitespace character is kept, as a single space, only after a non-space character. Leading
    // whitespace is therefore dropped and each run collapses, turning "kept\n      for" into "kept
    // for".
    for (const char c : help.substr(metrics))
        if (!std::isspace(static_cast<unsigned char>(c)) || (!text.empty() && text.back() != ' '))
            text += std::isspace(static_cast<unsigned char>(c)) ? ' ' : c;
    // The number comes from AddressTotals::defaultCapacity, so the help must follow that constant.
    EXPECT_NE(text.find("totals are kept for the " + std::to_string(syslog::AddressTotals::defaultCapacity) +
                        " addresses heard from most recently"),
              std::string::npos)
        << text;
}

} // namespace
