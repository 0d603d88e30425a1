#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "syslog/core/AddressKey.hpp"

namespace syslog {

// Keeps the detail lines about one peer from repeating while the peer keeps retrying: a given line for
// a given address is logged at most once every `interval`; the repeats in between are counted, and the
// count goes with the next line that is logged for that address.
class RepeatFilter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds interval{10};
    // Beyond this many remembered lines the expired ones are forgotten, and if that is not enough, all:
    // peers that change their address cannot make the filter grow without bound.
    static constexpr std::size_t maxRemembered = 4096;

    // Nothing when the line is a repeat to be counted. Otherwise the number of repeats about this peer
    // that were counted since its last logged line, to be told with this one. Any thread.
    std::optional<std::uint64_t> admit(const AddressKey& peer, std::string_view line,
                                       Clock::time_point now = Clock::now());

private:
    void forgetExpired(Clock::time_point now); // `mutex` held

    std::mutex mutex; // guards both maps
    std::map<std::pair<AddressKey, std::string>, Clock::time_point> lastLogged;
    std::map<AddressKey, std::uint64_t> repeats; // counted since the peer's last logged line
};

} // namespace syslog
