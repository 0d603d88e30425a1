#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

namespace kestrun {

// Where the metrics are served: an IPv4 address, or an IPv6 address in brackets, and a TCP port.
struct MetricsAddress {
    std::string address; // standard text form, without brackets; empty: every IPv4 and IPv6 address
    std::uint16_t port = 0;

    friend bool operator==(const MetricsAddress&, const MetricsAddress&) = default;
};

// Reads ADDR:PORT as --listen reads the part after its scheme (an IPv6 address in brackets, no zone
// index, a port of 1 to 65535), and as exporters take it: ":PORT" is every address, "localhost" (in
// any case) the IPv4 loopback address. Throws std::invalid_argument, whose text says what is wrong.
MetricsAddress parseMetricsAddress(std::string_view text);

// The "Metrics options" group: --metrics ADDR:PORT and --metrics-peers N.
boost::program_options::options_description makeMetricsOptions(unsigned lineLength, unsigned minDescriptionLength);

// What the group asks for; nothing when --metrics is not given.
struct MetricsSettings {
    MetricsAddress address;
    std::size_t peers = 10; // without --metrics-peers; the busiest peers of each interface that get series of their own
};
std::optional<MetricsSettings> metricsSettings(const boost::program_options::variables_map& options);

} // namespace kestrun
