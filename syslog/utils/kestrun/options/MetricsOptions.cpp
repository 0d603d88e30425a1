#include "syslog/utils/kestrun/options/MetricsOptions.hpp"

#include "syslog/core/ListenUrl.hpp"
#include "syslog/utils/kestrun/options/ParsedValue.hpp"
#include "syslog/utils/kestrun/options/UnsignedValue.hpp"

namespace po = boost::program_options;

namespace kestrun {

MetricsAddress parseMetricsAddress(std::string_view text) {
    // The same address and port as a TCP listener's: its parser reads them, and says what is wrong.
    const auto url = syslog::parseListenUrl("tcp://" + std::string(text));
    return {url.address, url.port};
}

po::options_description makeMetricsOptions(unsigned lineLength, unsigned minDescriptionLength) {
    po::options_description group("Metrics options", lineLength, minDescriptionLength);
    group.add_options() //
        ("metrics", parsedValue(&parseMetricsAddress, "addr:port"),
         "Serve GET /metrics for Prometheus over HTTP on addr:port (an IPv6 address in brackets)") //
        // The default is in the text, not shown as "(=10)": that would widen the option column of the
        // whole help, the original groups' included. The number of addresses is AddressTotals' capacity.
        ("metrics-peers", unsignedValue<std::uint16_t>()->value_name("n"),
         "Peers per interface with metrics of their own: the n busiest by messages (default 10); totals are "
         "kept for the 4096 addresses heard from most recently");
    return group;
}

std::optional<MetricsSettings> metricsSettings(const po::variables_map& options) {
    if (!options.count("metrics")) return std::nullopt;
    MetricsSettings settings;
    settings.address = options["metrics"].as<MetricsAddress>();
    if (options.count("metrics-peers")) settings.peers = options["metrics-peers"].as<std::uint16_t>();
    return settings;
}

} // namespace kestrun
