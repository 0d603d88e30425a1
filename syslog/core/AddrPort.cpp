#include "syslog/core/AddrPort.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>

namespace syslog {

AddressKey makeAddressKey(const boost::asio::ip::address& address) {
    if (address.is_v4()) return AddressKey::fromIPv4(address.to_v4().to_uint());
    AddressKey key;
    const auto octets = address.to_v6().to_bytes();
    for (std::size_t i = 0; i < 8; ++i)
        key.high = (key.high << 8) | octets[i];
    for (std::size_t i = 8; i < 16; ++i)
        key.low = (key.low << 8) | octets[i];
    return key;
}

std::string AddrPort::addressText() const {
    if (address.isIPv4()) {
        const auto value = address.ipv4();
        return std::to_string(value >> 24) + '.' + std::to_string((value >> 16) & 0xFF) + '.' +
               std::to_string((value >> 8) & 0xFF) + '.' + std::to_string(value & 0xFF);
    }
    in6_addr octets{};
    for (int i = 0; i < 8; ++i) {
        octets.s6_addr[i] = static_cast<unsigned char>(address.high >> (56 - 8 * i));
        octets.s6_addr[8 + i] = static_cast<unsigned char>(address.low >> (56 - 8 * i));
    }
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (inet_ntop(AF_INET6, &octets, text.data(), text.size()) == nullptr) return {};
    return text.data();
}

} // namespace syslog
