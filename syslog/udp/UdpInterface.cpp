#include "syslog/udp/UdpInterface.hpp"

#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "syslog/core/AccessControl.hpp"
#include "syslog/core/EndpointText.hpp"
#include "syslog/core/IpAddress.hpp"
#include "syslog/core/ListeningSocket.hpp"
#include "syslog/core/PatientLock.hpp"

namespace syslog {
namespace {

void throwOnError(const boost::system::error_code& error, const char* context) {
    if (error) throw boost::system::system_error(error, context);
}

} // namespace

UdpInterface::UdpInterface(boost::asio::io_context& io, const UdpConfig& record, MessageHandler messageHandler)
    : socket(io)
    , config(record)
    , handler(std::move(messageHandler)) {
    boost::system::error_code error;
    localEndpoint = {parseIpAddress(config.localAddress, error), config.port};
    throwOnError(error, "make_address");
    buffer.assign(batchSize * config.maxMessageSize, 0);

    std::lock_guard guard(mutex);

    openAndBind(socket, localEndpoint);
    // Every datagram then carries the socket's count of datagrams the system dropped for want of room.
    // Without it the count stays 0; reception does not depend on it.
    const int on = 1;
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    // Port 0 lets the system choose; the label and the callers want the port actually bound.
    if (localEndpoint.port() == 0) {
        localEndpoint.port(socket.local_endpoint(error).port());
        throwOnError(error, "local_endpoint");
    }
    status.kind = InterfaceKind::Udp;
    status.id = nextInterfaceId();
    status.label = makeLabel(kindName(status.kind), localEndpoint);
    status.created = WallClock::now();

    status.maxMessageSize = config.maxMessageSize;
    if (config.socketBufferSize != 0)
        applyReceiveBufferSize(socket.native_handle(), config.socketBufferSize, status.label, ListenerKind::Datagram);
    resizeHistory(history, config.historySize, status.label);
    logAclSummary(status.label, config.aclRules);
    spdlog::info("[Receiver] (Interface {}) Interface has been created. Maximum message size = {}.", status.label,
                 status.maxMessageSize);
    startReceive();
}

UdpInterface::~UdpInterface() {
    {
        std::lock_guard guard(mutex);
        if (status.state == Receiving) {
            status.state = StopRequested;
            boost::system::error_code ignored;
            socket.cancel(ignored);
        }
    }
    // Poll rather than wait on the completion: it runs on a worker thread and needs `mutex`, so we must
    // not hold it while we sleep.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard guard(mutex);
        if (status.state == Stopped) break;
    }
    spdlog::debug("[Receiver] (Interface {}) Interface has been destroyed.", status.label);
}

void UdpInterface::update(const UdpConfig& record) {
    config = record;
    resizeHistory(history, config.historySize, status.label);
    logAclSummary(status.label, config.aclRules);
}

InterfaceStatus UdpInterface::currentStatus() {
    std::lock_guard guard(mutex);
    auto snapshot = status;
    readSystemDrops(snapshot);
    return snapshot;
}

SessionHistory UdpInterface::currentHistory() {
    std::lock_guard guard(mutex);
    return history;
}

std::vector<RefusedPeer> UdpInterface::refusedPeers() {
    std::lock_guard guard(mutex);
    return refused.entries();
}

std::vector<AddressTotal> UdpInterface::addressTotals() {
    std::lock_guard guard(mutex);
    return totals.entries();
}

std::optional<InterfaceReport> UdpInterface::reportBefore(std::chrono::steady_clock::time_point deadline) {
    const auto guard = lockBefore(mutex, deadline);
    if (!guard.owns_lock()) return std::nullopt;
    InterfaceReport report;
    report.status = status;
    readSystemDrops(report.status);
    report.peers.assign(history.records.begin(), history.records.begin() + static_cast<std::ptrdiff_t>(history.filled));
    report.totals = totals.entries();
    report.refused = refused.entries();
    report.taken = WallClock::now();
    return report;
}

void UdpInterface::startReceive() {
    socket.async_wait(boost::asio::ip::udp::socket::wait_read,
                      [this](const boost::system::error_code& error) { onReadable(error); });
}

// The batch ended with datagrams still waiting: the socket will not signal readiness again for them,
// so the next step is queued behind whatever else the loop has to do.
void UdpInterface::continueReceive() {
    boost::asio::post(socket.get_executor(), [this] { onReadable({}); });
}

void UdpInterface::onReadable(const boost::system::error_code& error) {
    std::lock_guard guard(mutex);
    if (!error && status.state == Receiving) {
        switch (receiveWaiting()) {
        case Drained::Empty:
            startReceive();
            return;
        case Drained::BatchFull:
            continueReceive();
            return;
        case Drained::Failed:
            return;
        }
    }
    if (error && error != boost::asio::error::operation_aborted) endOnError(error);
    // Cancelled, asked to stop, or failed: no receive is outstanding any more, for good.
    status.state = Stopped;
}

UdpInterface::Drained UdpInterface::receiveWaiting() {
    const std::size_t slotSize = status.maxMessageSize;
    std::array<mmsghdr, batchSize> headers{};
    std::array<iovec, batchSize> slots{};
    std::array<sockaddr_storage, batchSize> senders{};
    std::array<DropCountControl, batchSize> controls{};
    for (std::size_t i = 0; i < batchSize; ++i) {
        slots[i] = {buffer.data() + i * slotSize, slotSize};
        headers[i].msg_hdr.msg_name = &senders[i];
        headers[i].msg_hdr.msg_namelen = sizeof senders[i];
        headers[i].msg_hdr.msg_iov = &slots[i];
        headers[i].msg_hdr.msg_iovlen = 1;
        headers[i].msg_hdr.msg_control = controls[i].data();
        headers[i].msg_hdr.msg_controllen = controls[i].size();
    }
    // A datagram longer than its slot is cut to the slot's length and handled like any other.
    const int received = ::recvmmsg(socket.native_handle(), headers.data(), batchSize, MSG_DONTWAIT, nullptr);
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Drained::Empty;
        if (errno == EINTR) return Drained::BatchFull;
        endOnError({errno, boost::system::system_category()});
        status.state = Stopped;
        return Drained::Failed;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(received); ++i) {
        countDrops(headers[i].msg_hdr);
        const bool cut = (headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        if (cut) ++status.datagramsCut;
        // An empty datagram carries no message: it is skipped and the loop goes on.
        if (headers[i].msg_len == 0) continue;
        std::memcpy(senderEndpoint.data(), &senders[i], headers[i].msg_hdr.msg_namelen);
        senderEndpoint.resize(headers[i].msg_hdr.msg_namelen);
        processDatagram(i, headers[i].msg_len, cut);
    }
    applyMaxMessageSize();
    warnOfDrops();
    return static_cast<std::size_t>(received) == batchSize ? Drained::BatchFull : Drained::Empty;
}

void UdpInterface::countDrops(const msghdr& header) {
    for (auto* control = CMSG_FIRSTHDR(&header); control != nullptr;
         control = CMSG_NXTHDR(const_cast<msghdr*>(&header), control)) {
        if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SO_RXQ_OVFL) continue;
        std::uint32_t dropped = 0;
        std::memcpy(&dropped, CMSG_DATA(control), sizeof dropped);
        // The socket's own running count (32 bits, wrapping): the newest datagram carries the newest.
        status.datagramsDroppedBySystem = dropped;
    }
}

// A datagram carries the count as it was when the datagram was queued, so the last one received misses
// every drop after it: all of them when the buffer stays full until the end, as it does while the handler
// waits for a blocked output. The socket's memory figures hold the count as it is now.
void UdpInterface::readSystemDrops(InterfaceStatus& snapshot) {
    std::array<std::uint32_t, SK_MEMINFO_VARS> memory{};
    socklen_t length = sizeof memory;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_MEMINFO, memory.data(), &length) != 0 ||
        length <= SK_MEMINFO_DROPS * sizeof(std::uint32_t))
        return;
    snapshot.datagramsDroppedBySystem = memory[SK_MEMINFO_DROPS];
}

// Said while the count grows, at most once every dropWarningInterval.
void UdpInterface::warnOfDrops() {
    if (status.datagramsDroppedBySystem <= dropsWarned) return;
    const auto now = std::chrono::steady_clock::now();
    if (lastDropWarning && now - *lastDropWarning < dropWarningInterval) return;
    spdlog::warn("[Receiver] (Interface {}) {} datagram(s) dropped by the system since the last report: the receive "
                 "buffer is full.",
                 status.label, status.datagramsDroppedBySystem - dropsWarned);
    dropsWarned = status.datagramsDroppedBySystem;
    lastDropWarning = now;
}

void UdpInterface::endOnError(const boost::system::error_code& error) {
    status.lastErrorText = error.message();
    spdlog::error("[Receiver] (Interface {}) Error ({}) has occured: {}", status.label, error.value(),
                  status.lastErrorText);
}

void UdpInterface::processDatagram(std::size_t slot, std::size_t octets, bool truncated) {
    // One time point for the record, the limiter, the status and the handler.
    const auto now = WallClock::now();
    senderEndpoint = canonicalEndpoint(senderEndpoint);
    const AddrPort peer{makeAddressKey(senderEndpoint.address()), senderEndpoint.port()};
    const auto match = matchRule(config.aclRules, peer.address);

    if (!match.allowed) {
        ++status.messagesDenied;
        status.octetsDenied += octets;
        refused.add(peer.address, now);
        const auto level = config.warnOnAclDeny ? spdlog::level::warn : spdlog::level::trace;
        if (spdlog::should_log(level))
            spdlog::log(level,
                        "[Receiver] (Interface {}) {} octet(s) from {} have been discarded. Rejected by the "
                        "interface ACL.",
                        status.label, octets, endpointText(senderEndpoint));
        return;
    }

    bool admitted = true;
    if (!history.records.empty()) {
        auto& record = history.records[recordFor(history, peer, now)];
        record.limit = match.limit; // the matching rule decides anew for every datagram
        admitted = admit(record, now, static_cast<std::uint32_t>(octets));
    }

    if (!admitted) {
        ++status.messagesDropped;
        status.octetsDropped += octets;
        if (spdlog::should_log(spdlog::level::trace))
            spdlog::trace("[Receiver] (Interface {}) {} octet(s) from {} have been discarded. Too many "
                          "messages/octets per second.",
                          status.label, octets, endpointText(senderEndpoint));
        return;
    }

    status.octetsAccepted += octets;
    ++status.messagesAccepted;
    status.mix.count(std::string_view(buffer.data() + slot * status.maxMessageSize, octets));
    status.lastMessageTime = now;
    totals.add(peer.address, now, 1, octets);
    if (spdlog::should_log(spdlog::level::trace))
        spdlog::trace("[Receiver] (Interface {}) {} octet(s) have been received from {}", status.label, octets,
                      endpointText(senderEndpoint));
    handler(now, InterfaceSource{status.kind, status.label, status.id}, peer,
            std::string_view(buffer.data() + slot * status.maxMessageSize, octets), truncated);
}

void UdpInterface::applyMaxMessageSize() {
    if (status.maxMessageSize == config.maxMessageSize) return;
    spdlog::debug("[Receiver] (Interface {}) Changing buffer size to accept maximum message size = {}.", status.label,
                  config.maxMessageSize);
    try {
        buffer.resize(batchSize * config.maxMessageSize);
    } catch (const std::bad_alloc&) {
        // The sizes still differ, so the change is tried again after the next datagram.
        status.maxMessageSize = static_cast<std::uint16_t>(buffer.size() / batchSize);
        spdlog::error("[Receiver] (Interface {}) Failed to change maximum message size to {}. Maximum message "
                      "size = {}.",
                      status.label, config.maxMessageSize, status.maxMessageSize);
        return;
    }
    status.maxMessageSize = config.maxMessageSize;
    spdlog::debug("[Receiver] (Interface {}) Maximum message size has been changed to {}.", status.label,
                  status.maxMessageSize);
}

} // namespace syslog
