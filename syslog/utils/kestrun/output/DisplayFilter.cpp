#include "syslog/utils/kestrun/output/DisplayFilter.hpp"

#include <re2/re2.h>

namespace kestrun {

DisplayFilter::DisplayFilter(const boost::program_options::variables_map& options) {
    if (options.count("show-from"))
        for (const auto& ranges : options["show-from"].as<std::vector<std::vector<syslog::AddressRange>>>())
            peers.insert(peers.end(), ranges.begin(), ranges.end());
    if (options.count("severity")) {
        leastSevere = options["severity"].as<unsigned>();
        priorityFiltered = true;
    }
    if (options.count("facility")) {
        facilities = options["facility"].as<FacilitySet>();
        priorityFiltered = true;
    }
    if (options.count("match")) pattern = options["match"].as<std::shared_ptr<const re2::RE2>>();
}

bool DisplayFilter::given(const boost::program_options::variables_map& options) {
    return options.count("severity") || options.count("facility") || options.count("match") ||
           options.count("show-from");
}

bool DisplayFilter::readsText(const boost::program_options::variables_map& options) {
    return options.count("match") != 0;
}

bool DisplayFilter::matches(std::string_view text) const noexcept {
    return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *pattern);
}

} // namespace kestrun
