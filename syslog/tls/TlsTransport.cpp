#include "syslog/tls/TlsTransport.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace syslog {

std::array<boost::asio::mutable_buffer, 2> TlsTransport::withSpare(boost::asio::mutable_buffer wanted) {
    // A read of nothing stays one: it takes nothing from the socket.
    if (!spare || wanted.size() == 0) return {wanted, boost::asio::mutable_buffer()};
    return {wanted, boost::asio::buffer(spare.get(), spareSize)};
}

std::size_t TlsTransport::keepBeyond(boost::asio::mutable_buffer wanted, std::size_t octets) {
    if (octets > wanted.size()) {
        spareBegin = 0;
        spareEnd = octets - wanted.size();
        return wanted.size();
    }
    if (octets == wanted.size() && octets != 0 && !spare) {
        // The engine's buffer is full: the sender is probably ahead of us.
        spareSize = readSize - wanted.size();
        spare = std::make_unique_for_overwrite<char[]>(spareSize);
    }
    return octets;
}

std::size_t TlsTransport::takeSpare(boost::asio::mutable_buffer wanted) {
    const std::size_t octets = std::min(wanted.size(), spareEnd - spareBegin);
    std::memcpy(wanted.data(), spare.get() + spareBegin, octets);
    spareBegin += octets;
    return octets;
}

} // namespace syslog
