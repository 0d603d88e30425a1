/*
 * Builds the option descriptions, parses the command line and readies the process to run.
 * makeOptionsDescription returns the base groups; parseCommandLine adds the utility, output and
 * feature groups to that same description, so the help lists them after the base ones. It then
 * parses, stores and notifies, handles --help and --version by exiting, and hands the parsed
 * options to storeAccessRules. After that it blanks the password values in argv and sets up the
 * logger at the chosen level. The order matters: values are blanked only after they are stored,
 * and logging starts only once no early exit is left.
 */
#include "syslog/utils/kestrun/options/CommandLine.hpp"

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include <boost/program_options/parsers.hpp>

#include "syslog/utils/kestrun/Logger.hpp"
#include "syslog/utils/kestrun/Version.hpp"
#include "syslog/utils/kestrun/options/ArgumentScrubber.hpp"
#include "syslog/utils/kestrun/options/BalancerOptions.hpp"
#include "syslog/utils/kestrun/options/CharsetValue.hpp"
#include "syslog/utils/kestrun/options/FilterOptions.hpp"
#include "syslog/utils/kestrun/options/KafkaOptions.hpp"
#include "syslog/utils/kestrun/options/LiveViewOptions.hpp"
#include "syslog/utils/kestrun/options/MetricsOptions.hpp"
#include "syslog/utils/kestrun/options/OutputSettings.hpp"
#include "syslog/utils/kestrun/options/ReceiverOptions.hpp"
#include "syslog/utils/kestrun/options/UnsignedValue.hpp"

namespace po = boost::program_options;

namespace kestrun {
namespace {

// Passed to every group, so all help sections wrap at the same width and line their descriptions
// up.
constexpr unsigned lineLength = 80;
constexpr unsigned minDescriptionLength = 40;

po::options_description makeGroup(const std::string& caption) {
    return po::options_description(caption, lineLength, minDescriptionLength);
}

po::options_description makeUtilityOptions() {
    auto group = makeGroup("Utility options");
    group.add_options()                         //
        ("help,h", "Display this help message") //
        ("log-lvl", po::value<int>()->default_value(2)->value_name("n"),
         "Minimal logging level: 0=trace, 1=debug, 2=info, 3=warnings, 4=errors, 5=critical, 6=off");
    return group;
}

// Options that go beyond the program's original set, after it, so that its help stays as it was.
po::options_description makeOutputOptions() {
    auto group = makeGroup("Output options");
    // Help text only; --json and --pri are read elsewhere.
    group.add_options() //
        ("json", "Print each message as one line of JSON with its decoded syslog header, in place of the block "
                 "(--tmst, --no-from and --term do not apply)") //
        ("pri", "Append the decoded facility.severity to the 'From' line");
    return group;
}

} // namespace

po::options_description makeOptionsDescription() {
    auto general = makeGroup("General syslog options");
    general.add_options()                                                                                      //
        ("proto", po::value<std::string>()->default_value("UDP"), "Supported syslog protocols: UDP, TCP, TLS") //
        ("intf", po::value<std::string>()->default_value("0.0.0.0"), "Local interface to bind: IPv4/IPv6 address")(
            "port", unsignedValue<std::uint16_t>()->default_value(514)->value_name("n"),
            "Port to listen (1-65535)")("max-len", unsignedValue<std::uint16_t>()->default_value(2048)->value_name("n"),
                                        "Maximum message size (3-65515)");

    auto stream = makeGroup("TCP/TLS specific options");
    stream.add_options() //
        ("max-conn", unsignedValue<std::uint16_t>()->default_value(100)->value_name("n"),
         "Maximum number of concurrent clients") //
        ("disc-idle", unsignedValue<std::uint32_t>()->value_name("s"),
         "Disconnect client if no messages for specified period")("no-oc",
                                                                  "Disable 'octet count' algorithm (RFC 5425)") //
        ("no-crlf", "Do not use CR/LF to split stream into messages");

    auto tls = makeGroup("TLS options");
    tls.add_options()                                                                                  //
        ("min-tls", po::value<std::string>()->value_name("ver"), "Minimal TLS version: 1.0, 1.1, 1.2") //
        ("tls-tmout", unsignedValue<std::uint32_t>()->default_value(2000)->value_name("ms"),
         "Timeout for TLS handshake/shutdown procedures")                                               //
        ("no-dwa", "No default SSL/TLS workarounds")                                                    //
        ("cert", po::wvalue<std::wstring>()->value_name("path"), "Server certificate file")             //
        ("key", po::wvalue<std::wstring>()->value_name("path"), "Private key file")                     //
        ("key-type", po::value<std::string>()->default_value("PEM"), "Private key file type: PEM, DER") //
        ("pwd", po::value<std::string>(), "Private key password")                                       //
        ("hosts", po::wvalue<std::wstring>()->value_name("path"),
         "File with host names for certificate path validation")(
            "cl-auth", po::value<std::string>()->default_value("NO"), "Request client certificates: NO, YES, REQUIRE");

    auto validation = makeGroup("TLS: Validate client certificates with (choose one)");
    validation.add_options()                                                                              //
        ("default-ca", "Default directory with CA certificates")                                          //
        ("ca-file", po::wvalue<std::wstring>()->value_name("path"), "CA certificate(s) file (PEM)")       //
        ("ca-dir", po::wvalue<std::wstring>()->value_name("path"), "Directory with CA certificate files") //
        ("fp-file", po::wvalue<std::wstring>()->value_name("path"),
         "File with fingerprints of known client certificates");
    // Nested in the TLS group, so the help shows the choice of validation under the TLS options.
    tls.add(validation);

    auto display = makeGroup("Display options");
    display.add_options()                                                                        //
        ("tmst", "Display timestamp before each message")                                        //
        ("no-from", "Do not display 'From' line")                                                //
        ("hex", "Display message content in hexadecimal format")                                 //
        ("term", po::value<std::string>(), "Add explicit terminator at the end of each message") //
        ("enc", charsetValue(), "Character encoding (instead of UTF-8)");

    // The root has no caption; the order of add is the order of the help sections.
    po::options_description root(lineLength, minDescriptionLength);
    root.add(general).add(stream).add(tls).add(display);
    return root;
}

po::variables_map parseCommandLine(int argc, char** argv, po::options_description& description) {
    // Added to the caller's description, so the caller can print usage with every group.
    description.add(makeUtilityOptions());
    description.add(makeOutputOptions());
    description.add(makeReceiverOptions(lineLength, minDescriptionLength));
    description.add(makeFilterOptions(lineLength, minDescriptionLength));
    description.add(makeMetricsOptions(lineLength, minDescriptionLength));
    description.add(makeLiveViewOptions(lineLength, minDescriptionLength));
    description.add(makeBalancerOptions(lineLength, minDescriptionLength));
    description.add(makeFileOutputOptions(lineLength, minDescriptionLength));
    description.add(makeKafkaOptions(lineLength, minDescriptionLength));

    // Unix style plus slash for short options: "/h" works like "-h".
    const auto style = po::command_line_style::unix_style | po::command_line_style::allow_slash_for_short;
    // An unknown option or a malformed command line throws from run to the caller.
    const auto parsed = po::command_line_parser(argc, argv).options(description).style(style).run();
    po::variables_map options;
    // The true reads the narrow arguments as UTF-8 when they are converted for wvalue options such
    // as --cert and --ca-file; a value a validator rejects (an --enc its converter cannot read)
    // throws here.
    po::store(parsed, options, true);
    po::notify(options);

    // Help is printed and the program exits with status 1 before any logger is set up.
    if (options.count("help")) {
        printUsage(description);
        std::exit(1);
    }
    if (options.count("version")) {
        printVersion();
        std::exit(0);
    }
    storeAccessRules(parsed, options);
    // Blanking comes after store, as the variables map has kept its own copies; done earlier, the
    // stars would be read as the password.
    hideOptionValue(argc, argv, parsed, "pwd");
    // Client properties may hold a SASL password or a key's passphrase.
    hideOptionValue(argc, argv, parsed, "kafka-set");

    // Only reached when no early exit was taken, so help and version print without the logger.
    setupLogger(options["log-lvl"].as<int>());
    logVersion();
    return options;
}

void printVersion() {
    std::cout << programName << " " << programVersion << programBits << " - " << makerNotice << std::endl;
}

void printUsage(const po::options_description& description) {
    printVersion();
    // Streaming the description prints every group added to it, in order.
    std::cout << "Receives syslog messages from any syslog sources (equipment or software)." << std::endl
              << "[ " << manualPointer << " ]" << std::endl
              << std::endl
              << "Usage: " << programName << " [options]" << std::endl
              << description << std::endl;
}

} // namespace kestrun
