/*
 * Logs one warning about a TLS client, first through the per-peer repeat filter and then through
 * the interface's line throttle.
 */
#include "syslog/tls/ClientDetailLog.hpp"

#include <spdlog/spdlog.h>

namespace syslog {

void ClientDetailLog::warn(const AddressKey& peer, const std::string& label, const std::string& text) const {
    std::uint64_t repeated = 0;
    if (repeats) {
        const auto admitted = repeats->admit(peer, text);
        if (!admitted) return;
        repeated = *admitted;
    }
    // The throttle is asked only after the repeat filter has admitted the line, so suppressed
    // repeats use none of its budget.
    if (!admit()) return;
    if (repeated == 0)
        spdlog::warn("[Receiver] (Client {}) {}", label, text);
    else
        spdlog::warn("[Receiver] (Client {}) {} ({} repeated line(s) about this address in the last {} s.)", label,
                     text, repeated, RepeatFilter::interval.count());
}

} // namespace syslog
