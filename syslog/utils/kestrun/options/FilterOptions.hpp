#pragma once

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

// The regular expression of --match, compiled for UTF-8 text. Throws std::invalid_argument with RE2's
// reason when it does not compile.
std::shared_ptr<const re2::RE2> compileMatch(std::string_view pattern);

} // namespace kestrun
