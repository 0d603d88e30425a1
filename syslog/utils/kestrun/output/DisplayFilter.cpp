#include "syslog/utils/kestrun/output/DisplayFilter.hpp"

#include <re2/re2.h>

namespace kestrun {

DisplayFilter::DisplayFilter(const FilterSettings& settings)
    : peers(settings.peers)
    , priorityFiltered(settings.leastSevere || settings.facilities)
    , leastSevere(settings.leastSevere.value_or(7))
    , facilities(settings.facilities.value_or(syslog::FacilitySet{}))
    , pattern(settings.pattern) {}

bool DisplayFilter::matches(std::string_view text) const noexcept {
    return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *pattern);
}

} // namespace kestrun
