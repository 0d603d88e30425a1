#pragma once

#include <cstddef>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/variables_map.hpp>

namespace kestrun {

// The options that reach what the receiver library can do beyond one interface of the original set:
// listeners, access rules and limits, peer records, socket buffers, eviction, refresh, threads.
boost::program_options::options_description makeReceiverOptions(unsigned lineLength, unsigned minDescriptionLength);

// Leaves the access rules of allow, deny and peer-limit in `options` as one list in the order given
// (the entry syslog::accessRulesEntry), peer-limit's rule last; adds nothing when there are none.
void storeAccessRules(const boost::program_options::parsed_options& parsed,
                      boost::program_options::variables_map& options);

// The receiver's worker threads: threads, 1 to 64; otherwise "the argument for option 'threads' is
// invalid".
std::size_t receiverThreadCount(const boost::program_options::variables_map& options);

} // namespace kestrun
