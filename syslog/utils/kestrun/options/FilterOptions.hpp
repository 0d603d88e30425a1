#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/program_options/options_description.hpp>

namespace re2 {
class RE2;
}

namespace kestrun {

// The display filters: which of the messages received are printed. They hide, never refuse: the access
// rules, the limits and every count of the report see the hidden messages as received.
//   severity   unsigned, the least severe severity shown (see parseSeverity)
//   facility   FacilitySet (see parseFacilities)
//   match      std::shared_ptr<const re2::RE2>, compiled once here
//   show-from  std::vector<std::vector<syslog::AddressRange>>, one element per occurrence
boost::program_options::options_description makeFilterOptions(unsigned lineLength, unsigned minDescriptionLength);

// The memory RE2 may give the expression's program and the cache of its DFA (RE2 builds the DFA's states
// as texts reach them, so a small expression uses little of it). RE2's default of 8 MiB leaves a large
// alternation (2,000 words and more) no room for its DFA, and RE2 then matches with its NFA, hundreds of
// times slower.
inline constexpr std::int64_t matchMemory = std::int64_t{64} << 20;
// The largest program (in RE2's instructions, about one per literal character) that matches at speed
// within matchMemory: from about 50,000 on, texts that keep reaching new states (as a sender can make
// them) fill the DFA's cache again and again, and RE2 falls back to the NFA.
inline constexpr int maxMatchProgramSize = 40'000;

// The regular expression of --match, compiled for UTF-8 text. Throws std::invalid_argument with RE2's
// reason when it does not compile, and when its program is larger than maxMatchProgramSize.
std::shared_ptr<const re2::RE2> compileMatch(std::string_view pattern);

} // namespace kestrun
