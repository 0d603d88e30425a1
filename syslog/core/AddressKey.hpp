#pragma once

#include <compare>
#include <cstdint>

#include <boost/asio/ip/address.hpp>

namespace syslog {

// The 128-bit numeric key of an IPv4 or IPv6 address. IPv4 a.b.c.d occupies the keys 0 to 2^32-1
// (the IPv4-compatible range ::a.b.c.d), so rules and lists compare both families the same way.
struct AddressKey {
    std::uint64_t low = 0;
    std::uint64_t high = 0;

    friend constexpr std::strong_ordering operator<=>(const AddressKey& a, const AddressKey& b) noexcept {
        if (auto order = a.high <=> b.high; order != 0) return order;
        return a.low <=> b.low;
    }
    friend constexpr bool operator==(const AddressKey&, const AddressKey&) noexcept = default;

    // True for 1.0.0.0 to 255.255.255.255: the keys that are shown in dotted IPv4 form.
    constexpr bool isDottedIPv4() const noexcept { return high == 0 && low >= (1ull << 24) && low < (1ull << 32); }
};

// IPv4: the 32-bit value of the address. IPv6: its 16 octets read as one big-endian number; the scope
// identifier is not part of the key, and an IPv4-mapped address keeps its IPv6 key.
AddressKey makeAddressKey(const boost::asio::ip::address& address);

} // namespace syslog
