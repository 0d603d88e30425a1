#include "syslog/tls/ReadAheadStream.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace syslog {

std::array<boost::asio::mutable_buffer, 2> ReadAheadStream::withSpare(boost::asio::mutable_buffer wanted) {
    // A read of nothing stays one: it takes nothing from the socket.
    if (!senderAhead || wanted.size() == 0 || wanted.size() >= readSize) return {wanted, boost::asio::mutable_buffer()};
    if (!spare) {
        spareSize = readSize - wanted.size();
        spare = std::make_unique_for_overwrite<char[]>(spareSize);
    }
    return {wanted, boost::asio::buffer(spare.get(), spareSize)};
}

std::size_t ReadAheadStream::keepBeyond(boost::asio::mutable_buffer wanted, std::size_t octets) {
    if (wanted.size() != 0) senderAhead = octets >= wanted.size();
    if (octets <= wanted.size()) return octets;
    spareBegin = 0;
    spareEnd = octets - wanted.size();
    return wanted.size();
}

std::size_t ReadAheadStream::takeSpare(boost::asio::mutable_buffer wanted) {
    const std::size_t octets = std::min(wanted.size(), spareEnd - spareBegin);
    std::memcpy(wanted.data(), spare.get() + spareBegin, octets);
    spareBegin += octets;
    return octets;
}

} // namespace syslog
