/*
 * Checks the filter option group at two levels. First, the severity and facility parsers are
 * called directly, and parsedOrNothing turns a refused text into an empty optional. Then whole
 * command lines go through parseWords, where errorOf reduces each run to its error text, empty
 * when accepted, for comparison with the messages built by invalid. The --match tests also measure
 * RE2 program sizes against kestrun::maxMatchProgramSize and watch RE2's own log for its DFA
 * giving up, using patterns made by wordAlternation. The last tests read the parsed values back
 * from the variables_map and check the group's place in the help.
 */
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "syslog/core/AddressRange.hpp"
#include "syslog/core/IpAddress.hpp"
#include "syslog/format/PriorityNames.hpp"
#include "syslog/utils/kestrun/options/CommandLine.hpp"
#include "syslog/utils/kestrun/options/FilterOptions.hpp"
#include "utils/kestrun/options/CommandLineWords.hpp"

namespace {

namespace po = boost::program_options;

// Sets bit n for each facility n, so {16, 3} gives (1 << 16) | (1 << 3) = 65544. A repeated number
// sets the same bit once, and each number must stay below the bit width of unsigned.
syslog::FacilitySet facilitySet(std::initializer_list<unsigned> facilities) {
    syslog::FacilitySet set;
    for (const auto facility : facilities)
        set.bits |= 1u << facility;
    return set;
}

// Only std::invalid_argument becomes an empty optional; any other exception still escapes and
// fails the test.
template <typename Value>
std::optional<Value> parsedOrNothing(Value (*parse)(std::string_view), std::string_view text) {
    try {
        return parse(text);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

// The cases pin the accepted forms: the eight names in any letter case, or a bare digit from 0 to
// 7. A sign, surrounding spaces, an empty text, an abbreviation or a facility name is refused.
TEST(PriorityValue, SeverityByNameInAnyCaseOrByNumber) {
    struct Case {
        std::string_view text;
        std::optional<unsigned> severity; // nothing: refused
    };
    const Case cases[] = {
        {"emerg", 0}, {"alert", 1}, {"crit", 2},    {"err", 3},       {"warning", 4}, {"notice", 5},
        {"info", 6},  {"debug", 7}, {"Warning", 4}, {"DEBUG", 7},     {"0", 0},       {"4", 4},
        {"7", 7},     {"8", {}},    {"-1", {}},     {"+4", {}},       {" 4", {}},     {"4 ", {}},
        {"", {}},     {"warn", {}}, {"error", {}},  {"warnings", {}}, {"local0", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // An empty optional equals only another empty one, so a refusal must have been expected
        // and an expected refusal must happen.
        EXPECT_EQ(parsedOrNothing(&syslog::parseSeverity, c.text), c.severity);
    }
}

// Besides names and numbers, the cases show that order does not matter and repeats collapse, as
// "user,1,user" gives bit 1 alone. An empty item, a space after a comma or another separator
// refuses the whole list.
TEST(PriorityValue, FacilityListsByNameOrNumberSeparatedByCommas) {
    struct Case {
        std::string_view text;
        std::optional<syslog::FacilitySet> facilities; // nothing: refused
    };
    const Case cases[] = {
        {"kern", facilitySet({0})},
        {"user", facilitySet({1})},
        {"ftp", facilitySet({11})},
        {"ntp", facilitySet({12})},
        {"solaris-cron", facilitySet({15})},
        {"local0", facilitySet({16})},
        {"local7", facilitySet({23})},
        {"LOCAL7", facilitySet({23})},
        {"0", facilitySet({0})},
        {"23", facilitySet({23})},
        {"kern,user,local7", facilitySet({0, 1, 23})},
        {"16,auth,3", facilitySet({16, 4, 3})},
        {"user,1,user", facilitySet({1})},
        {"24", {}},
        {"local8", {}},
        {"", {}},
        {"kern,", {}},
        {",kern", {}},
        {"kern,,user", {}},
        {"kern, user", {}},
        {"kern;user", {}},
        {"-0", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parsedOrNothing(&syslog::parseFacilities, c.text);
        // ASSERT rather than EXPECT ends the case on a mismatch, so the next line dereferences
        // both optionals only when each holds a value.
        ASSERT_EQ(parsed.has_value(), c.facilities.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->bits, c.facilities->bits);
        }
    }
}

po::variables_map parse(std::vector<std::string> words) {
    words.push_back("--log-lvl=6");
    return kestrun::testing::parseWords(std::move(words));
}

// Any std::exception counts, whether it comes from the parser or from an option's value parser; an
// empty string means the command line was accepted.
std::string errorOf(std::vector<std::string> words) {
    try {
        parse(std::move(words));
        return {};
    } catch (const std::exception& error) {
        return error.what();
    }
}

std::string invalid(const std::string& option, const std::string& value, const std::string& reason) {
    return "the argument ('" + value + "') for option '" + option + "' is invalid: " + reason;
}

// The "--sev" case shows that an abbreviated option is reported under its full name. An option
// given twice is refused rather than keeping the last value.
TEST(FilterOptions, WrongValuesAreErrorsThatNameTheOptionAndSayWhy) {
    const std::string badSeverity = "a severity is emerg, alert, crit, err, warning, notice, info, debug or 0 to 7";
    const std::string badFacility = "a facility is kern, user, mail, daemon, auth, syslog, lpr, news, uucp, cron, "
                                    "authpriv, ftp, ntp, security, console, solaris-cron, local0 to local7 or 0 to "
                                    "23, several separated by commas";
    struct Case {
        std::vector<std::string> words;
        std::string error; // empty: accepted
    };
    const Case cases[] = {
        {{"--severity", "warning", "--facility", "local0,user", "--match", "x", "--show-from", "::1"}, ""},
        {{"--severity", "loud"}, invalid("--severity", "loud", badSeverity)},
        {{"--sev", "9"}, invalid("--severity", "9", badSeverity)},
        {{"--facility", "kern,mars"}, invalid("--facility", "kern,mars", badFacility)},
        {{"--severity", "err", "--severity", "crit"}, "option '--severity' cannot be specified more than once"},
        {{"--facility", "kern", "--facility", "user"}, "option '--facility' cannot be specified more than once"},
        {{"--match", "a", "--match", "b"}, "option '--match' cannot be specified more than once"},
        // RE2's own reason.
        {{"--match", "disk (full"}, invalid("--match", "disk (full", "missing ): disk (full")},
        {{"--match", "a**"}, invalid("--match", "a**", "bad repetition operator: **")},
        // Back-references would need backtracking, which RE2 does not do.
        {{"--match", "(a)\\1"}, invalid("--match", "(a)\\1", "invalid escape sequence: \\1")},
        {{"--match", "x{1001}"}, invalid("--match", "x{1001}", "invalid repetition size: {1001}")},
        {{"--show-from", "10.0.0.0/8", "--show-from", "2001:db8::/32"}, ""},
        {{"--show-from", "10.0.0.9-10.0.0.1"},
         invalid("--show-from", "10.0.0.9-10.0.0.1", "the first address is above the second")},
        {{"--show-from", "10.0.0.0/33"}, invalid("--show-from", "10.0.0.0/33", "the prefix length must be 0 to 32")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        EXPECT_EQ(errorOf(c.words), c.error);
    }
}

// `count` words of 5 to 10 lower-case letters joined by '|', the same on every run: a watch list.
std::string wordAlternation(int count, std::uint32_t seed) {
    std::string pattern;
    // Each call advances `seed` with a multiply-and-add that wraps modulo 2^32 and returns its
    // upper 16 bits, so a given seed always yields the same pattern.
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u, seed >> 16; };
    for (int word = 0; word < count; ++word) {
        if (word > 0) pattern += '|';
        // next() % 6 is 0 to 5, so each word has 5 to 10 letters, and next() % 26 picks each
        // letter from 'a' to 'z'.
        for (auto letters = 5 + next() % 6; letters > 0; --letters)
            pattern += static_cast<char>('a' + next() % 26);
    }
    return pattern;
}

// An alternation of thousands of words is given the memory its DFA needs: with RE2's default budget the
// DFA cannot start, and every text goes through the NFA at about a millisecond each. RE2 says so itself:
// with its log on, it writes "DFA out of memory" to standard error each time its DFA gives up.
TEST(FilterOptions, LargeAlternationMatchesWithTheDfa) {
    const auto pattern = kestrun::compileMatch(wordAlternation(3000, 1));
    ASSERT_LE(pattern->ProgramSize(), kestrun::maxMatchProgramSize);
    // A second RE2 is built from the same text and the same options, with only error logging
    // turned on. It therefore has the compiled pattern's memory budget but reports to standard
    // error whenever its DFA runs out.
    auto options = pattern->options();
    options.set_log_errors(true);
    const re2::RE2 logging(pattern->pattern(), options);
    std::vector<std::string> texts;
    for (std::uint32_t seed = 1000; texts.size() < 20; ++seed) {
        auto text = "<13>Dec 17 14:51:04 host app[123]: " + wordAlternation(50, seed);
        std::replace(text.begin(), text.end(), '|', ' ');
        text.resize(300);
        texts.push_back(std::move(text));
    }
    // Capture starts just before matching, so the captured text holds only what RE2 wrote while
    // matching; it is printed with the failure.
    testing::internal::CaptureStderr();
    for (const auto& text : texts)
        re2::RE2::PartialMatch(text, logging);
    const auto said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("DFA out of memory"), std::string::npos) << said;
}

// A program larger than the DFA can run at speed is refused at start with its size; one just under it
// is taken.
TEST(FilterOptions, ExpressionTooLargeToMatchAtSpeedIsRefused) {
    struct Case {
        int words;
        bool refused;
    };
    // The two word counts must fall on either side of maxMatchProgramSize, and the ASSERT on the
    // measured size fails loudly if they do not. The expected reason embeds that same measured
    // number.
    for (const auto& c : {Case{4000, false}, Case{8000, true}}) {
        SCOPED_TRACE(c.words);
        const auto alternation = wordAlternation(c.words, 2);
        const auto size = re2::RE2(alternation).ProgramSize();
        ASSERT_EQ(size > kestrun::maxMatchProgramSize, c.refused) << size;
        const auto reason = "the expression is too large to match at speed: its program has " + std::to_string(size) +
                            " instructions, more than " + std::to_string(kestrun::maxMatchProgramSize);
        EXPECT_EQ(errorOf({"--match", alternation}), c.refused ? invalid("--match", alternation, reason) : "");
    }
}

// Each value arrives already parsed: "Err" as severity 3, "local0,3" as bits 16 and 3, and the
// --match text as an RE2 held by a shared_ptr whose pattern() gives the text as written.
TEST(FilterOptions, ValuesReachTheMapParsedAndTheRegexCompiledOnce) {
    const auto options = parse({"--severity", "Err", "--facility", "local0,3", "--match", "^<1[0-9]>", "--show-from",
                                "10.0.0.0/8", "--show-from", "any6"});
    EXPECT_EQ(options["severity"].as<unsigned>(), 3u);
    EXPECT_EQ(options["facility"].as<syslog::FacilitySet>().bits, facilitySet({16, 3}).bits);
    const auto& pattern = options["match"].as<std::shared_ptr<const re2::RE2>>();
    ASSERT_TRUE(pattern);
    EXPECT_EQ(pattern->pattern(), "^<1[0-9]>");
    // Each --show-from occurrence keeps its own entry, in order, equal to what parseAddressRange
    // returns for its text.
    const auto& ranges = options["show-from"].as<std::vector<std::vector<syslog::AddressRange>>>();
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], syslog::parseAddressRange("10.0.0.0/8"));
    EXPECT_EQ(ranges[1], syslog::parseAddressRange("any6"));
}

TEST(FilterOptions, GroupFollowsTheReceiverOptionsInTheHelp) {
    const auto help = kestrun::testing::helpText();
    const auto receiver = help.find("\nReceiver options:\n");
    const auto filter = help.find("\nFilter options:\n");
    ASSERT_NE(receiver, std::string::npos) << help;
    ASSERT_NE(filter, std::string::npos) << help;
    EXPECT_LT(receiver, filter);
    // `previous` moves to each option as it is found, so the four options must appear in this
    // order after the Filter heading. An option that is not found leaves `previous` where it was,
    // so the rest are still checked.
    std::size_t previous = filter;
    for (const auto* option :
         {"  --severity level ", "  --facility list ", "  --match regex ", "  --show-from range "}) {
        const auto at = help.find(option, previous);
        EXPECT_NE(at, std::string::npos) << option << " in order in\n" << help;
        if (at != std::string::npos) previous = at;
    }
}

} // namespace
