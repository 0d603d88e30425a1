/*
 * Hands out ids from one process-wide atomic counter that starts at 1, past None.
 */
#include "syslog/core/InterfaceId.hpp"

#include <atomic>

namespace syslog {

InterfaceId nextInterfaceId() {
    static std::atomic<std::uint32_t> next{1};
    return static_cast<InterfaceId>(next.fetch_add(1, std::memory_order_relaxed));
}

} // namespace syslog
