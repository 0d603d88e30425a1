// Runs arbitrary messages from arbitrary peers through the display filters in front of the block and
// the JSON printer, with fixed filter options and a fixed regular expression. Checks each decision
// against a reading of its own: the peer against the ranges, the PRI by its rule, the printed text
// against the words the expression looks for; a hidden message is counted once for its interface, and
// a shown one not at all.
//
// Input: the option set, the printer, the peer (address and port), then the message.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/program_options/parsers.hpp>
#include <boost/program_options/variables_map.hpp>
#include <fuzzer/FuzzedDataProvider.h>

#include <fcntl.h>

#include "FuzzSupport.hpp"
#include "syslog/core/AddrPort.hpp"
#include "syslog/utils/kestrun/options/CommandLine.hpp"
#include "syslog/utils/kestrun/options/FilterOptions.hpp"
#include "syslog/utils/kestrun/options/OutputSettings.hpp"
#include "syslog/utils/kestrun/output/DisplayFilter.hpp"
#include "syslog/utils/kestrun/output/HiddenCounts.hpp"
#include "syslog/utils/kestrun/output/MessageOutput.hpp"
#include "syslog/utils/kestrun/output/MessagePreparer.hpp"
#include "syslog/utils/kestrun/output/TextNormalizer.hpp"
#include "syslog/utils/kestrun/sinks/StdoutSink.hpp"

namespace po = boost::program_options;

namespace {

// What each option set filters on; the values are fixed and read back below.
struct OptionSet {
    std::vector<std::string> words;
    bool peers, priority, text;
};
const std::array<OptionSet, 5> optionSets = {{
    {{"--show-from", "10.0.0.0/8", "--show-from", "2001:db8::/32"}, true, false, false},
    {{"--severity", "warning", "--facility", "kern,local0,daemon"}, false, true, false},
    {{"--match", "(?i)error|fail(ed|ure)"}, false, false, true},
    {{"--match", "(?i)error|fail(ed|ure)", "--hex"}, false, false, true},
    {{"--show-from", "10.0.0.0/8", "--show-from", "2001:db8::/32", "--severity", "warning", "--facility",
      "kern,local0,daemon", "--match", "(?i)error|fail(ed|ure)"},
     true,
     true,
     true},
}};

bool peerInRanges(const syslog::AddrPort& peer) {
    const auto& key = peer.address;
    const bool tenSlashEight = key.isIPv4() && (key.ipv4() >> 24) == 10;
    const bool documentation = (key.high >> 32) == 0x20010DB8;
    return tenSlashEight || documentation;
}

// "<" 1 to 3 digits, no leading zero but in "<0>", at most 191, ">".
std::optional<unsigned> priOf(std::string_view message) {
    if (message.empty() || message[0] != '<') return std::nullopt;
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < 3 && 1 + digits < message.size() && message[1 + digits] >= '0' && message[1 + digits] <= '9')
        value = value * 10 + static_cast<unsigned>(message[1 + digits++] - '0');
    if (digits == 0 || 1 + digits >= message.size() || message[1 + digits] != '>') return std::nullopt;
    if (digits > 1 && message[1] == '0') return std::nullopt;
    if (value > 191) return std::nullopt;
    return value;
}

bool priorityPasses(std::string_view message) {
    const auto pri = priOf(message);
    if (!pri) return false;
    const unsigned facility = *pri / 8, severity = *pri % 8;
    return severity <= 4 && (facility == 0 || facility == 16 || facility == 3);
}

// "error", "failed" or "failure" in any case of ASCII letters: what the expression looks for.
bool textPasses(std::string_view text) {
    std::string lower(text);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // RE2's (?i) folds by Unicode, but none of these letters has a form beyond ASCII that folds to it.
    return lower.find("error") != std::string::npos || lower.find("failed") != std::string::npos ||
           lower.find("failure") != std::string::npos;
}

po::variables_map makeOptions(const std::vector<std::string>& words) {
    auto description = kestrun::makeOptionsDescription();
    description.add(kestrun::makeFilterOptions(80, 40));
    po::variables_map options;
    po::store(po::command_line_parser(words).options(description).run(), options);
    po::notify(options);
    return options;
}

// The filter and an output of each format per option set, made once: the regular expression is
// compiled at start in the program too. The preparer makes the text that the block shows.
struct Front {
    kestrun::OutputSettings settings;
    kestrun::DisplayFilter filter;
    kestrun::TextNormalizer normalizer;
    kestrun::MessagePreparer preparer;
    kestrun::MessageOutput blocks;
    kestrun::MessageOutput lines;

    Front(const po::variables_map& options, kestrun::Sink& sink)
        : settings(kestrun::outputSettings(options, true))
        , filter(settings.filter)
        , preparer(normalizer, {.text = true})
        , blocks(settings, sink)
        , lines(withJson(settings), sink) {
        normalizer.configure(settings.format.charset);
    }

    static kestrun::OutputSettings withJson(kestrun::OutputSettings settings) {
        settings.format.json = true;
        return settings;
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::discardLogLines();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kestrun::StdoutSink sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    static std::vector<std::unique_ptr<Front>> fronts = [] {
        std::vector<std::unique_ptr<Front>> made;
        for (const auto& set : optionSets)
            made.push_back(std::make_unique<Front>(makeOptions(set.words), sink));
        return made;
    }();

    FuzzedDataProvider provider(data, size);
    const auto set = provider.ConsumeIntegralInRange<std::size_t>(0, optionSets.size() - 1);
    const bool json = provider.ConsumeBool();
    syslog::AddrPort peer;
    switch (provider.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: { // IPv4, 10.x.x.x half the time
        auto ipv4 = provider.ConsumeIntegral<std::uint32_t>();
        if (provider.ConsumeBool()) ipv4 = (ipv4 & 0x00FFFFFF) | 0x0A000000;
        peer.address = syslog::AddressKey::fromIPv4(ipv4);
        break;
    }
    case 1: // IPv6 of 2001:db8::/32
        peer.address.high = 0x20010DB800000000ull | provider.ConsumeIntegral<std::uint32_t>();
        peer.address.low = provider.ConsumeIntegral<std::uint64_t>();
        break;
    default:
        peer.address.high = provider.ConsumeIntegral<std::uint64_t>();
        peer.address.low = provider.ConsumeIntegral<std::uint64_t>();
    }
    peer.port = provider.ConsumeIntegral<std::uint16_t>();
    const auto message = provider.ConsumeRemainingBytesAsString();

    const auto& front = *fronts[set];
    const auto& expected = optionSets[set];
    const syslog::InterfaceSource source{syslog::InterfaceKind::Udp, "UDP/127.0.0.1:514", syslog::InterfaceId{1}};
    const syslog::TimePoint time{};
    // The text the filter matches is the one the block shows.
    const auto prepared = front.preparer.prepare(time, source, peer, message, false);
    bool shown = true;
    if (expected.peers) shown = shown && peerInRanges(peer);
    if (expected.priority) shown = shown && priorityPasses(message);
    if (expected.text) shown = shown && textPasses(prepared.text);

    fuzz::check(front.filter.showsSource(peer, message) ==
                    ((!expected.peers || peerInRanges(peer)) && (!expected.priority || priorityPasses(message))),
                "the peer or the PRI was decided wrongly");
    const auto& output = json ? front.lines : front.blocks;
    const auto hiddenBefore = output.hiddenCounts()->hiddenCount(source.id);
    output.handler()(time, source, peer, message, false);
    fuzz::check(output.hiddenCounts()->hiddenCount(source.id) - hiddenBefore == (shown ? 0u : 1u),
                shown ? "a message that passes every filter was hidden" : "a message that fails a filter was shown");
    return 0;
}
