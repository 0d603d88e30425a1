#pragma once

#include <compare>
#include <cstdint>

#include <boost/asio/ip/address.hpp>

namespace syslog {

// The 128-bit numeric key of an IPv4 or IPv6 address. IPv6 is its 16 octets read as one number; IPv4
// a.b.c.d is the key of its IPv4-mapped form ::ffff:a.b.c.d. So an address keeps its family (0.0.0.1
// is not ::1), the mapped address that a dual-stack socket or balancer gives for an IPv4 client is that
// client in every rule and list, and rules and lists compare both families the same way.
struct AddressKey {
    std::uint64_t low = 0;
    std::uint64_t high = 0;

    friend constexpr std::strong_ordering operator<=>(const AddressKey& a, const AddressKey& b) noexcept {
        if (auto order = a.high <=> b.high; order != 0) return order;
        return a.low <=> b.low;
    }
    friend constexpr bool operator==(const AddressKey&, const AddressKey&) noexcept = default;

    static constexpr std::uint64_t mappedPrefix = 0xFFFFull << 32; // ::ffff:0:0 in the low word

    // The key of the IPv4 address whose 32-bit value is `address` (a·2^24 + b·2^16 + c·2^8 + d).
    static constexpr AddressKey fromIPv4(std::uint32_t address) noexcept { return {mappedPrefix | address, 0}; }

    // True for the keys of IPv4 addresses, 0.0.0.0 to 255.255.255.255: those shown in dotted form.
    constexpr bool isIPv4() const noexcept { return high == 0 && (low >> 32) == (mappedPrefix >> 32); }
    // The 32-bit value of an IPv4 key (isIPv4()).
    constexpr std::uint32_t ipv4() const noexcept { return static_cast<std::uint32_t>(low); }
};

// IPv4: the key of its mapped form. IPv6: its 16 octets read as one big-endian number (octets 0 to 7
// the high word); the scope identifier is not part of the key.
AddressKey makeAddressKey(const boost::asio::ip::address& address);

} // namespace syslog
