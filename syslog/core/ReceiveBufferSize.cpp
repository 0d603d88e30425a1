/*
 * Sets a socket's receive buffer by trying the forced option before the capped one, then reads
 * back the size that took effect. The first system call that fails ends the attempt, and its errno
 * becomes the outcome's error.
 */
#include "syslog/core/ReceiveBufferSize.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace syslog {
namespace {

boost::system::error_code lastError() {
    return {errno, boost::system::system_category()};
}

} // namespace

ReceiveBufferOutcome setReceiveBufferSize(int socket, std::uint32_t size) {
    ReceiveBufferOutcome outcome;
    // Halving INT_MAX keeps the doubled figure the kernel reports within an int. A request of
    // 4294967295 becomes 1073741823.
    const int requested = static_cast<int>(std::min<std::uint32_t>(size, INT_MAX / 2));
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &requested, sizeof requested) != 0 &&
        ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &requested, sizeof requested) != 0) {
        outcome.error = lastError();
        return outcome;
    }
    int kept = 0;
    socklen_t length = sizeof kept;
    if (::getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &kept, &length) != 0) {
        outcome.error = lastError();
        return outcome;
    }
    // The kernel reports twice the size it was given, the other half being its bookkeeping.
    outcome.effective = static_cast<std::uint32_t>(kept / 2);
    return outcome;
}

} // namespace syslog
