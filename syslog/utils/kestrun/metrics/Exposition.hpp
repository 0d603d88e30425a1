#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "syslog/core/WallClock.hpp"
#include "syslog/utils/kestrun/Figures.hpp"
#include "syslog/utils/kestrun/metrics/ProcessFigures.hpp"
#include "syslog/utils/kestrun/sinks/Sink.hpp"

namespace kestrun {

// What standard output has done so far: octets written to its descriptor, and the times a write found
// it full and waited for its reader.
struct OutputFigures {
    std::uint64_t octetsWritten = 0;
    std::uint64_t waits = 0;
};

// The sink that the messages go to, by the name its series carry ("stdout", "files"), and its counters.
struct SinkReport {
    std::string name;
    SinkFigures figures;
};

// Everything one scrape shows: copies taken outside the message path.
struct MetricsFigures {
    std::vector<InterfaceFigures> interfaces; // those not available are left out
    OutputFigures output;
    std::optional<SinkReport> sink;
    syslog::TimePoint processStart{};
    std::string version;
    std::size_t peerLimit = 10;            // the busiest peers of each interface that get series of their own
    std::optional<ProcessFigures> process; // nothing: the system's figures could not be read
};

// The figures in the Prometheus text exposition format, version 0.0.4: one HELP and one TYPE line per
// metric family, then its samples, each family's samples together. Every name starts with "kestrun_",
// counters end in "_total". The interface series carry the labels interface (the local endpoint,
// "0.0.0.0:514") and proto ("udp", "tcp", "tls"); a family that applies to no interface is left out.
// Peers are the figures' busiest, as the reception report shows them. The process's own figures follow
// the client libraries' standard names ("process_", no "kestrun_" prefix), so that stock dashboards read them.
std::string formatExposition(const MetricsFigures& figures);

// A label value as the format writes it between double quotes: backslash, double quote and line feed
// escaped as \\, \" and \n; every other octet as it is.
std::string escapeLabelValue(std::string_view value);

} // namespace kestrun
