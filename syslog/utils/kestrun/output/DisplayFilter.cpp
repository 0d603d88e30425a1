#include "syslog/utils/kestrun/output/DisplayFilter.hpp"

#include <re2/re2.h>

#include "syslog/format/SyslogHeader.hpp"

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

bool DisplayFilter::showsSource(const syslog::AddrPort& peer, std::string_view octets) const noexcept {
    return showsPeer(peer.address) && showsPriority(octets);
}

bool DisplayFilter::showsText(std::string_view text) const noexcept {
    return !pattern || re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *pattern);
}

bool DisplayFilter::showsPeer(const syslog::AddressKey& address) const noexcept {
    if (peers.empty()) return true;
    for (const auto& range : peers)
        if (range.low <= address && address <= range.high) return true;
    return false;
}

bool DisplayFilter::showsPriority(std::string_view octets) const noexcept {
    if (!priorityFiltered) return true;
    const auto pri = syslog::decodePri(octets);
    if (!pri) return false;
    const unsigned facility = *pri / 8, severity = *pri % 8;
    return severity <= leastSevere && (facilities.bits == 0 || facilities.contains(facility));
}

} // namespace kestrun
