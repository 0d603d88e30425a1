/*
 * Tests the command-line front end of kestrun. Each test builds a writable argument vector with
 * Arguments and runs it through makeOptionsDescription and parseCommandLine. Most then pass the
 * resulting variables_map to syslog::makeReceiverConfig and check the receiver records it yields.
 * Errors from either step are compared by their exact text, so changing a message or an option's
 * range breaks a case here. Other tests check three further points: the password is blanked in the
 * argument vector, abbreviations of the older options still find the same option, and the help
 * text orders its option groups.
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

#include "syslog/core/ReceiverConfig.hpp"
#include "syslog/utils/kestrun/CommandLine.hpp"

namespace {

namespace po = boost::program_options;

// Owns a mutable argument vector, as main receives it.
struct Arguments {
    // Puts "kestrun" in front as argv[0], then takes a char* into each stored string and ends with
    // a null pointer, as argv[argc] is in main. The pointers refer to storage's strings, so
    // storage must not grow or be reassigned afterwards. A copied Arguments would still point into
    // the source's strings.
    explicit Arguments(std::vector<std::string> words)
        : storage(std::move(words)) {
        storage.insert(storage.begin(), "kestrun");
        for (auto& word : storage)
            pointers.push_back(word.data());
        pointers.push_back(nullptr);
    }
    // Counts the program name but not the closing null pointer, so two words give 3.
    int argc() const { return static_cast<int>(storage.size()); }
    // Hands out writable pointers, so parseCommandLine can overwrite argument text in place; the
    // password test relies on this.
    char** argv() { return pointers.data(); }

    std::vector<std::string> storage;
    std::vector<char*> pointers;
};

// The argument vector lives only for this call, so callers may use only the returned map.
po::variables_map parse(std::vector<std::string> words) {
    Arguments arguments(std::move(words));
    auto description = kestrun::makeOptionsDescription();
    return kestrun::parseCommandLine(arguments.argc(), arguments.argv(), description);
}

// The text of the error that parsing and reading the configuration raise; empty when both succeed.
std::string errorOf(std::vector<std::string> words) {
    try {
        // The configuration step runs only if the parse did not throw, so the one string reports
        // whichever step failed first; the built configuration is discarded.
        syslog::makeReceiverConfig(parse(std::move(words)));
        return {};
    } catch (const std::exception& error) {
        // Any std::exception is caught, so the texts of both steps are compared the same way.
        return error.what();
    }
}

// The file exists but holds no certificate, and the cases still accept it as --cert and --ca-file,
// so its content is not read as a certificate during configuration. The process id in the name
// keeps separate test processes apart. Two TempFile objects alive at once in one process would
// share the same file.
class TempFile {
public:
    TempFile()
        : path(std::filesystem::temp_directory_path() / ("kestrun-cert-" + std::to_string(::getpid()))) {
        std::ofstream(path) << "not a certificate\n";
    }
    ~TempFile() { std::filesystem::remove(path); }
    std::filesystem::path path;
};

// Each case lists the words after the program name and the exact text expected, which is empty
// when both steps pass. Two text forms appear: one quotes the value and names the option with its
// dashes, the other has neither. The case boundaries give these ranges: port 1 to 65535, max-len 3
// to 65515, max-conn 1 to 59999 with TCP, and tls-tmout up to 4294967295.
TEST(CommandLine, ParseAndConfigurationErrorsUseBoostTexts) {
    TempFile cert;
    const std::string certPath = cert.path.string();
    struct Case {
        std::vector<std::string> words;
        std::string error; // empty: accepted
    };
    // Option names are case-sensitive and may be cut to a unique prefix. A positional word such as
    // stray is accepted. With UDP, --max-conn 0 and --min-tls 9 both pass.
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
        {{"--proto", "tls", "--cert", certPath, "--fp-file", "/nonexistent"},
         "the argument for option 'fp-file' is invalid"},
    };
    // The words are joined into one trace line, so a failure names its case.
    for (const auto& c : cases) {
        std::string line;
        for (const auto& word : c.words)
            line += word + ' ';
        SCOPED_TRACE(line);
        EXPECT_EQ(errorOf(c.words), c.error);
    }
}

TEST(CommandLine, DefaultsGiveOneUdpInterfaceOnPort514) {
    const auto config = syslog::makeReceiverConfig(parse({}));
    ASSERT_EQ(config.udpConfigs.size(), 1u);
    EXPECT_TRUE(config.tcpConfigs.empty());
    EXPECT_TRUE(config.tlsConfigs.empty());
    EXPECT_EQ(config.udpConfigs[0].localAddress, "0.0.0.0");
    EXPECT_EQ(config.udpConfigs[0].port, 514);
    EXPECT_EQ(config.udpConfigs[0].maxMessageSize, 2048);
}

// "Tcp" in mixed case is accepted as the protocol keyword. An idle limit of 0 is kept as zero, and
// eviction of the oldest client stays off unless asked for.
TEST(CommandLine, StreamOptionsReachTheTcpRecord) {
    const auto config = syslog::makeReceiverConfig(
        parse({"--proto", "Tcp", "--disc-idle", "0", "--max-conn", "7", "--no-oc", "--no-crlf"}));
    ASSERT_EQ(config.tcpConfigs.size(), 1u);
    const auto& tcp = config.tcpConfigs[0];
    EXPECT_EQ(tcp.idleDisconnectSeconds, 0u);
    EXPECT_EQ(tcp.maxClients, 7);
    EXPECT_FALSE(tcp.detectOctetCounting);
    EXPECT_FALSE(tcp.splitOnCrLf);
    EXPECT_FALSE(tcp.evictOldestClient);
}

// The file is given by a relative path, yet the record must hold its canonical absolute path for
// both certificate and key. Keywords in any case map to their enum values. Options not given keep
// their defaults: a 1 second data-file refresh, 1000 history records and a 1048576-byte socket
// buffer.
TEST(CommandLine, TlsRecordTakesCanonicalPathsAndKeywordsInAnyCase) {
    TempFile cert;
    const auto relative = std::filesystem::relative(cert.path, std::filesystem::current_path()).string();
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
    EXPECT_EQ(tls.minTlsVersion, 3u);
    EXPECT_FALSE(tls.defaultWorkarounds);
    EXPECT_EQ(tls.keyPassword, "secret");
    EXPECT_EQ(tls.tlsTimeoutMs, 0u);
    EXPECT_EQ(tls.certValidation, syslog::CertValidationMode::DefaultCaDir);
    EXPECT_TRUE(tls.caFilePath.empty()) << "default-ca wins over ca-file";
    EXPECT_EQ(tls.dataFileRefreshSeconds, 1u);
    EXPECT_EQ(config.tlsConfigs[0].historySize, 1000);
    EXPECT_EQ(config.tlsConfigs[0].socketBufferSize, 1048576u);
}

// Three spellings carry the password: a separate word, an attached value and an abbreviated option
// name. In each case the parsed map still holds it, while no argument text contains it once
// parseCommandLine returns.
TEST(CommandLine, PasswordIsBlankedInTheArgumentVector) {
    for (const auto& words : {std::vector<std::string>{"--pwd", "s3cret"}, std::vector<std::string>{"--pwd=s3cret"},
                              std::vector<std::string>{"--pw", "s3cret"}}) {
        Arguments arguments(words);
        auto description = kestrun::makeOptionsDescription();
        const auto options = kestrun::parseCommandLine(arguments.argc(), arguments.argv(), description);
        EXPECT_EQ(options["pwd"].as<std::string>(), "s3cret");
        std::string all;
        // Reads the vector through the same pointers main would have passed, after the parse.
        for (int i = 0; i < arguments.argc(); ++i)
            all += std::string(arguments.argv()[i]) + ' ';
        EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
    }
}

// Options added after the original set must not take over an abbreviation that users may have in their
// scripts: every abbreviation of three or more characters that named one original option still does.
TEST(CommandLine, AddedOptionsLeaveEveryAbbreviationOfTheOriginalOnesAsItWas) {
    const std::vector<std::string> original{"proto",   "intf",     "port",    "max-len",   "max-conn", "disc-idle",
                                            "no-oc",   "no-crlf",  "min-tls", "tls-tmout", "no-dwa",   "cert",
                                            "key",     "key-type", "pwd",     "hosts",     "cl-auth",  "default-ca",
                                            "ca-file", "ca-dir",   "fp-file", "tmst",      "no-from",  "hex",
                                            "term",    "enc",      "help",    "log-lvl"};
    // The description is inspected only after parseCommandLine has run with it, in the state a run
    // of the program leaves it.
    Arguments arguments({"--log-lvl=6"});
    auto description = kestrun::makeOptionsDescription();
    kestrun::parseCommandLine(arguments.argc(), arguments.argv(), description);

    std::size_t checked = 0;
    for (const auto& name : original) {
        // Prefixes shorter than three characters are skipped, and so is any prefix that starts
        // more than one original name. For example, "max" starts both max-len and max-conn and is
        // skipped, while "max-l" is checked and must still find max-len.
        for (std::size_t length = 3; length <= name.size(); ++length) {
            const auto prefix = name.substr(0, length);
            const auto named = std::count_if(original.begin(), original.end(),
                                             [&](const std::string& other) { return other.starts_with(prefix); });
            if (named != 1) continue;
            SCOPED_TRACE(prefix);
            ++checked;
            try {
                // With approximate matching on, find resolves an abbreviation; an ambiguous or
                // unknown prefix throws, and the catch reports boost's text as a failure.
                EXPECT_EQ(description.find(prefix, true).long_name(), name);
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
            }
        }
    }
    // Requiring more checks than names keeps the test from passing with almost nothing checked.
    // Even a full name can be skipped: "key" starts key-type as well.
    EXPECT_GT(checked, original.size());
}

// In the printed help, "Utility options:" must come before "Output options:", and --json and --pri
// must appear after the latter heading. Only the order is checked, not where each group ends.
TEST(CommandLine, OutputOptionsComeAsAGroupAfterTheUtilityOptions) {
    Arguments arguments({"--log-lvl=6"});
    auto description = kestrun::makeOptionsDescription();
    kestrun::parseCommandLine(arguments.argc(), arguments.argv(), description);
    std::ostringstream help;
    help << description;
    const auto utility = help.str().find("Utility options:");
    const auto output = help.str().find("Output options:");
    ASSERT_NE(utility, std::string::npos);
    ASSERT_NE(output, std::string::npos);
    EXPECT_LT(utility, output);
    EXPECT_NE(help.str().find("  --json ", output), std::string::npos);
    EXPECT_NE(help.str().find("  --pri ", output), std::string::npos);
}

} // namespace
