#include "syslog/utils/kestrun/output/DisplayFilter.hpp"

#include <re2/re2.h>

namespace kestrun {

DisplayFilter::DisplayFilter(const FilterSettings& settings)
    : peers(settings.peers)
    , priorityFiltered(settings.leastSevere || settings.facilities)
    , leastSevere(settings.leastSevere.value_or(7))
    , facilities(settings.facilities.value_or(syslog::FacilitySet{}))
    , pattern(settings.pattern) {}

// RE2::Match itself, not PartialMatch: with nothing to capture, PartialMatch only adds a layer that
// sorts out the arguments there are none of.
bool DisplayFilter::matches(std::string_view text) const noexcept {
    return pattern->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED, nullptr, 0);
}

} // namespace kestrun
