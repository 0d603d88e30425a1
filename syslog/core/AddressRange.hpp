#pragma once

#include <string_view>
#include <vector>

#include "syslog/core/AddressKey.hpp"

namespace syslog {

// An inclusive range of address keys, as an access rule holds it.
struct AddressRange {
    AddressKey low;
    AddressKey high;

    friend bool operator==(const AddressRange&, const AddressRange&) = default;
};

// The key ranges that a range text covers:
// - "any": every key;
// - "any4": the IPv4 addresses 0.0.0.0 to 255.255.255.255;
// - "any6": every other key, as two ranges: the IPv6 addresses, ::1 among them, whose keys lie below
//   or above those of the IPv4 addresses;
// - an IPv4 or IPv6 address; ADDR/PREFIX (host bits are ignored); ADDR-ADDR, inclusive, both of one
//   family and the first not above the second.
// IPv4 a.b.c.d has the key of the IPv6 address ::ffff:a.b.c.d, the form in which a dual-stack socket
// or balancer names an IPv4 client, so ::ffff:10.0.0.0/104 is 10.0.0.0/8 and an IPv6 range such as
// ::/0 holds the IPv4 addresses too. A zone index (fe80::1%2) is refused: it is not part of a key.
// Throws std::invalid_argument, whose text says what is wrong, for anything else.
std::vector<AddressRange> parseAddressRange(std::string_view text);

// The loopback addresses: 127.0.0.0/8, ::1, and 127.0.0.0/8 as a dual-stack socket writes it
// (::ffff:127.0.0.0/104, which has the same keys).
std::vector<AddressRange> loopbackRanges();

// True when one of `ranges` holds `key`.
bool inRanges(const std::vector<AddressRange>& ranges, const AddressKey& key);

} // namespace syslog
