/*
 * Sorts accept errors into resource shortages and tracks one shortage from its first failure to
 * the accept that ends it. failed() and accepted() share the state that decides which starts and
 * ends are reported.
 */
#include "syslog/core/AcceptShortage.hpp"

#include <cerrno>

namespace syslog {

bool AcceptShortage::isShortage(const boost::system::error_code& error) {
    if (error.category() != boost::system::system_category()) return false;
    switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return true;
    default:
        return false;
    }
}

bool AcceptShortage::failed(Clock::time_point now) {
    ++failures;
    if (since) return false;
    since = now;
    // A start is reported unless one was reported less than quietPeriod earlier; e.g. last said at
    // 0 s, new start at 30 s: silent.
    said = !lastSaid || now - *lastSaid >= quietPeriod;
    if (said) lastSaid = now;
    return said;
}

std::optional<AcceptShortage::Ended> AcceptShortage::accepted(Clock::time_point now) {
    if (!since) return std::nullopt;
    const Ended ended{failures, std::chrono::duration_cast<std::chrono::milliseconds>(now - *since)};
    const bool wasSaid = said;
    since.reset();
    failures = 0;
    said = false;
    if (!wasSaid) return std::nullopt;
    return ended;
}

} // namespace syslog
