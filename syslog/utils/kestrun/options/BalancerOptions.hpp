#pragma once

#include <boost/program_options/options_description.hpp>

namespace kestrun {

// The options of a stream listener that runs behind a load balancer: accept-proxy (the interface of
// --proto reads a PROXY protocol header ahead of every connection; a --listen URL says it with ?proxy)
// and trusted-proxy (the balancers' ranges, repeatable; loopback when none is given). The timeout of
// the header is tls-tmout's.
boost::program_options::options_description makeBalancerOptions(unsigned lineLength, unsigned minDescriptionLength);

} // namespace kestrun
