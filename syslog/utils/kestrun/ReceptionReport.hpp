#pragma once

#include <vector>

#include "syslog/core/InterfaceReport.hpp"

namespace kestrun {

// Logs at info, a few lines per interface: how long it ran, what it accepted and refused, what became
// of its connections (streams) or datagrams (UDP), and its five busiest peers.
void logReceptionReport(const std::vector<syslog::InterfaceReport>& reports);

} // namespace kestrun
