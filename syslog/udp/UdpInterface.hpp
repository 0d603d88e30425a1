#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "syslog/core/AddressTotals.hpp"
#include "syslog/core/Handlers.hpp"
#include "syslog/core/InterfaceReport.hpp"
#include "syslog/core/InterfaceStatus.hpp"
#include "syslog/core/RefusedPeers.hpp"
#include "syslog/core/SessionHistory.hpp"
#include "syslog/core/UdpConfig.hpp"

namespace syslog {

// One listening UDP socket; every datagram is one message. Exactly one receive step is outstanding at
// a time, so the datagrams of one interface are handled one after the other, with `mutex` held.
//
// A receive step waits until the socket is readable, then takes the datagrams that are waiting, up to
// a batch, with one system call, and handles them one after the other without going back to the event
// loop. The loop therefore runs other work, such as writing out what the handler printed, once the
// socket has nothing more to give, and not after every datagram.
//
// A history size of 0 leaves no slot for a peer record: the access rules still apply, but datagrams
// are then delivered without the per-peer traffic limit, and no record is kept.
class UdpInterface {
public:
    enum State : std::int32_t { Receiving = 0, StopRequested = 1, Stopped = 2 };

    // Throws boost::system::system_error ("open", "set_option", "bind") when the socket cannot be set up.
    UdpInterface(boost::asio::io_context& io, const UdpConfig& config, MessageHandler handler);
    ~UdpInterface(); // cancels the receive and waits for its completion

    UdpInterface(const UdpInterface&) = delete;
    UdpInterface& operator=(const UdpInterface&) = delete;

    // The configuration mutex: whoever reads `configuration()` or calls `update` holds it.
    [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex); }
    const UdpConfig& configuration() const { return config; } // called with `mutex` held
    // Takes a record with the same address, port and socket buffer size; called with `mutex` held.
    void update(const UdpConfig& record);

    std::uint16_t localPort() const { return localEndpoint.port(); } // the bound port, also when 0 was asked
    InterfaceStatus currentStatus();                                 // a copy, taken under `mutex`
    SessionHistory currentHistory();                                 // a copy, taken under `mutex`
    std::vector<RefusedPeer> refusedPeers();                         // a copy, taken under `mutex`
    std::vector<AddressTotal> addressTotals();                       // a copy, taken under `mutex`
    // The counters and peer records for the reception report, or nothing when `mutex` could not be had
    // before `deadline`: a handler that waits for the output holds it.
    std::optional<InterfaceReport> reportBefore(std::chrono::steady_clock::time_point deadline);
    const std::string& label() const { return status.label; } // set at construction, never changed
    InterfaceKind kind() const { return status.kind; }
    InterfaceId id() const { return status.id; } // set at construction, never changed

private:
    enum class Drained { Empty, BatchFull, Failed };

    void startReceive();
    void continueReceive();
    void onReadable(const boost::system::error_code& error);
    Drained receiveWaiting();
    // `truncated`: the datagram was longer than its slot and has been cut to it.
    void processDatagram(std::size_t slot, std::size_t octets, bool truncated);
    void endOnError(const boost::system::error_code& error);
    void countDrops(const msghdr& header);
    // Sets the snapshot's drop count to the socket's count as it is now; leaves it when that cannot be read.
    void readSystemDrops(InterfaceStatus& snapshot); // `mutex` held
    void warnOfDrops();
    void applyMaxMessageSize();

    boost::asio::ip::udp::endpoint senderEndpoint; // filled by each receive
    boost::asio::ip::udp::endpoint localEndpoint;
    boost::asio::ip::udp::socket socket;
    std::vector<char> buffer; // batchSize slots, each as long as the maximum message size in effect
    std::mutex mutex;         // guards everything below and the receive loop
    InterfaceStatus status;   // status.maxMessageSize == the length of a slot of `buffer`
    SessionHistory history;   // indexed by peer
    RefusedPeers refused;     // the addresses the access rules refused
    AddressTotals totals;     // what each address delivered, whether or not it still has a record
    UdpConfig config;         // replaced by update()
    MessageHandler handler;

    std::uint64_t dropsWarned = 0; // the drop count at the last warning
    std::optional<std::chrono::steady_clock::time_point> lastDropWarning;

    static constexpr std::size_t batchSize = 32; // datagrams taken per receive step at most
    static constexpr std::chrono::seconds dropWarningInterval{10};
    // Room for the control message that carries the drop count.
    using DropCountControl = std::array<char, CMSG_SPACE(sizeof(std::uint32_t))>;
};

} // namespace syslog
