/*
 * Reads the format, filter, file and Kafka options from the parsed map into one OutputSettings,
 * and declares the file output group. The format and filter parts are always filled. files and
 * kafka are set only when --output or --kafka is given. Control characters are escaped only when
 * the messages go to standard output and it is a terminal, so both sinks are read before that flag
 * is set.
 */
#include "syslog/utils/kestrun/options/OutputSettings.hpp"

#include <charconv>
#include <stdexcept>

#include "syslog/utils/kestrun/options/ParsedValue.hpp"

namespace po = boost::program_options;

namespace kestrun {
namespace {

// Counted in characters, not octets, by firstCharacters.
constexpr std::size_t maxTerminatorLength = 10;

// The first `count` characters of UTF-8 text (the local encoding of any locale that lets a non-ASCII
// option through), never splitting a character.
std::string firstCharacters(const std::string& text, std::size_t count) {
    // end stops at the octet where character number count+1 would begin, or at the end of the
    // text.
    std::size_t end = 0;
    for (std::size_t characters = 0; end < text.size(); ++end) {
        // An octet that is not 10xxxxxx starts a character. With count 2, 'aé€' (61, C3 A9, E2 82
        // AC) breaks at the E2, index 3, and keeps 'aé'.
        const bool startsCharacter = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
        if (startsCharacter && characters++ == count) break;
    }
    return text.substr(0, end);
}

// Only digits are accepted, from 1 to 1000000, with no sign or spaces.
std::size_t parseFileLimit(std::string_view text) {
    std::size_t limit = 0;
    const auto end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, limit);
    // '', '0', '12x' and '1000001' all throw, while '512' is kept.
    if (text.empty() || error != std::errc() || stop != end || limit == 0 || limit > 1'000'000)
        throw std::invalid_argument("a number of files from 1 to 1000000 is expected");
    return limit;
}

// Each switch counts by its presence alone.
FormatSettings formatSettings(const po::variables_map& options) {
    FormatSettings format;
    format.json = options.count("json") != 0;
    format.timestamp = options.count("tmst") != 0;
    format.hideFrom = options.count("no-from") != 0;
    format.hex = options.count("hex") != 0;
    format.priority = options.count("pri") != 0;
    // A longer terminator is cut to 10 characters rather than refused.
    if (options.count("term"))
        format.terminator = firstCharacters(options["term"].as<std::string>(), maxTerminatorLength);
    if (options.count("enc")) format.charset = options["enc"].as<std::string>();
    return format;
}

// When none of these options is given, the result's given() is false.
FilterSettings filterSettings(const po::variables_map& options) {
    FilterSettings filter;
    // Each --show-from occurrence may hold several ranges. They are flattened, in order, into one
    // list of every range given.
    if (options.count("show-from"))
        for (const auto& ranges : options["show-from"].as<std::vector<std::vector<syslog::AddressRange>>>())
            filter.peers.insert(filter.peers.end(), ranges.begin(), ranges.end());
    // as<T> must name the exact type the option's parser stored, or boost::bad_any_cast is thrown.
    if (options.count("severity")) filter.leastSevere = options["severity"].as<unsigned>();
    if (options.count("facility")) filter.facilities = options["facility"].as<syslog::FacilitySet>();
    if (options.count("match")) filter.pattern = options["match"].as<std::shared_ptr<const re2::RE2>>();
    return filter;
}

} // namespace

OutputSettings outputSettings(const po::variables_map& options, bool standardOutputIsTerminal) {
    OutputSettings settings;
    settings.format = formatSettings(options);
    settings.filter = filterSettings(options);
    // The path is kept with its {peer}, {host}, {date} and {proto} fields still unfilled.
    if (options.count("output")) {
        FileOutputSettings files;
        files.pathPattern = options["output"].as<std::string>();
        if (options.count("output-files")) files.maxOpenFiles = options["output-files"].as<std::size_t>();
        settings.files = std::move(files);
    }
    settings.kafka = kafkaSettings(options);
    // Escaping follows where the text lands. With --output or --kafka, nothing is escaped, even
    // when standard output is a terminal.
    settings.format.escapeControls = !settings.files && !settings.kafka && standardOutputIsTerminal;
    return settings;
}

po::options_description makeFileOutputOptions(unsigned lineLength, unsigned minDescriptionLength) {
    po::options_description group("File output options", lineLength, minDescriptionLength);
    group.add_options() //
        ("output", po::value<std::string>()->value_name("path"),
         "Write the messages into files instead of standard output. The path may hold {peer} (the sender's "
         "address), {host} (the host name of the message's header, else the sender's address), {date} (the "
         "UTC date of reception) and {proto}; folders are made as needed. SIGHUP reopens the files") //
        // The default is in the text, not shown as "(=512)", which would widen the option column.
        ("output-files", parsedValue(&parseFileLimit, "n"),
         "Files kept open at most: the least recently written is closed first (default 512); a file "
         "not written for 5 minutes is closed");
    return group;
}

} // namespace kestrun
