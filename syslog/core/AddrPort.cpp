/*
 * Builds address keys from Boost addresses and writes a key back as text. IPv4 keys become dotted
 * decimal by hand; other keys go through inet_ntop over their 16 rebuilt octets.
 */
#include "syslog/core/AddrPort.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>

namespace syslog {

AddressKey makeAddressKey(const boost::asio::ip::address& address) {
    if (address.is_v4()) return AddressKey::fromIPv4(address.to_v4().to_uint());
    AddressKey key;
    const auto octets = address.to_v6().to_bytes();
    // Octets 0 to 7 are shifted into high, most significant first, so keys order the way the
    // address bytes do.
    for (std::size_t i = 0; i < 8; ++i)
        key.high = (key.high << 8) | octets[i];
    for (std::size_t i = 8; i < 16; ++i)
        key.low = (key.low << 8) | octets[i];
    return key;
}

std::string AddrPort::addressText() const {
    std::string text;
    appendAddressText(text);
    return text;
}

namespace {

void appendDecimal(std::string& out, unsigned value) {
    char digits[3];
    std::size_t count = 0;
    // The do-while writes "0" for a value of 0. Digits are collected least significant first and
    // emitted in reverse; three suffice for an octet, 0 to 255.
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count != 0)
        out += digits[--count];
}

} // namespace

void AddrPort::appendAddressText(std::string& out) const {
    // IPv4 is by far the most common peer, and written on every message that shows it: digit by digit.
    if (address.isIPv4()) {
        const auto value = address.ipv4();
        for (int shift = 24; shift >= 0; shift -= 8) {
            appendDecimal(out, (value >> shift) & 0xFF);
            if (shift != 0) out += '.';
        }
        return;
    }
    in6_addr octets{};
    for (int i = 0; i < 8; ++i) {
        // Unpacks both words back into network byte order, the inverse of makeAddressKey.
        octets.s6_addr[i] = static_cast<unsigned char>(address.high >> (56 - 8 * i));
        octets.s6_addr[8 + i] = static_cast<unsigned char>(address.low >> (56 - 8 * i));
    }
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (inet_ntop(AF_INET6, &octets, text.data(), text.size()) != nullptr) out += text.data();
}

} // namespace syslog
