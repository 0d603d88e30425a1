#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "syslog/core/ReceiverConfig.hpp"
#include "syslog/utils/kestrun/Figures.hpp"
#include "syslog/utils/kestrun/options/MetricsOptions.hpp"
#include "syslog/utils/kestrun/options/OutputSettings.hpp"

namespace kestrun {

// Ends the program with the given exit status, as a stop does; called when standard output has failed.
using ProgramStop = std::function<void(int exitStatus)>;

class PeerActivity;

// What the live view asks of the reception: every message is also recorded in `activity`, and it is
// printed only when `print` (standard output is not the terminal that the view replaces). The files of
// --output are written either way, and the display filters apply to what the view records as to what
// is printed.
struct LiveViewTap {
    std::shared_ptr<PeerActivity> activity;
    bool print = true;
};

// Creates the sink, the output that `settings` asks for and a Receiver of `threads` worker threads with
// the output's chain as its handler, and applies the configuration. An interface that cannot be created has been
// logged; the count of those that could is returned. When standard output fails for good, the failure
// is logged and `stopProgram` is called: with 0 when its reader has closed it, with 2 for any other
// error. With a live view, the chain ends with its `tap`.
//
// With several threads each block or JSON line is written whole under the sink's lock, and
// every interface and connection hands over its messages one at a time, in the order received.
std::size_t startReception(const OutputSettings& settings, const syslog::ReceiverConfig& config, std::size_t threads,
                           ProgramStop stopProgram, LiveViewTap tap = {});

// The figures of the running interfaces for the live view, without waiting long for any lock; none when
// the reception is not running or its receiver is busy (being stopped, or reporting for SIGUSR1).
std::optional<Figures> currentFigures();

// Serves the metrics of the reception started before, as `settings` asks, on a thread of its own: each
// scrape reads the interfaces' figures without waiting longer than the reception report does, and
// leaves out an interface whose figures could not be had in time. Logs where they are served. Throws
// boost::system::system_error when the address cannot be listened on.
void startMetrics(const MetricsSettings& settings);

// Stops waiting for standard output to drain: what is still to be written and what cannot be written
// at once from now on is dropped and counted. Safe from any thread, at any time.
void abandonOutput();

// Closes the output files, each to be opened again at its next write, with an info line; nothing without
// --output. Safe from any thread.
void reopenOutput();

// Logs the reception report of the interfaces as they are now, reception going on. Safe from any
// thread; does nothing once the reception is ending, since endReception() logs the final report.
void logCurrentReport();

// Stops the metrics server, then stops the receiver and logs the reception report of its interfaces as they were when
// they stopped, then destroys everything, the receiver first, so that no message can reach an output that is gone,
// writes what is still buffered and logs a warning with the number of octets that could not be written.
void endReception();

} // namespace kestrun
