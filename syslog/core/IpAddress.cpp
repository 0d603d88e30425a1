#include "syslog/core/IpAddress.hpp"

#include <boost/asio/error.hpp>

namespace syslog {

boost::asio::ip::address parseIpAddress(const std::string& text, boost::system::error_code& error) {
    // The parsers read C strings: text with a NUL inside would be taken for the part before it.
    if (text.find('\0') != std::string::npos) {
        error = boost::asio::error::invalid_argument;
        return {};
    }
    const auto v6 = boost::asio::ip::make_address_v6(text, error);
    if (!error) return v6;
    return boost::asio::ip::make_address_v4(text, error);
}

std::optional<AddressKey> parseAddressKey(std::string_view text) {
    boost::system::error_code error;
    const auto address = parseIpAddress(std::string(text), error);
    if (error) return std::nullopt;
    return makeAddressKey(address);
}

} // namespace syslog
