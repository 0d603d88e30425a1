/*
 * Builds the filter group, whose four options turn their text into typed values as they are read,
 * and compiles the --match expression within RE2's memory and program-size bounds. A bad severity,
 * facility list, range or expression is thrown as std::invalid_argument from its parser, so it is
 * reported as an invalid argument of that option before any message is received. --show-from may
 * be repeated; each of the others may be given once.
 */
#include "syslog/utils/kestrun/options/FilterOptions.hpp"

#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <re2/re2.h>

#include "syslog/core/AddressRange.hpp"
#include "syslog/format/PriorityNames.hpp"
#include "syslog/utils/kestrun/options/ParsedValue.hpp"

namespace po = boost::program_options;

namespace kestrun {

po::options_description makeFilterOptions(unsigned lineLength, unsigned minDescriptionLength) {
    po::options_description group("Filter options", lineLength, minDescriptionLength);
    group.add_options() //
        ("severity", parsedValue(&syslog::parseSeverity, "level"),
         "Show only the messages of this severity or a more severe one: emerg, alert, crit, err, warning, notice, "
         "info, debug or 0-7") //
        ("facility", parsedValue(&syslog::parseFacilities, "list"),
         "Show only the messages of these facilities, separated by commas: kern, user, mail, daemon, auth, syslog, "
         "lpr, news, uucp, cron, authpriv, ftp, local0-local7 or 0-23. With --severity or --facility, a message "
         "without a valid priority is not shown") //
        ("match", parsedValue(&compileMatch, "regex"),
         "Show only the messages whose text, as the block shows it, holds a match of this RE2 regular expression") //
        ("show-from", parsedValues(&syslog::parseAddressRange, "range"),
         "Show only the messages of the peers of a range (the ranges of --allow; repeatable): the others are "
         "hidden, not refused");
    return group;
}

// The shared_ptr lets the filter settings hold the compiled expression, and every copy of them
// shares that one object.
std::shared_ptr<const re2::RE2> compileMatch(std::string_view pattern) {
    re2::RE2::Options options;
    // The reason goes into the error of the option instead of onto standard error.
    options.set_log_errors(false);
    // A larger budget than RE2's default keeps large alternations on the DFA. The program-size
    // check below is what bounds the work per text.
    options.set_max_mem(matchMemory);
    auto compiled = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    // ok() is false when the pattern does not compile, and error() holds RE2's reason. ParsedValue
    // folds that reason into Boost's invalid-argument message.
    if (!compiled->ok()) throw std::invalid_argument(compiled->error());
    // The size is only known once the program is built. A pattern of about 45,000 literal
    // characters compiles but is refused here.
    if (const auto size = compiled->ProgramSize(); size > maxMatchProgramSize)
        throw std::invalid_argument(fmt::format("the expression is too large to match at speed: its program has {} "
                                                "instructions, more than {}",
                                                size, maxMatchProgramSize));
    return compiled;
}

} // namespace kestrun
