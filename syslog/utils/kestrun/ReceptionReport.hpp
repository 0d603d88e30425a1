#pragma once

#include "syslog/utils/kestrun/Figures.hpp"

namespace kestrun {

// Logs at info, a few lines per interface: how long it ran, what it accepted and refused, what became
// of its connections (streams) or datagrams (UDP), its five busiest peers and, when the access rules
// refused any, the five addresses they refused most often. When the run has display filters, also how
// many of its messages the filters hid.
void logReceptionReport(const Figures& figures);

} // namespace kestrun
