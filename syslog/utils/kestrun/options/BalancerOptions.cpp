/*
 * Defines the two load balancer options and, once the listeners are configured, warns when
 * --trusted-proxy was given but no TCP or TLS listener has proxy set.
 */
#include "syslog/utils/kestrun/options/BalancerOptions.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "syslog/core/AddressRange.hpp"
#include "syslog/utils/kestrun/options/ParsedValue.hpp"

namespace po = boost::program_options;

namespace kestrun {

po::options_description makeBalancerOptions(unsigned lineLength, unsigned minDescriptionLength) {
    po::options_description group("Load balancer options", lineLength, minDescriptionLength);
    group.add_options() //
        ("accept-proxy",
         "With --proto TCP or TLS: every connection comes from a load balancer and starts with a PROXY protocol "
         "header (version 1 or 2) that names the client, read within --tls-tmout; a --listen URL says it with "
         "?proxy") //
        ("trusted-proxy", parsedValues(&syslog::parseAddressRange, "range"),
         "Accept such connections from the balancers of a range only (the ranges of --allow; repeatable; "
         "default: loopback)");
    return group;
}

void warnOfUnusedBalancerOptions(const po::variables_map& options, const syslog::ReceiverConfig& config) {
    // Without a range there is nothing that could go unused.
    if (!options.count("trusted-proxy")) return;
    const auto proxied = [](const auto& record) { return record.proxy; };
    // A single proxied TCP or TLS listener is enough to keep quiet.
    if (std::any_of(config.tcpConfigs.begin(), config.tcpConfigs.end(), proxied) ||
        std::any_of(config.tlsConfigs.begin(), config.tlsConfigs.end(), proxied))
        return;
    spdlog::warn("[Utility] --trusted-proxy has no effect: no listener reads a PROXY protocol header (--accept-proxy, "
                 "or ?proxy in a --listen URL).");
}

} // namespace kestrun
