#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include "syslog/core/AddressKey.hpp"

namespace syslog {

// Reads address text as IPv6 first, then as IPv4. When neither fits, `error` holds the IPv4 attempt's
// error. A zone index is accepted.
boost::asio::ip::address parseIpAddress(const std::string& text, boost::system::error_code& error);

// The key of an address text, or nothing when the text is no IP address.
std::optional<AddressKey> parseAddressKey(std::string_view text);

} // namespace syslog
