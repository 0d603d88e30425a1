/*
 * Turns text and socket addresses into the forms the receiver uses. parseIpAddress tries IPv6,
 * then IPv4. parseAddressKey builds on it and folds IPv4-compatible addresses into IPv4 keys.
 * canonicalAddress unwraps IPv4-mapped addresses.
 */
#include "syslog/core/IpAddress.hpp"

#include <boost/asio/error.hpp>

namespace syslog {

boost::asio::ip::address parseIpAddress(const std::string& text, boost::system::error_code& error) {
    // The parsers read C strings: text with a NUL inside would be taken for the part before it.
    if (text.find('\0') != std::string::npos) {
        error = boost::asio::error::invalid_argument;
        return {};
    }
    // A failed IPv6 attempt leaves its error in `error`, and the IPv4 attempt then overwrites it.
    const auto v6 = boost::asio::ip::make_address_v6(text, error);
    if (!error) return v6;
    return boost::asio::ip::make_address_v4(text, error);
}

std::optional<AddressKey> parseAddressKey(std::string_view text) {
    boost::system::error_code error;
    const auto address = parseIpAddress(std::string(text), error);
    if (error) return std::nullopt;
    const auto key = makeAddressKey(address);
    constexpr std::uint64_t firstCompatible = 1ull << 24; // ::1.0.0.0
    if (key.high == 0 && key.low >= firstCompatible && key.low <= 0xFFFFFFFFull)
        return AddressKey::fromIPv4(static_cast<std::uint32_t>(key.low));
    return key;
}

boost::asio::ip::address canonicalAddress(const boost::asio::ip::address& address) noexcept {
    if (!address.is_v6()) return address;
    const auto v6 = address.to_v6();
    if (!v6.is_v4_mapped()) return address;
    // The address was checked as mapped just above, so this conversion does not throw and the
    // noexcept holds.
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
}

} // namespace syslog
