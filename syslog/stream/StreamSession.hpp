#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "syslog/core/AclRule.hpp"
#include "syslog/core/Handlers.hpp"
#include "syslog/core/HistoryRecord.hpp"
#include "syslog/core/LogThrottle.hpp"
#include "syslog/core/TcpConfig.hpp"
#include "syslog/stream/StreamSplitter.hpp"
#include "syslog/stream/UnframedOctets.hpp"

namespace syslog {

// A client's endpoint, and that of the load balancer it came through, if any; and when its connection
// was accepted, which for a client behind a balancer is before the header that names it arrived.
struct ClientEndpoints {
    ClientEndpoints(const boost::asio::ip::tcp::endpoint& client) // NOLINT: a client that came directly
        : client(client) {}
    ClientEndpoints(const boost::asio::ip::tcp::endpoint& client,
                    const std::optional<boost::asio::ip::tcp::endpoint>& balancer,
                    std::chrono::steady_clock::time_point acceptedAt = std::chrono::steady_clock::now())
        : client(client)
        , balancer(balancer)
        , acceptedAt(acceptedAt) {}

    boost::asio::ip::tcp::endpoint client;
    std::optional<boost::asio::ip::tcp::endpoint> balancer;
    std::chrono::steady_clock::time_point acceptedAt = std::chrono::steady_clock::now();
};

// One connected client of a stream interface: reads its bytes, frames them into messages, applies
// its traffic limit, hands every message to the interface, and times the client out when idle.
// The interface owns the session and is the only one that destroys it. The session's own
// asynchronous operations refer to it by plain pointer; `pendingOperations` counts them so that the
// destructor can wait for their handlers.
class StreamSession {
public:
    // The session state, kept in `record.state`. It only ever moves forward.
    enum State : std::int32_t {
        Connecting = 0,    // constructed; a TLS handshake may be under way
        Connected = 1,     // established; one read outstanding
        Disconnecting = 2, // the operation in progress has been cancelled
        Disconnected = 3,  // shut down and closed; the interface may remove the session
    };

    virtual ~StreamSession();

    // Starts disconnecting a connected client; does nothing in any other state.
    virtual void disconnect() = 0;

    // Where the session stands for the client limit of its interface.
    enum class Standing {
        Present, // connecting or connected, not asked to leave
        Evicted, // asked to leave by evict(), its connection not closed yet
        Gone,    // its connection is closed, or it is leaving by itself
    };
    Standing standing();

    // Asks a client that is present to leave, to make room for a new one: whatever its state, its
    // connection is ended at once (a TLS handshake in progress is cut short). False when it is not present.
    virtual bool evict();

    // Ends the session as its destructor does, and waits until none of its handlers is left, so that
    // its record is final. Called without `mutex`, from a thread that does not run the I/O context.
    virtual void finish() = 0;

    // The state, read under `mutex`.
    std::int32_t currentState();

    // When the client's connection was accepted; set at construction. Any thread.
    std::chrono::steady_clock::time_point acceptedTime() const { return acceptedAt; }

    // A copy of the client's record as it stands, taken under `mutex`.
    HistoryRecord currentRecord();
    // The same, or nothing when `mutex` could not be had before `deadline`.
    std::optional<HistoryRecord> recordBefore(std::chrono::steady_clock::time_point deadline);

    // The client's record once the session is Disconnected and none of its handlers is still to run;
    // empty before that. A session that has returned a record may be destroyed on any thread, an I/O
    // thread included, without waiting.
    std::optional<HistoryRecord> finalRecord();

protected:
    using Transport = boost::asio::ip::tcp::socket::lowest_layer_type;

    // How the transport reads: drain() asks it for up to `perTurn` reads in a row.
    struct Reads {
        UnframedOctets::Window window; // PerThread unless a read may be outstanding between turns
        std::size_t size;              // the room a read gets at least, behind the kept octets
        int perTurn;                   // reads in a row for one client before the others get their turn
        bool shortReadEmpties;         // a read that leaves room has taken all the transport had
    };

    // `config` is read during construction only. `logThrottle` (the interface's, which outlives the
    // session) limits the session's warnings and errors; without one every line is logged.
    StreamSession(boost::asio::io_context& io, std::string_view kind, const ClientEndpoints& peer,
                  const TcpConfig& config, const Reads& reads, const TrafficLimit& limit, SessionHandler onMessage,
                  DiscardHandler onDiscarded, LogThrottle* logThrottle = nullptr, SessionEventHandler onEvent = {});

    // Cancels the operation in progress and moves the state to Disconnecting. `mutex` held.
    virtual void cancel() = 0;
    // Reads what the transport holds into `room` without waiting: would_block when it holds nothing.
    // `mutex` held.
    virtual std::size_t readSome(std::span<char> room, boost::system::error_code& error) = 0;

    // The rest expects `mutex` held, except where said otherwise.

    // The connection is established: Connected, with the start time in `record`.
    void onConnected();
    // Starts a timer wait; its expiry cancels the session if the state has not changed meanwhile.
    void armTimer(std::chrono::microseconds duration);
    void cancelTimer();
    // Shuts down and closes the transport (errors ignored) and marks the session Disconnected.
    void finishDisconnect(Transport& socket);
    // Returns once no handler of the session is pending. Called without `mutex`.
    void waitForPendingOperations();
    // True when a warning or error about this client may be logged now. Any thread.
    bool mayLog() { return logThrottle == nullptr || logThrottle->admit(); }
    // Tells the interface what happened, for its counts.
    void report(SessionEvent event) {
        if (onEvent) onEvent(event);
    }

    // One turn of reading: reads what the transport has, up to its `reads.perTurn`, frames it, hands the
    // messages over and keeps the rest of an incomplete frame. `error` ends the wait that started the
    // turn; `landed` is the count of octets that an asynchronous read has already put into
    // `unframed.room()`, the turn's first read. True when the next wait or read is to be started, false
    // when the session must end (the last pass over what was kept has then been made).
    bool drain(boost::system::error_code error, std::optional<std::size_t> landed);
    // Frames and handles every message in `view`, moving it past what was consumed: an accepted one is
    // kept for the read's delivery, at the time `now`. The rest of a frame cut to the largest size is
    // skipped, across reads, unless the session is to end on it. False when the session must end (a
    // message was truncated and not skipped).
    bool processMessages(std::string_view& view, bool moreMayFollow, TimePoint now);
    // Handles a completed read of `octets` octets into `unframed.room()` (open): frames them behind the
    // kept octets and keeps what is left of an incomplete frame for the next read. True when the next
    // read is to be started, false when the session must end.
    bool onReadComplete(const boost::system::error_code& error, std::size_t octets);
    // The last pass over the kept octets, for a session that kestrun ends itself: an incomplete message
    // is delivered as at the end of the stream.
    void deliverKept();

    StreamSplitter splitter;
    OversizeAction oversizeAction;         // what becomes of the rest of a message longer than maxSize
    HistoryRecord record;                  // counters, limiter, peer and state; archived by the interface
    std::size_t windowSize;                // one largest frame with its length field or its delimiter
    Reads reads;                           // TLS lowers `perTurn` to 1 when its socket cannot read ahead
    UnframedOctets unframed;               // the read window, an incomplete frame and the skip of a cut one
    std::chrono::microseconds idleTimeout; // 0: no idle timeout
    boost::asio::deadline_timer timer;     // idle timeout; TLS also times its handshake and shutdown
    SessionHandler onMessage;
    DiscardHandler onDiscarded;
    LogThrottle* logThrottle; // may be null
    SessionEventHandler onEvent;
    bool evicted = false;               // evict() has asked the client to leave
    std::int32_t pendingOperations = 0; // started operations whose handlers have not finished
    std::mutex mutex;                   // guards every member after construction
    // TCP/192.0.2.7:999, the subject of every "(Client {})" line; "TCP/192.0.2.7:999 via 127.0.0.1:40000"
    // for a client that came through a load balancer.
    std::string label;
    std::chrono::steady_clock::time_point acceptedAt; // for the duration line and the order of eviction

private:
    void onTimer(const boost::system::error_code& error, std::int32_t armedState);
    // onReadComplete() but for handing over the messages and keeping the rest.
    bool frameRead(const boost::system::error_code& error, std::string_view& data, std::size_t octets, TimePoint now);
    // Frames `data` window by window: see onReadComplete().
    bool frameWindows(std::string_view& data, TimePoint now);
    void lastPass(std::string_view view, TimePoint now);
    void warnOfSkippedRest();
    void warnOfDisconnection();
    void warnOfRecommendation();
};

} // namespace syslog
