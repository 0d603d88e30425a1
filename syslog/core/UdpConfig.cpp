/*
 * Reads and checks the common interface options: the local address text, a nonzero port and a
 * message size of 3 to 65515.
 */
#include "syslog/core/UdpConfig.hpp"

#include <string_view>

#include "syslog/core/OptionReading.hpp"

namespace syslog {

void UdpConfig::readOptions(const boost::program_options::variables_map& options) {
    const auto& address = options["intf"].as<std::string>();
    if (address.empty() || address.find_first_not_of("0123456789.:abcdefABCDEF") != std::string::npos)
        throw invalidValue("intf");
    localAddress = address;

    port = options["port"].as<std::uint16_t>();
    if (port == 0) throw invalidValue("port");

    maxMessageSize = options["max-len"].as<std::uint16_t>();
    if (maxMessageSize < 3 || maxMessageSize > 65515) throw invalidValue("max-len");
}

} // namespace syslog
