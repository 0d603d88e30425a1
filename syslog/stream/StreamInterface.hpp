#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "syslog/core/AcceptShortage.hpp"
#include "syslog/core/AclRule.hpp"
#include "syslog/core/AddressTotals.hpp"
#include "syslog/core/Handlers.hpp"
#include "syslog/core/InterfaceReport.hpp"
#include "syslog/core/InterfaceStatus.hpp"
#include "syslog/core/LogThrottle.hpp"
#include "syslog/core/RefusedPeers.hpp"
#include "syslog/core/SessionHistory.hpp"
#include "syslog/core/TcpConfig.hpp"
#include "syslog/core/UdpConfig.hpp"
#include "syslog/stream/ProxyHeaderReader.hpp"
#include "syslog/stream/StreamSession.hpp"

namespace syslog {

// One listening TCP socket and the sessions of the clients it has accepted. Runs the accept loop,
// applies the access rules to every connection request, enforces the client limit (refusing the
// newcomer or evicting the oldest client), archives the records of departed clients, counts the
// traffic and hands every message to the receiver's handler. A derived class makes the sessions; its
// constructor starts the accept loop as its last step, and its destructor calls stop() first, since
// the loop calls createSession.
//
// Behind a load balancer (`config.proxy`), a connection is first checked against the trusted balancers,
// then waits for its PROXY protocol header; only then is it admitted like any other, as the client the
// header names: the access rules, the limits, the records and the sessions see that client alone. While
// it waits it already holds a place within the client limit, and may be evicted as the oldest: half a
// header must not let anyone hold connections beyond the limit.
class StreamInterface {
public:
    // `status.state`
    enum State : std::int32_t {
        Accepting = 0,     // an accept (or its retry timer) is outstanding
        StopRequested = 1, // stop() has cancelled the accept
        Stopped = 2,       // the loop has ended; the acceptor is closed
    };

    virtual ~StreamInterface();

    // True when the record names this interface's address text (byte for byte) and port.
    bool matches(const UdpConfig& record);

    // The mutex that guards the configuration; hold it around socketBufferSize() and update().
    std::mutex& configMutex() { return acceptMutex; }
    std::uint32_t socketBufferSize() const { return config.socketBufferSize; } // `configMutex()` held

    // Applies a record with the same address, port and socket buffer size in place; takes effect for the
    // next connection request and for sessions created afterwards. `configMutex()` held.
    void update(const TcpConfig& record);

    // Stops accepting, destroys every session and waits until the accept loop has ended. Call it from a
    // thread that does not run the I/O context: it needs those threads to complete what it cancels.
    void stop();

    // A copy of the counters and state, for monitoring and tests.
    InterfaceStatus statusSnapshot();
    // A copy of the archive of departed clients.
    SessionHistory historySnapshot();
    // A copy of the addresses that the access rules refused.
    std::vector<RefusedPeer> refusedPeers();
    // A copy of the running totals per address.
    std::vector<AddressTotal> addressTotals();
    // The records of the departed clients and of those still connected, for the reception report.
    std::vector<HistoryRecord> peerRecords();
    // The counters and peer records for the reception report, or nothing when one of the locks could
    // not be had before `deadline`: a session that waits for the output holds its own and the status lock.
    std::optional<InterfaceReport> reportBefore(std::chrono::steady_clock::time_point deadline);
    const std::string& label() const { return status.label; } // set at construction, never changed
    InterfaceKind kind() const { return status.kind; }
    InterfaceId id() const { return status.id; } // set at construction, never changed
    // The address and port the listening socket is bound to (the port the system chose for port 0).
    const boost::asio::ip::tcp::endpoint& boundEndpoint() const { return bound; }

protected:
    // Sets up the listening socket; throws boost::system::system_error naming the failed operation
    // ("open", "set_option", "bind", "listen"). The derived constructor starts the accept loop.
    StreamInterface(InterfaceKind kind, boost::asio::io_context& io, const TcpConfig& record, MessageHandler handler);

    // Makes the session of an admitted client. Called with `admissionMutex` and `acceptMutex` held;
    // `peerEndpoint` holds the client's endpoint, `balancerEndpoint` the balancer's it came through. The socket is
    // taken by the session once it is made: when making it fails early, the socket is still there for the caller to
    // shut the connection down.
    virtual std::unique_ptr<StreamSession> createSession(boost::asio::ip::tcp::socket&& socket,
                                                         const TrafficLimit& limit) = 0;

    // Called for every connection to be admitted before `acceptMutex` is taken, with `admissionMutex`
    // held, `peerEndpoint` filled and before the access rules are applied: work that may wait on a file
    // (checking a data file) belongs here, so that it never holds the accept path's lock, which new
    // clients and stop() need.
    virtual void prepareAdmission() {}

    // Starts one asynchronous accept. `acceptMutex` held.
    void startAccept();

    // The two callbacks bound into every session; they refer to this interface by plain pointer.
    SessionHandler sessionHandler();
    DiscardHandler discardHandler();
    SessionEventHandler eventHandler();

    boost::asio::io_context& io;
    std::mutex statusMutex; // guards the traffic counters of `status`, `totals` and calls of `handler`
    boost::asio::ip::tcp::endpoint acceptedEndpoint; // filled by each completed accept
    // Serialises the admissions: those of the accept loop, and those of the connections whose PROXY
    // protocol header has arrived. Taken before `acceptMutex`; guards the three members below.
    std::mutex admissionMutex;
    boost::asio::ip::tcp::endpoint peerEndpoint;                    // the client being admitted
    std::optional<boost::asio::ip::tcp::endpoint> balancerEndpoint; // the balancer it came through, if any
    std::chrono::steady_clock::time_point peerAcceptedAt;           // when its connection was accepted
    boost::asio::ip::tcp::endpoint localEndpoint;
    boost::asio::ip::tcp::acceptor acceptor;
    std::mutex acceptMutex; // guards the accept path: state, denials, last error, sessions, history, config
    InterfaceStatus status;
    // A connection from a balancer that waits for its PROXY protocol header, holding a place meanwhile.
    struct HeaderWait {
        std::shared_ptr<ProxyHeaderReader> reader;
        bool evicted = false;    // cancelled to make room: holds its connection until the reader's completion
        bool handedOver = false; // its header has come: its place has passed to its admission
    };

    AddressTotals totals; // what each address delivered, whether or not it still has a record; `statusMutex`
    std::vector<std::unique_ptr<StreamSession>> sessions; // in the order of admission, oldest first
    std::vector<HeaderWait> awaitingHeader;               // in the order of acceptance, oldest first
    SessionHistory history;                               // records of removed sessions, without index
    RefusedPeers refused;                                 // the addresses the access rules refused
    TcpConfig config;                                     // the common and stream settings in effect
    MessageHandler handler;
    std::shared_ptr<LogThrottle> logThrottle; // limits the lines about clients and refused connections

private:
    void onAccept(const boost::system::error_code& error, boost::asio::ip::tcp::socket socket);
    // Admits a connection as the client at `client`: prepareAdmission, then onNewConnection while accepting.
    // `waited` is the reader of a connection that has waited for its header, accepted at `acceptedAt`.
    void admit(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& client,
               const std::optional<boost::asio::ip::tcp::endpoint>& balancer,
               std::chrono::steady_clock::time_point acceptedAt, const ProxyHeaderReader* waited = nullptr);
    void onNewConnection(boost::asio::ip::tcp::socket socket, const ProxyHeaderReader* waited);
    // Takes the place of `waited` back from its wait, for its admission: false when it was evicted meanwhile
    // and must not be admitted. `acceptMutex` held.
    bool handOver(const ProxyHeaderReader& waited);
    // A connection at `acceptedEndpoint` that must bring a PROXY protocol header. `acceptMutex` held.
    void awaitProxyHeader(boost::asio::ip::tcp::socket socket);
    void onProxyHeader(ProxyHeaderReader& reader, ProxyHeaderReader::Arrival arrival);
    void rejectByAcl();
    // True when the newcomer may be accepted: there is a free place, or the oldest client present (a
    // session, or a connection that waits for its header) has been evicted to make one. `acceptMutex` held.
    bool makeRoom();
    // Evicts the present client accepted first; false when none could be. `acceptMutex` held.
    bool evictOldest();
    // Counts and logs a newcomer refused at the client limit; the caller closes it. `acceptMutex` held.
    void rejectAtLimit(const boost::asio::ip::tcp::endpoint& peer);
    void removeDisconnected();
    void archive(const HistoryRecord& record); // `acceptMutex` held
    void retryAcceptLater();
    void onRetryTimer(const boost::system::error_code& error);
    void endAccepting();
    void logOptions();
    void deliver(TimePoint time, const AddrPort& peer, std::span<const StreamMessage> messages);
    void countDiscarded(std::uint64_t octets);
    void countEvent(SessionEvent event);

    boost::asio::ip::tcp::endpoint bound;   // set once at construction
    boost::asio::deadline_timer retryTimer; // waits out a shortage of descriptors or memory before accepting again
    AcceptShortage shortage;                // what is said of such a shortage; `acceptMutex` held
};

} // namespace syslog
