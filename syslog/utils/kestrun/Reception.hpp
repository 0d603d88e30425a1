#pragma once

#include <boost/program_options/variables_map.hpp>

#include "syslog/core/ReceiverConfig.hpp"

namespace kestrun {

// Creates the normaliser, the output, the printer and a one-thread Receiver with the printer as its
// handler, and applies the configuration. An interface that cannot be created has been logged.
void startReception(const boost::program_options::variables_map& options, const syslog::ReceiverConfig& config);

// Destroys them, the receiver first, so that no message can reach a printer that is gone.
void endReception();

} // namespace kestrun
