// The CPU that --match costs per message for a watch list of words, through kestrun's own command line
// and display filter: the expression is compiled as kestrun compiles it, and each message is checked as
// the receiving thread checks it (DisplayFilter::showsText).
//
//   match_cost [WORDS...]    (default: 100 1000 3000)
//
// For each count, an alternation of that many words of 5 to 10 lower-case letters, the same on every run,
// and two loads of 300-octet texts that none of the words is likely to match (the filter then reads each
// text to its end, the costlier case):
//   - varied: 2,000 texts of other words, as a log of varied text; once over them to fill RE2's cache of
//     DFA states (the "first" column), then ROUNDS times more (the "then" column);
//   - new states: 2,000 texts made of the first 2 to 4 letters of the watch words, each seen once, so
//     that the DFA keeps meeting states it has not built yet: what a sender who knows the list can do.
// A count whose expression kestrun refuses prints the refusal instead.
//
// Settings (environment): ROUNDS (10), SORTED (1: the words in alphabetical order in the expression, which
// lets RE2 share the beginnings that neighbouring words have in common).
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "syslog/utils/kestrun/options/CommandLine.hpp"
#include "syslog/utils/kestrun/options/OutputSettings.hpp"
#include "syslog/utils/kestrun/output/DisplayFilter.hpp"

namespace {

constexpr std::size_t textLength = 300;
constexpr int texts = 2000;

class Words {
public:
    explicit Words(std::uint32_t seed)
        : state(seed) {}
    std::string next() {
        std::string word;
        for (auto letters = 5 + draw() % 6; letters > 0; --letters)
            word += static_cast<char>('a' + draw() % 26);
        return word;
    }
    std::uint32_t draw() { return (state = state * 1664525u + 1013904223u) >> 16; }

private:
    std::uint32_t state;
};

double cpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::string header() {
    return "<13>Dec 17 14:51:04 host app[123]: ";
}

std::vector<std::string> variedTexts() {
    Words words(7);
    std::vector<std::string> all;
    for (int i = 0; i < texts; ++i) {
        auto text = header();
        while (text.size() < textLength)
            text += words.next() + ' ';
        text.resize(textLength);
        all.push_back(std::move(text));
    }
    return all;
}

std::vector<std::string> newStateTexts(const std::vector<std::string>& watched) {
    Words draws(11);
    std::vector<std::string> all;
    for (int i = 0; i < texts; ++i) {
        auto text = header();
        while (text.size() < textLength)
            text += watched[draws.draw() % watched.size()].substr(0, 2 + draws.draw() % 3);
        text.resize(textLength);
        all.push_back(std::move(text));
    }
    return all;
}

// Microseconds of CPU per text over `rounds` passes, and how many texts were shown.
double microsecondsPerText(const kestrun::DisplayFilter& filter, const std::vector<std::string>& all, int rounds,
                           std::uint64_t& shown) {
    const auto start = cpuSeconds();
    for (int round = 0; round < rounds; ++round)
        for (const auto& text : all)
            shown += filter.showsText(text);
    return (cpuSeconds() - start) * 1e6 / (static_cast<double>(all.size()) * rounds);
}

void measure(int count, int rounds) {
    Words words(1);
    std::vector<std::string> watched;
    std::string pattern;
    for (int i = 0; i < count; ++i)
        watched.push_back(words.next());
    if (const char* sorted = std::getenv("SORTED"); sorted && std::string(sorted) == "1")
        std::sort(watched.begin(), watched.end());
    for (const auto& word : watched)
        pattern += (pattern.empty() ? "" : "|") + word;
    std::vector<std::string> arguments{"kestrun", "--log-lvl=6", "--match", pattern};
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    boost::program_options::variables_map options;
    try {
        auto description = kestrun::makeOptionsDescription();
        options = kestrun::parseCommandLine(static_cast<int>(arguments.size()), argv.data(), description);
    } catch (const std::exception& error) {
        const std::string text = error.what();
        const auto reason = text.find("is invalid: ");
        std::printf("%-6d refused: %s\n", count, text.substr(reason == std::string::npos ? 0 : reason + 12).c_str());
        return;
    }
    const kestrun::DisplayFilter filter(kestrun::outputSettings(options, false).filter);
    const auto size = options["match"].as<std::shared_ptr<const re2::RE2>>()->ProgramSize();
    std::uint64_t shown = 0;
    const auto varied = variedTexts();
    const auto first = microsecondsPerText(filter, varied, 1, shown);
    const auto then = microsecondsPerText(filter, varied, rounds, shown);
    const auto fresh = microsecondsPerText(filter, newStateTexts(watched), 1, shown);
    std::printf("%-6d %-8d %12.2f %12.2f %14.2f %8llu\n", count, size, first, then, fresh,
                static_cast<unsigned long long>(shown));
}

} // namespace

int main(int argc, char** argv) {
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i)
        counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {100, 1000, 3000};
    const char* rounds = std::getenv("ROUNDS");
    std::printf("CPU per %zu-octet text, us\n", textLength);
    std::printf("%-6s %-8s %12s %12s %14s %8s\n", "words", "program", "varied first", "varied then", "new states",
                "shown");
    for (const auto count : counts)
        measure(count, rounds ? std::atoi(rounds) : 10);
}
