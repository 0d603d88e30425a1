/*
 * Checks, with table-driven gtest cases, that words given to the kestrun command line become a
 * boost variables_map and then a receiver configuration with the expected records, defaults and
 * exact error texts. Most tests pass word vectors through parse and syslog::makeReceiverConfig,
 * then read the UDP, TCP and TLS records of the result. errorOf runs the same path, plus
 * kestrun::receiverThreadCount, and reduces it to the text of the first exception. The tests of
 * abbreviations, password blanking and help layout take another path: they build an Arguments
 * vector and call kestrun::makeOptionsDescription, then run kestrun::parseCommandLine on that
 * description before they search or print it. TempFile provides a real file for options that need
 * an existing path.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "syslog/core/IpAddress.hpp"
#include "syslog/core/ReceiverConfig.hpp"
#include "syslog/utils/kestrun/options/CommandLine.hpp"
#include "syslog/utils/kestrun/options/ReceiverOptions.hpp"
#include "utils/kestrun/options/CommandLineWords.hpp"

namespace syslog {

// For the messages of failed comparisons.
void PrintTo(const AclRule& rule, std::ostream* out) {
    *out << (rule.allow ? "allow " : "deny ") << std::hex << rule.low.high << ':' << rule.low.low << '-'
         << rule.high.high << ':' << rule.high.low << std::dec << '=' << rule.limit.messagesPerSecond << ','
         << rule.limit.octetsPerSecond;
}

} // namespace syslog

namespace {

namespace po = boost::program_options;

using kestrun::testing::Arguments;
using kestrun::testing::parseWords;
using syslog::AddressKey;

// Moves the words into parseWords. Taking the vector by value lets callers pass braced lists and
// temporaries directly.
po::variables_map parse(std::vector<std::string> words) {
    return parseWords(std::move(words));
}

// The text of the error that parsing and reading the configuration raise; empty when both succeed.
std::string errorOf(std::vector<std::string> words) {
    // One try covers every stage, so an error from parsing, from building the configuration or
    // from the thread count reaches the tables as the same kind of string. The stages run in this
    // order, so the first stage that fails decides the text.
    try {
        const auto options = parse(std::move(words));
        syslog::makeReceiverConfig(options);
        // The result is discarded. The call is made only for the error it can throw, for example
        // for --threads 0 or 65 in the receiver table.
        kestrun::receiverThreadCount(options);
        return {};
    } catch (const std::exception& error) {
        // what() supplies the text that the tables compare exactly, so any change of wording in a
        // message breaks those cases.
        return error.what();
    }
}

// Writes a small file of non-certificate text into the temporary directory and removes it again on
// destruction. Tests use it where an option needs a path that exists.
class TempFile {
public:
    // The name contains the process id, so test processes running at the same time get separate
    // files. Two TempFile objects in one process would share a path, and each test here creates
    // only one.
    TempFile()
        : path(std::filesystem::temp_directory_path() / ("kestrun-cert-" + std::to_string(::getpid()))) {
        // The temporary stream is flushed and closed at the end of this statement, so the file
        // exists with its content by the time the constructor returns.
        std::ofstream(path) << "not a certificate\n";
    }
    // Removing the file in the destructor also runs when an ASSERT returns early from the test
    // body.
    ~TempFile() { std::filesystem::remove(path); }
    std::filesystem::path path;
};

// Each case pairs words with the exact error, or with an empty string for accepted input. Errors
// come in two forms. One quotes the rejected value and writes the option with dashes. The other
// omits the value and uses the bare option name. The table fixes which form each check produces.
TEST(CommandLine, ParseAndConfigurationErrorsUseBoostTexts) {
    TempFile cert;
    const std::string certPath = cert.path.string();
    struct Case {
        std::vector<std::string> words;
        std::string error; // empty: accepted
    };
    // Worked bounds: --port rejects 0 in the bare form and 65536 in the quoted form, and accepts
    // 65535. --max-len accepts 3 to 65515. Under tcp, --max-conn accepts 59999 and rejects 0 and
    // 60000, while under udp a 0 passes. --por and --po resolve to port by prefix, --max matches
    // two options and is ambiguous, and --PORT is not recognised. A word before the options, like
    // "stray", is accepted.
    const Case cases[] = {
        {{}, ""},
        {{"--port", "0"}, "the argument for option 'port' is invalid"},
        {{"--port", "65535"}, ""},
        {{"--port", "65536"}, "the argument ('65536') for option '--port' is invalid"},
        {{"--port", "abc"}, "the argument ('abc') for option '--port' is invalid"},
        {{"--port=-1"}, "the argument ('-1') for option '--port' is invalid"},
        {{"--port", "+600"}, "the argument ('+600') for option '--port' is invalid"},
        {{"--po", " 40506"}, "the argument (' 40506') for option '--port' is invalid"},
        {{"--port", "600 "}, "the argument ('600 ') for option '--port' is invalid"},
        {{"--max-len=-65000"}, "the argument ('-65000') for option '--max-len' is invalid"},
        {{"--max-conn", "65536"}, "the argument ('65536') for option '--max-conn' is invalid"},
        {{"--disc-idle=-1"}, "the argument ('-1') for option '--disc-idle' is invalid"},
        {{"--tls-tmout", "4294967296"}, "the argument ('4294967296') for option '--tls-tmout' is invalid"},
        {{"--tls-tmout", "4294967295"}, ""},
        {{"--disc-idle", ""}, "the argument for option '--disc-idle' is invalid"},
        {{"--port=600"}, ""},
        {{"--por", "600"}, ""},
        {{"--max", "5"}, "option '--max' is ambiguous and matches '--max-conn', and '--max-len'"},
        {{"--PORT", "5"}, "unrecognised option '--PORT'"},
        {{"--foo"}, "unrecognised option '--foo'"},
        {{"--port"}, "the required argument for option '--port' is missing"},
        {{"--tmst", "--tmst"}, "option '--tmst' cannot be specified more than once"},
        {{"stray", "--port", "600"}, ""},
        {{"--max-len", "2"}, "the argument for option 'max-len' is invalid"},
        {{"--max-len", "3"}, ""},
        {{"--max-len", "65515"}, ""},
        {{"--max-len", "65516"}, "the argument for option 'max-len' is invalid"},
        {{"--proto", "tcp", "--max-conn", "0"}, "the argument for option 'max-conn' is invalid"},
        {{"--proto", "tcp", "--max-conn", "60000"}, "the argument for option 'max-conn' is invalid"},
        {{"--proto", "tcp", "--max-conn", "59999"}, ""},
        {{"--proto", "udp", "--max-conn", "0"}, ""},
        {{"--proto", "SCTP"}, "the argument for option 'proto' is invalid"},
        {{"--intf", "::1"}, ""},
        {{"--intf", "10.0.0.1"}, ""},
        {{"--intf", "localhost"}, "the argument for option 'intf' is invalid"},
        {{"--intf", "fe80::1%3"}, "the argument for option 'intf' is invalid"},
        {{"--intf", ""}, "the argument for option 'intf' is invalid"},
        {{"--proto", "tls"}, "option 'cert' requires at least one argument"},
        {{"--proto", "tls", "--cert", "/nonexistent/kestrun.pem"}, "the argument for option 'cert' is invalid"},
        {{"--proto", "tls", "--cert", ""}, ""},
        {{"--proto", "tls", "--cert", certPath, "--min-tls", "1.3"}, "the argument for option 'min-tls' is invalid"},
        {{"--proto", "tls", "--cert", certPath, "--min-tls", "1"}, "the argument for option 'min-tls' is invalid"},
        {{"--proto", "udp", "--min-tls", "9"}, ""},
        {{"--proto", "tls", "--cert", certPath, "--key-type", "PFX"}, "the argument for option 'key-type' is invalid"},
        {{"--proto", "tls", "--cert", certPath, "--cl-auth", "maybe"}, "the argument for option 'cl-auth' is invalid"},
        {{"--proto", "tls", "--cert", certPath, "--ca-file", certPath, "--fp-file", "/nonexistent"}, ""},
        {{"--enc", "klingon"}, "the argument ('klingon') for option '--enc' is invalid"},
        {{"--enc", "utf-9"}, "the argument ('utf-9') for option '--enc' is invalid"},
        {{"--enc", "windows-1251"}, ""},
        {{"--enc", "KOI8-R"}, ""},
        {{"--enc", "latin1"}, ""},
        {{"--enc", "cp1252"}, ""},
        {{"--enc", ""}, ""},
        {{"--proto", "tls", "--cert", certPath, "--fp-file", "/nonexistent"},
         "the argument for option 'fp-file' is invalid"},
    };
    // Each case is traced by its words joined with spaces, so a failure message shows the command
    // line that caused it. The trailing space on that line is harmless.
    for (const auto& c : cases) {
        std::string line;
        for (const auto& word : c.words)
            line += word + ' ';
        SCOPED_TRACE(line);
        // errorOf takes its own copy of the words, so the case table stays untouched for the
        // trace.
        EXPECT_EQ(errorOf(c.words), c.error);
    }
}

// With no words at all, the defaults must still give exactly one listener, a UDP one.
TEST(CommandLine, DefaultsGiveOneUdpInterfaceOnPort514) {
    const auto config = syslog::makeReceiverConfig(parse({}));
    ASSERT_EQ(config.udpConfigs.size(), 1u);
    EXPECT_TRUE(config.tcpConfigs.empty());
    EXPECT_TRUE(config.tlsConfigs.empty());
    EXPECT_EQ(config.udpConfigs[0].localAddress, "0.0.0.0");
    EXPECT_EQ(config.udpConfigs[0].port, 514);
    // 2048 matches the --max-len default printed in the help test below.
    EXPECT_EQ(config.udpConfigs[0].maxMessageSize, 2048);
    EXPECT_EQ(config.udpConfigs[0].historySize, 1000);
    // 1048576 is 2 to the power 20 and matches the --rcvbuf default shown in the help.
    EXPECT_EQ(config.udpConfigs[0].socketBufferSize, 1048576u);
    EXPECT_TRUE(config.udpConfigs[0].aclRules.empty());
    // warnOnAclDeny is true unless --quiet-deny is given, as the listener test shows.
    EXPECT_TRUE(config.udpConfigs[0].warnOnAclDeny);
    // The thread count is read from a fresh parse of no words. Its value of 1 matches the
    // --threads default in the help.
    EXPECT_EQ(kestrun::receiverThreadCount(parse({})), 1u);
}

// The protocol is given as "Tcp", so the protocol keyword is matched without regard to case.
// --disc-idle 0 is stored as zero, not rejected.
TEST(CommandLine, StreamOptionsReachTheTcpRecord) {
    const auto config = syslog::makeReceiverConfig(
        parse({"--proto", "Tcp", "--disc-idle", "0", "--max-conn", "7", "--no-oc", "--no-crlf"}));
    ASSERT_EQ(config.tcpConfigs.size(), 1u);
    const auto& tcp = config.tcpConfigs[0];
    EXPECT_EQ(tcp.idleDisconnectSeconds, 0u);
    EXPECT_EQ(tcp.maxClients, 7);
    EXPECT_FALSE(tcp.detectOctetCounting);
    EXPECT_FALSE(tcp.splitOnCrLf);
    // evictOldestClient stays false because --evict-oldest was not given.
    EXPECT_FALSE(tcp.evictOldestClient);
}

TEST(CommandLine, TlsRecordTakesCanonicalPathsAndKeywordsInAnyCase) {
    TempFile cert;
    // The path is made relative to the current directory, so the equalities with
    // canonical(cert.path) below show that the configuration stores canonical paths, not the text
    // that was given.
    const auto relative = std::filesystem::relative(cert.path, std::filesystem::current_path()).string();
    // The keywords TLS, der and require are written in cases other than the help shows. Every one
    // of them must still be recognised.
    const auto config = syslog::makeReceiverConfig(
        parse({"--proto", "TLS",         "--cert",  relative,       "--key",     relative,   "--key-type",
               "der",     "--cl-auth",   "require", "--min-tls",    "1.2",       "--no-dwa", "--pwd",
               "secret",  "--tls-tmout", "0",       "--default-ca", "--ca-file", relative}));
    ASSERT_EQ(config.tlsConfigs.size(), 1u);
    const auto& tls = config.tlsConfigs[0].tlsSettings;
    EXPECT_EQ(tls.certFilePath, std::filesystem::canonical(cert.path));
    EXPECT_EQ(tls.keyFilePath, std::filesystem::canonical(cert.path));
    EXPECT_EQ(tls.keyFormat, syslog::KeyFormat::Der);
    EXPECT_EQ(tls.clientAuth, syslog::ClientAuthMode::Require);
    // The text 1.2 given to --min-tls must arrive as the number 3 in the settings.
    EXPECT_EQ(tls.minTlsVersion, 3u);
    EXPECT_FALSE(tls.defaultWorkarounds);
    EXPECT_EQ(tls.keyPassword, "secret");
    EXPECT_EQ(tls.tlsTimeoutMs, 0u);
    // --default-ca and --ca-file are both given, and the default directory is the mode that is
    // chosen.
    EXPECT_EQ(tls.certValidation, syslog::CertValidationMode::DefaultCaDir);
    EXPECT_TRUE(tls.caFilePath.empty()) << "default-ca wins over ca-file";
    // No --refresh was given, so this checks the default of 1 that the help shows.
    EXPECT_EQ(tls.dataFileRefreshSeconds, 1u);
    EXPECT_EQ(config.tlsConfigs[0].historySize, 1000);
    EXPECT_EQ(config.tlsConfigs[0].socketBufferSize, 1048576u);
}

TEST(CommandLine, PasswordIsBlankedInTheArgumentVector) {
    // Three spellings of the option are tried: a separate value, a value joined with '=', and the
    // abbreviation --pw.
    for (const auto& words : {std::vector<std::string>{"--pwd", "s3cret"}, std::vector<std::string>{"--pwd=s3cret"},
                              std::vector<std::string>{"--pw", "s3cret"}}) {
        // Arguments builds the argc and argv pair that parseCommandLine receives. The test reads
        // that same argv afterwards, so the blanking must happen in place.
        Arguments arguments(words);
        auto description = kestrun::makeOptionsDescription();
        const auto options = kestrun::parseCommandLine(arguments.argc(), arguments.argv(), description);
        // The password must still reach the options map, even though its text is removed from
        // argv.
        EXPECT_EQ(options["pwd"].as<std::string>(), "s3cret");
        std::string all;
        for (int i = 0; i < arguments.argc(); ++i)
            all += std::string(arguments.argv()[i]) + ' ';
        // find returns npos only if the password appears in none of the joined words, including
        // inside the "--pwd=s3cret" form.
        EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
    }
}

// Options added later must not take over an abbreviation that users may have in their scripts: every
// abbreviation of three or more characters that named one option of an earlier release still does. Each
// group of options that lands adds its names to this list.
TEST(CommandLine, AddedOptionsLeaveEveryAbbreviationOfTheOriginalOnesAsItWas) {
    // clang-format off
    std::vector<std::string> original{
        "proto",        "intf",    "port",      "max-len",    "max-conn", "disc-idle",  "no-oc",
        "no-crlf",      "min-tls", "tls-tmout", "no-dwa",     "cert",     "key",        "key-type",
        "pwd",          "hosts",   "cl-auth",   "default-ca", "ca-file",  "ca-dir",     "fp-file",
        "tmst",         "no-from", "hex",       "term",       "enc",      "help",       "log-lvl",
        "json",         "pri",     "listen",    "allow",      "deny",     "peer-limit", "quiet-deny",
        "evict-oldest", "history", "rcvbuf",    "refresh",    "threads",  "version"};
    // clang-format on
    original.insert(original.end(), {"accept-proxy", "trusted-proxy"});
    // The description passes through parseCommandLine before find is used, so the search sees the
    // description as parsing leaves it. One valid option is enough for the parse to complete.
    Arguments arguments({"--log-lvl=6"});
    auto description = kestrun::makeOptionsDescription();
    kestrun::parseCommandLine(arguments.argc(), arguments.argv(), description);

    std::size_t checked = 0;
    for (const auto& name : original) {
        // Prefixes start at three characters. A prefix is checked only if it begins exactly one
        // listed name. For example, "max" and "max-" begin both max-len and max-conn and are
        // skipped, while "max-l" is checked. "key" is skipped because key-type shares it.
        for (std::size_t length = 3; length <= name.size(); ++length) {
            const auto prefix = name.substr(0, length);
            const auto named = std::count_if(original.begin(), original.end(),
                                             [&](const std::string& other) { return other.starts_with(prefix); });
            if (named != 1) continue;
            SCOPED_TRACE(prefix);
            ++checked;
            try {
                // find with approx set to true resolves a prefix as the parser does. It throws
                // when the prefix matches no option or several options, and the catch turns that
                // into a failure that names the prefix through the trace.
                EXPECT_EQ(description.find(prefix, true).long_name(), name);
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
            }
        }
    }
    // Most names yield several checked prefixes; proto, for example, yields pro, prot and proto.
    // So the count must exceed the number of names. A lower count means the uniqueness filter
    // skipped far more than expected.
    EXPECT_GT(checked, original.size());
}

TEST(CommandLine, OutputOptionsComeAsAGroupAfterTheUtilityOptions) {
    Arguments arguments({"--log-lvl=6"});
    auto description = kestrun::makeOptionsDescription();
    kestrun::parseCommandLine(arguments.argc(), arguments.argv(), description);
    std::ostringstream help;
    help << description;
    // The positions come from the printed help. The --json and --pri lines are searched only from
    // the Output heading onward, so they must appear under that heading or a later one.
    const auto utility = help.str().find("Utility options:");
    const auto output = help.str().find("Output options:");
    ASSERT_NE(utility, std::string::npos);
    ASSERT_NE(output, std::string::npos);
    EXPECT_LT(utility, output);
    // The leading and trailing spaces keep the search from matching a longer option name that
    // starts with json or pri, or the word inside a description.
    EXPECT_NE(help.str().find("  --json ", output), std::string::npos);
    EXPECT_NE(help.str().find("  --pri ", output), std::string::npos);
}

// value() throws bad_optional_access when the text is not an address. A typo in a table therefore
// fails the test instead of producing a wrong key.
syslog::AddressKey key(const std::string& address) {
    return syslog::parseAddressKey(address).value();
}

// The parameters are in a different order from the brace order of the result, which is low, high,
// limit, allow. The default limit is an empty TrafficLimit, the value that rules parsed without a
// limit are compared to.
syslog::AclRule rule(const std::string& low, const std::string& high, bool allow, syslog::TrafficLimit limit = {}) {
    return {key(low), key(high), limit, allow};
}

// The access rules of the configuration's one record, of whichever kind.
std::vector<syslog::AclRule> rulesOf(std::vector<std::string> words) {
    const auto config = syslog::makeReceiverConfig(parse(std::move(words)));
    if (!config.udpConfigs.empty()) return config.udpConfigs[0].aclRules;
    if (!config.tcpConfigs.empty()) return config.tcpConfigs[0].aclRules;
    return config.tlsConfigs.at(0).aclRules;
}

// Builds the quoted-value form of an error followed by ": " and a reason. The receiver options in
// the table below report their errors in this form.
std::string invalid(const std::string& option, const std::string& value, const std::string& reason) {
    return "the argument ('" + value + "') for option '" + option + "' is invalid: " + reason;
}

TEST(CommandLine, ReceiverOptionsGiveTheirRecordsOrSayWhatIsWrong) {
    TempFile cert;
    const std::string certPath = cert.path.string();
    // Every bit is set in both members of the key. The rules for any, ::/0 and --peer-limit run
    // from :: up to this key.
    const auto last = syslog::AddressKey{~0ull, ~0ull};
    const std::string notAddress = "the address must be an IPv4 address or an IPv6 address in brackets";
    const std::string badLimit =
        "a limit is M, M,O or ,O with M messages and O octets per second, each 0 to 4294967295";
    const std::string badPort = "the port must be 1 to 65535";
    const std::string badScheme = "the scheme must be udp://, tcp:// or tls://";
    const std::string sameSocket = "another listener has the same address and port";
    struct Case {
        std::vector<std::string> words;
        std::string error;                       // empty: accepted
        std::vector<syslog::AclRule> rules = {}; // of an accepted case
    };
    const Case cases[] = {
        // Ranges of every form, both families, limits of every form.
        {{"--allow", "10.1.2.3"}, "", {rule("10.1.2.3", "10.1.2.3", true)}},
        {{"--deny", "10.1.2.3/8"}, "", {rule("10.0.0.0", "10.255.255.255", false)}},
        {{"--allow", "2001:db8::/32=5,1000"},
         "",
         {rule("2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true, {5, 1000})}},
        {{"--allow", "10.0.0.5-10.0.0.9=,300"}, "", {rule("10.0.0.5", "10.0.0.9", true, {0, 300})}},
        {{"--allow", "::1-::ff=7"}, "", {rule("::1", "::ff", true, {7, 0})}},
        {{"--allow", "192.0.2.1/32"}, "", {rule("192.0.2.1", "192.0.2.1", true)}},
        {{"--allow", "0.0.0.0/0"}, "", {rule("0.0.0.0", "255.255.255.255", true)}},
        {{"--deny", "::/0"}, "", {{key("::"), last, {}, false}}},
        {{"--allow", "any=0,0"}, "", {{key("::"), last, {}, true}}},
        {{"--deny", "any4"}, "", {rule("0.0.0.0", "255.255.255.255", false)}},
        {{"--allow", "any6=2"},
         "",
         {rule("::", "::fffe:ffff:ffff", true, {2, 0}), {key("::1:0:0:0"), last, {2, 0}, true}}},
        // A mapped address is the IPv4 address it maps; an IPv4 address is never an IPv6 one.
        {{"--deny", "::ffff:10.0.0.0/104"}, "", {rule("10.0.0.0", "10.255.255.255", false)}},
        {{"--allow", "10.0.0.1-::ffff:10.0.0.9"}, "", {rule("10.0.0.1", "10.0.0.9", true)}},
        {{"--deny", "::ffff:192.0.2.9"}, "", {rule("192.0.2.9", "192.0.2.9", false)}},
        {{"--allow", "0.0.0.1", "--allow", "::1"},
         "",
         {{AddressKey::fromIPv4(1), AddressKey::fromIPv4(1), {}, true},
          {AddressKey{1, 0}, AddressKey{1, 0}, {}, true}}},
        // Kept in the order given, whichever option gives them; peer-limit comes last.
        {{"--allow", "10.0.0.0/8", "--deny", "10.0.0.5", "--all", "any=3"},
         "",
         {rule("10.0.0.0", "10.255.255.255", true),
          rule("10.0.0.5", "10.0.0.5", false),
          {key("::"), last, {3, 0}, true}}},
        {{"--peer-limit", "10", "--deny", "127.0.0.2"},
         "",
         {rule("127.0.0.2", "127.0.0.2", false), {key("::"), last, {10, 0}, true}}},
        {{"--peer-limit", ",500"}, "", {{key("::"), last, {0, 500}, true}}},
        // Ranges and limits that are wrong.
        {{"--allow", "10.0.0.9-10.0.0.1"},
         invalid("--allow", "10.0.0.9-10.0.0.1", "the first address is above the second")},
        {{"--allow", "::2-::1"}, invalid("--allow", "::2-::1", "the first address is above the second")},
        {{"--deny", "10.0.0.1-::ffff"}, invalid("--deny", "10.0.0.1-::ffff", "both addresses must be of one family")},
        {{"--deny", "10.0.0.0/33"}, invalid("--deny", "10.0.0.0/33", "the prefix length must be 0 to 32")},
        {{"--deny", "::/129"}, invalid("--deny", "::/129", "the prefix length must be 0 to 128")},
        {{"--deny", "10.0.0.0/"}, invalid("--deny", "10.0.0.0/", "the prefix length must be 0 to 32")},
        {{"--deny", "10.0.0.0/+8"}, invalid("--deny", "10.0.0.0/+8", "the prefix length must be 0 to 32")},
        {{"--deny", "10.0.0.1=5"}, invalid("--deny", "10.0.0.1=5", "a deny rule takes no limit")},
        {{"--allow", "fe80::1%2"}, invalid("--allow", "fe80::1%2", "'fe80::1%2' is not an IP address")},
        {{"--allow", "host.example=5"}, invalid("--allow", "host.example=5", "'host.example' is not an IP address")},
        {{"--allow", "10.0.0.1-"}, invalid("--allow", "10.0.0.1-", "'' is not an IP address")},
        {{"--allow", "any="}, invalid("--allow", "any=", badLimit)},
        {{"--allow", "any=5,"}, invalid("--allow", "any=5,", badLimit)},
        {{"--allow", "any=,"}, invalid("--allow", "any=,", badLimit)},
        {{"--allow", "any=five"}, invalid("--allow", "any=five", badLimit)},
        {{"--allow", "any=-1"}, invalid("--allow", "any=-1", badLimit)},
        {{"--allow", "any=4294967296"}, invalid("--allow", "any=4294967296", badLimit)},
        {{"--peer-limit", "1,2,3"}, invalid("--peer-limit", "1,2,3", badLimit)},
        {{"--peer-limit", "5", "--peer-limit", "6"}, "option '--peer-limit' cannot be specified more than once"},
        // Listeners.
        {{"--listen", "udp://127.0.0.1:514", "--listen", "tcp://127.0.0.1:514"}, ""},
        {{"--listen", "tcp://[::1]:601", "--lis", "Tls://0.0.0.0:6514", "--cert", certPath}, ""},
        {{"--listen", "udp://127.0.0.1:514", "--min-tls", "9"}, ""},
        {{"--listen", "sctp://127.0.0.1:514"}, invalid("--listen", "sctp://127.0.0.1:514", badScheme)},
        {{"--listen", "127.0.0.1:514"}, invalid("--listen", "127.0.0.1:514", badScheme)},
        {{"--listen", "tcp://::1:601"}, invalid("--listen", "tcp://::1:601", notAddress)},
        {{"--listen", "tcp://[127.0.0.1]:601"}, invalid("--listen", "tcp://[127.0.0.1]:601", notAddress)},
        {{"--listen", "tcp://[fe80::1%2]:601"}, invalid("--listen", "tcp://[fe80::1%2]:601", notAddress)},
        {{"--listen", "udp://localhost:514"}, invalid("--listen", "udp://localhost:514", notAddress)},
        {{"--listen", "udp://127.0.0.1"}, invalid("--listen", "udp://127.0.0.1", "the port is missing: ADDR:PORT")},
        {{"--listen", "tcp://[::1]"}, invalid("--listen", "tcp://[::1]", "the port is missing: ADDR:PORT")},
        {{"--listen", "udp://127.0.0.1:0"}, invalid("--listen", "udp://127.0.0.1:0", badPort)},
        {{"--listen", "udp://127.0.0.1:65536"}, invalid("--listen", "udp://127.0.0.1:65536", badPort)},
        {{"--listen", "udp://127.0.0.1:514", "--port", "514"},
         "option 'listen' cannot be specified together with option 'port'"},
        {{"--intf", "0.0.0.0", "--listen", "udp://127.0.0.1:514"},
         "option 'listen' cannot be specified together with option 'intf'"},
        {{"--listen", "udp://127.0.0.1:514", "--proto", "udp"},
         "option 'listen' cannot be specified together with option 'proto'"},
        {{"--listen", "udp://127.0.0.1:514", "--listen", "UDP://127.0.0.1:514"},
         "the argument ('udp://127.0.0.1:514') for option 'listen' is invalid: " + sameSocket},
        {{"--listen", "tcp://[::1]:601", "--listen", "tls://[0::1]:601", "--cert", certPath},
         "the argument ('tls://[::1]:601') for option 'listen' is invalid: " + sameSocket},
        {{"--listen", "tls://127.0.0.1:6514"}, "option 'cert' requires at least one argument"},
        // Numbers.
        {{"--threads", "64", "--history", "0", "--rcvbuf", "0", "--refresh", "0"}, ""},
        {{"--threads", "0"}, "the argument for option 'threads' is invalid"},
        {{"--threads", "65"}, "the argument for option 'threads' is invalid"},
        {{"--threads", "-1"}, "the argument ('-1') for option '--threads' is invalid"},
        {{"--history", "65536"}, "the argument ('65536') for option '--history' is invalid"},
        {{"--rcvbuf", "4294967296"}, "the argument ('4294967296') for option '--rcvbuf' is invalid"},
        {{"--refresh", "1.5"}, "the argument ('1.5') for option '--refresh' is invalid"},
    };
    // Same tracing as the first table: the words are joined so a failure names its command line.
    for (const auto& c : cases) {
        std::string line;
        for (const auto& word : c.words)
            line += word + ' ';
        SCOPED_TRACE(line);
        EXPECT_EQ(errorOf(c.words), c.error);
        // Rules are compared only for accepted cases, because rulesOf parses again and would throw
        // on a rejected one.
        if (c.error.empty()) {
            EXPECT_EQ(rulesOf(c.words), c.rules);
        }
    }
}

TEST(CommandLine, EveryListenerTakesTheSharedOptionsOfItsKind) {
    TempFile cert;
    // Four listeners are given: two UDP listeners of different families on one port, one TCP and
    // one TLS. They are followed by options that each listener kind shares.
    const auto config = syslog::makeReceiverConfig(parse({"--listen",
                                                          "udp://127.0.0.1:5514",
                                                          "--listen",
                                                          "tcp://[::1]:601",
                                                          "--listen",
                                                          "tls://0.0.0.0:6514",
                                                          "--listen",
                                                          "udp://[::]:5514",
                                                          "--cert",
                                                          cert.path.string(),
                                                          "--max-len",
                                                          "4000",
                                                          "--max-conn",
                                                          "7",
                                                          "--no-oc",
                                                          "--evict-oldest",
                                                          "--history",
                                                          "0",
                                                          "--rcvbuf",
                                                          "0",
                                                          "--refresh",
                                                          "9",
                                                          "--quiet-deny",
                                                          "--peer-limit",
                                                          "5",
                                                          "--deny",
                                                          "10.0.0.0/8"}));
    ASSERT_EQ(config.udpConfigs.size(), 2u);
    ASSERT_EQ(config.tcpConfigs.size(), 1u);
    ASSERT_EQ(config.tlsConfigs.size(), 1u);
    EXPECT_EQ(config.udpConfigs[0].localAddress, "127.0.0.1");
    // UDP records keep the order of their --listen options. The second record is the IPv6 wildcard
    // listener.
    EXPECT_EQ(config.udpConfigs[1].localAddress, "::");
    EXPECT_EQ(config.udpConfigs[1].port, 5514);
    EXPECT_EQ(config.tcpConfigs[0].localAddress, "::1");
    EXPECT_EQ(config.tcpConfigs[0].port, 601);
    EXPECT_EQ(config.tlsConfigs[0].localAddress, "0.0.0.0");
    EXPECT_EQ(config.tlsConfigs[0].port, 6514);

    // Without peer records no limit can be kept: the rules stay, their limits go.
    const std::vector<syslog::AclRule> rules{rule("10.0.0.0", "10.255.255.255", false),
                                             {key("::"), syslog::AddressKey{~0ull, ~0ull}, {}, true}};
    // TCP and TLS records are viewed through UdpConfig pointers, so the shared fields are checked
    // on all four records in one loop. The static_cast of a pointer compiles only because those
    // record types derive from UdpConfig.
    for (const syslog::UdpConfig* record :
         {&config.udpConfigs[0], &config.udpConfigs[1], static_cast<const syslog::UdpConfig*>(&config.tcpConfigs[0]),
          static_cast<const syslog::UdpConfig*>(&config.tlsConfigs[0])}) {
        SCOPED_TRACE(record->localAddress);
        EXPECT_EQ(record->maxMessageSize, 4000);
        EXPECT_EQ(record->historySize, 0);
        EXPECT_EQ(record->socketBufferSize, 0u);
        EXPECT_EQ(record->aclRules, rules);
        // --quiet-deny clears the warning flag on every record, whatever its kind.
        EXPECT_FALSE(record->warnOnAclDeny);
    }
    // TlsConfig is also viewed as a TcpConfig, so the stream options are checked on both stream
    // listeners.
    for (const syslog::TcpConfig* record :
         {&config.tcpConfigs[0], static_cast<const syslog::TcpConfig*>(&config.tlsConfigs[0])}) {
        EXPECT_EQ(record->maxClients, 7);
        EXPECT_FALSE(record->detectOctetCounting);
        EXPECT_TRUE(record->evictOldestClient);
    }
    EXPECT_EQ(config.tlsConfigs[0].tlsSettings.certFilePath, std::filesystem::canonical(cert.path));
    // --refresh 9 reaches only the TLS settings. It replaces the default of 1 seen in the TLS
    // record test.
    EXPECT_EQ(config.tlsConfigs[0].tlsSettings.dataFileRefreshSeconds, 9u);
}

TEST(CommandLine, ReceiverOptionsReachTheOneInterfaceOfProto) {
    // Here --proto selects a single listener, and the receiver options must reach that record.
    const auto config = syslog::makeReceiverConfig(
        parse({"--proto", "tcp", "--evict-oldest", "--history", "20", "--rcvbuf", "8388608", "--allow", "any=3"}));
    ASSERT_EQ(config.tcpConfigs.size(), 1u);
    const auto& tcp = config.tcpConfigs[0];
    EXPECT_TRUE(tcp.evictOldestClient);
    EXPECT_EQ(tcp.historySize, 20);
    EXPECT_EQ(tcp.socketBufferSize, 8388608u);
    ASSERT_EQ(tcp.aclRules.size(), 1u);
    // Here the rule keeps its limit {3, 0}, unlike the listener test above, where the limits were
    // dropped.
    EXPECT_EQ(tcp.aclRules[0].limit, (syslog::TrafficLimit{3, 0}));
    EXPECT_TRUE(tcp.warnOnAclDeny);
}

// The help of the original groups stays as it was, to the column: an added option whose name and value
// are wider than the widest before would move every description.
TEST(CommandLine, HelpOfTheOriginalGroupsIsUnchangedAndTheNewGroupsFollowIt) {
    Arguments arguments({"--log-lvl=6"});
    auto description = kestrun::makeOptionsDescription();
    kestrun::parseCommandLine(arguments.argc(), arguments.argv(), description);
    std::ostringstream printed;
    printed << description;
    const auto help = printed.str();
    // The expected text starts with a newline because the printed description does. The space
    // after "2=info," at the end of the wrapped line is part of the output and must stay in this
    // raw string.
    const std::string original = R"(
General syslog options:
  --proto arg (=UDP)      Supported syslog protocols: UDP, TCP, TLS
  --intf arg (=0.0.0.0)   Local interface to bind: IPv4/IPv6 address
  --port n (=514)         Port to listen (1-65535)
  --max-len n (=2048)     Maximum message size (3-65515)

TCP/TLS specific options:
  --max-conn n (=100)     Maximum number of concurrent clients
  --disc-idle s           Disconnect client if no messages for specified period
  --no-oc                 Disable 'octet count' algorithm (RFC 5425)
  --no-crlf               Do not use CR/LF to split stream into messages

TLS options:
  --min-tls ver           Minimal TLS version: 1.0, 1.1, 1.2
  --tls-tmout ms (=2000)  Timeout for TLS handshake/shutdown procedures
  --no-dwa                No default SSL/TLS workarounds
  --cert path             Server certificate file
  --key path              Private key file
  --key-type arg (=PEM)   Private key file type: PEM, DER
  --pwd arg               Private key password
  --hosts path            File with host names for certificate path validation
  --cl-auth arg (=NO)     Request client certificates: NO, YES, REQUIRE

TLS: Validate client certificates with (choose one):
  --default-ca            Default directory with CA certificates
  --ca-file path          CA certificate(s) file (PEM)
  --ca-dir path           Directory with CA certificate files
  --fp-file path          File with fingerprints of known client certificates

Display options:
  --tmst                  Display timestamp before each message
  --no-from               Do not display 'From' line
  --hex                   Display message content in hexadecimal format
  --term arg              Add explicit terminator at the end of each message
  --enc arg               Character encoding (instead of UTF-8)

Utility options:
  -h [ --help ]           Display this help message
  --log-lvl n (=2)        Minimal logging level: 0=trace, 1=debug, 2=info, 
                          3=warnings, 4=errors, 5=critical, 6=off
)";
    // Only a prefix of the help as long as the expected text is compared. New groups can follow
    // it, but any change in the original groups, including column widths, fails the test.
    EXPECT_EQ(help.substr(0, original.size()), original);

    // The headings are searched with their surrounding newlines, so the same words inside a
    // description cannot match.
    const auto output = help.find("\nOutput options:\n");
    const auto receiver = help.find("\nReceiver options:\n");
    ASSERT_NE(output, std::string::npos) << help;
    ASSERT_NE(receiver, std::string::npos) << help;
    EXPECT_LT(output, receiver);
    // Each option is searched from where the previous one was found, so the loop also checks their
    // order. A missing option leaves the position unchanged, so later options are still checked.
    std::size_t previous = receiver;
    for (const auto* option :
         {"  --listen url ", "  --allow range[=limit] ", "  --deny range ", "  --peer-limit m[,o] ", "  --quiet-deny ",
          "  --evict-oldest ", "  --history n (=1000) ", "  --rcvbuf n (=1048576) ", "  --refresh s (=1) ",
          "  --threads n (=1) ", "  --version "}) {
        const auto at = help.find(option, previous);
        EXPECT_NE(at, std::string::npos) << option << " in order in\n" << help;
        if (at != std::string::npos) previous = at;
    }
    // The phrase may appear anywhere after the Receiver heading, for example in the description of
    // --threads.
    EXPECT_NE(help.find("order between connections is not kept", receiver), std::string::npos) << help;
}

} // namespace
