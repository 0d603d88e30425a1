// Parses the input as a command line with the product's option table and the receiver options, as
// the program's start does, then builds the receiver configuration from the options. Bad options end in an exception,
// which is the expected outcome for most inputs; anything else the sanitizers catch is a finding. The help and the
// logger set-up of the real parse are left out: one ends the process, the other is global.
//
// Input: the arguments, one per line.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <boost/program_options/parsers.hpp>
#include <boost/program_options/variables_map.hpp>

#include "FuzzSupport.hpp"
#include "syslog/core/ReceiverConfig.hpp"
#include "syslog/utils/kestrun/options/ArgumentScrubber.hpp"
#include "syslog/utils/kestrun/options/CommandLine.hpp"
#include "syslog/utils/kestrun/options/ReceiverOptions.hpp"

namespace po = boost::program_options;

namespace {

constexpr std::size_t maxArguments = 64;

// The utility options that parseCommandLine adds to the table, with the same value types.
po::options_description makeUtilityOptions() {
    po::options_description group("Utility options");
    group.add_options()("help,h", "")("log-lvl", po::value<int>()->default_value(2), "");
    return group;
}

bool allStars(std::string_view text) {
    return text.find_first_not_of('*') == std::string_view::npos;
}

// Checks the scrubbing of --pwd: lengths stay, only '*' is written, and the value is gone from where it
// was given: the first argument (or pair of arguments) that matches the occurrence's tokens. Tokens
// after "--" are positional and may repeat the same words; they come later and keep them.
void checkScrubbed(const std::vector<std::string>& before, const std::vector<char*>& argv,
                   const po::parsed_options& parsed) {
    for (std::size_t i = 0; i < before.size(); ++i) {
        const std::string_view after(argv[i]);
        fuzz::check(after.size() == before[i].size(), "scrubbing changed the length of an argument");
        for (std::size_t k = 0; k < after.size(); ++k)
            fuzz::check(after[k] == before[i][k] || after[k] == '*', "scrubbing wrote something other than '*'");
    }
    for (const auto& occurrence : parsed.options) {
        if (occurrence.string_key != "pwd" || occurrence.value.empty() || occurrence.value[0].empty()) continue;
        const auto& tokens = occurrence.original_tokens;
        for (std::size_t i = 1; i < before.size(); ++i) {
            if (tokens.size() == 1 && before[i] == tokens[0]) {
                const std::string_view argument(argv[i]);
                fuzz::check(allStars(argument.substr(argument.find('=') + 1)),
                            "a --pwd=value argument was not scrubbed");
                break;
            }
            if (tokens.size() == 2 && i + 1 < before.size() && before[i] == tokens[0] && before[i + 1] == tokens[1]) {
                fuzz::check(allStars(argv[i + 1]), "the value after --pwd was not scrubbed");
                break;
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::discardLogLines();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // Arguments are C strings: one ends at a line end, and a NUL ends it early as it would in argv.
    std::vector<std::string> arguments{"kestrun"};
    while (!text.empty() && arguments.size() < maxArguments) {
        const auto end = text.find('\n');
        const auto word = text.substr(0, end);
        arguments.emplace_back(word.substr(0, word.find('\0')));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    std::vector<std::string> scrubbed = arguments;
    std::vector<char*> argv;
    for (auto& argument : scrubbed)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(arguments.size());

    try {
        auto description = kestrun::makeOptionsDescription();
        description.add(makeUtilityOptions());
        description.add(kestrun::makeReceiverOptions(80, 40));
        const auto style = po::command_line_style::unix_style | po::command_line_style::allow_slash_for_short;
        const auto parsed = po::command_line_parser(argc, argv.data()).options(description).style(style).run();
        po::variables_map options;
        po::store(parsed, options, true);
        po::notify(options);
        if (options.count("help")) return 0;
        kestrun::storeAccessRules(parsed, options);
        kestrun::hideOptionValue(argc, argv.data(), parsed, "pwd");
        checkScrubbed(arguments, argv, parsed);
        kestrun::receiverThreadCount(options);
        syslog::makeReceiverConfig(options);
    } catch (const std::exception&) {
        // A refused command line: the program prints the text and ends with status 2.
    }
    return 0;
}
