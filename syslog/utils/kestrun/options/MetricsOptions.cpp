#include "syslog/utils/kestrun/options/MetricsOptions.hpp"

#include <algorithm>
#include <cctype>

#include "syslog/core/ListenUrl.hpp"
#include "syslog/utils/kestrun/options/ParsedValue.hpp"
#include "syslog/utils/kestrun/options/UnsignedValue.hpp"

namespace po = boost::program_options;

namespace kestrun {

namespace {

// "localhost" in any case, as host names are compared.
bool isLocalhost(std::string_view name) {
    constexpr std::string_view localhost = "localhost";
    return name.size() == localhost.size() &&
           std::equal(name.begin(), name.end(), localhost.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

} // namespace

MetricsAddress parseMetricsAddress(std::string_view text) {
    // ":PORT" and "localhost:PORT" as exporters take them; "::1:PORT" stays an IPv6 address without brackets.
    std::string address(text);
    const auto colon = text.find(':');
    const bool everyAddress = colon == 0 && !text.starts_with("::");
    if (everyAddress) address.insert(0, "0.0.0.0");
    if (colon != std::string_view::npos && isLocalhost(text.substr(0, colon))) address.replace(0, colon, "127.0.0.1");
    // The same address and port as a TCP listener's: its parser reads them, and says what is wrong.
    const auto url = syslog::parseListenUrl("tcp://" + address);
    return {everyAddress ? std::string() : url.address, url.port};
}

po::options_description makeMetricsOptions(unsigned lineLength, unsigned minDescriptionLength) {
    po::options_description group("Metrics options", lineLength, minDescriptionLength);
    group.add_options() //
        ("metrics", parsedValue(&parseMetricsAddress, "addr:port"),
         "Serve GET /metrics for Prometheus over HTTP on addr:port (an IPv6 address in brackets, localhost for "
         "127.0.0.1; :port for every IPv4 and IPv6 address)") //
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
