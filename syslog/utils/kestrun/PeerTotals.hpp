#pragma once

#include <cstddef>
#include <vector>

#include "syslog/core/AddressTotals.hpp"

namespace kestrun {

// The `limit` addresses of `totals` with the most messages, most first; of addresses with as many, the
// lower address comes first, so that the order does not depend on the order of the table.
std::vector<syslog::AddressTotal> busiestPeers(std::vector<syslog::AddressTotal> totals, std::size_t limit);

} // namespace kestrun
