/*
 * Picks the busiest address totals by partially sorting the copy it is given, so only the first
 * places are put in order.
 */
#include "syslog/utils/kestrun/PeerTotals.hpp"

#include <algorithm>

namespace kestrun {

std::vector<syslog::AddressTotal> busiestPeers(std::vector<syslog::AddressTotal> totals, std::size_t limit) {
    const auto busier = [](const syslog::AddressTotal& a, const syslog::AddressTotal& b) {
        return a.messages != b.messages ? a.messages > b.messages : a.address < b.address;
    };
    // A limit larger than the table is cut to its size: 3 totals with limit 5 return all 3.
    const auto shown = std::min(limit, totals.size());
    std::partial_sort(totals.begin(), totals.begin() + static_cast<std::ptrdiff_t>(shown), totals.end(), busier);
    totals.resize(shown);
    return totals;
}

} // namespace kestrun
