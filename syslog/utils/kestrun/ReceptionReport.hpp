#pragma once

#include <vector>

#include "syslog/core/InterfaceReport.hpp"

namespace kestrun {

class HiddenCounts;

// Logs at info, a few lines per interface: how long it ran, what it accepted and refused, what became
// of its connections (streams) or datagrams (UDP), its five busiest peers and, when the access rules
// refused any, the five addresses they refused most often. With `hidden` (the run has display filters),
// also how many of its messages the filters hid.
void logReceptionReport(const std::vector<syslog::InterfaceReport>& reports, const HiddenCounts* hidden = nullptr);

} // namespace kestrun
