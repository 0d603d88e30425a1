/*
 * Grows the line's buffer when an append finds too little room, keeping the octets written so far.
 */
#include "syslog/utils/kestrun/output/JsonLine.hpp"

#include <algorithm>
#include <memory>

namespace kestrun {

void JsonLine::grow(std::size_t more) {
    const std::size_t needed = length + more;
    // Capacity at least doubles and starts at 1024: holding 1000 of 1024, asking 100 more gives
    // 2048.
    const std::size_t grown = std::max({needed, 2 * capacity, std::size_t{1024}});
    auto larger = std::make_unique_for_overwrite<char[]>(grown);
    if (length != 0) std::memcpy(larger.get(), buffer.get(), length);
    buffer = std::move(larger);
    capacity = grown;
}

} // namespace kestrun
