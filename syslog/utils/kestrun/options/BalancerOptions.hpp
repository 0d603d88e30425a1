#pragma once

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

#include "syslog/core/ReceiverConfig.hpp"

namespace kestrun {

// The options of a stream listener that runs behind a load balancer: accept-proxy (the interface of
// --proto reads a PROXY protocol header ahead of every connection; a --listen URL says it with ?proxy)
// and trusted-proxy (the balancers' ranges, repeatable; loopback when none is given). The timeout of
// the header is tls-tmout's.
boost::program_options::options_description makeBalancerOptions(unsigned lineLength, unsigned minDescriptionLength);

// Warns when trusted-proxy is given but no interface of `config` reads a PROXY protocol header: the
// ranges would then be ignored without a word, and the user most likely forgot ?proxy.
void warnOfUnusedBalancerOptions(const boost::program_options::variables_map& options,
                                 const syslog::ReceiverConfig& config);

} // namespace kestrun
