/*
 * Counts a line about a peer that was already logged within the interval, instead of logging it
 * again. admit works under the one mutex and looks up the (peer, line) pair. A pair that is new or
 * has expired is stamped with `now`, and the call returns the peer's pending count, which is then
 * dropped.
 */
#include "syslog/core/RepeatFilter.hpp"

namespace syslog {

std::optional<std::uint64_t> RepeatFilter::admit(const AddressKey& peer, std::string_view line, Clock::time_point now) {
    std::lock_guard lock(mutex);
    auto key = std::make_pair(peer, std::string(line));
    const auto last = lastLogged.find(key);
    // Example: a line logged at 0 s and sent again at 4 s is counted, since 4 < 10. At 10 s the
    // same line is logged again.
    if (last != lastLogged.end() && now - last->second < interval) {
        ++repeats[peer];
        return std::nullopt;
    }
    if (last != lastLogged.end())
        last->second = now;
    else {
        // The maps are trimmed only before a new pair is added. forgetExpired may also drop the
        // repeat counts, so a count in progress can be lost.
        if (lastLogged.size() >= maxRemembered) forgetExpired(now);
        lastLogged.emplace(std::move(key), now);
    }
    std::uint64_t counted = 0;
    // The count is kept per peer, not per line, so it may include repeats of other lines from the
    // same address.
    if (const auto count = repeats.find(peer); count != repeats.end()) {
        counted = count->second;
        repeats.erase(count);
    }
    return counted;
}

void RepeatFilter::forgetExpired(Clock::time_point now) {
    std::erase_if(lastLogged, [&](const auto& entry) { return now - entry.second >= interval; });
    if (lastLogged.size() >= maxRemembered) lastLogged.clear();
    if (repeats.size() >= maxRemembered) repeats.clear();
}

} // namespace syslog
