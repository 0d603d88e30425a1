#include "syslog/stream/StreamSession.hpp"

#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <spdlog/spdlog.h>

#include "syslog/core/EndpointText.hpp"
#include "syslog/core/PatientLock.hpp"
#include "syslog/core/WallClock.hpp"

namespace syslog {

namespace {

// The messages of the read being handled, handed over together once it has been framed. One list per
// thread: a read is handled from start to end on the thread that completed it.
std::vector<StreamMessage>& readBatch() {
    thread_local std::vector<StreamMessage> batch;
    return batch;
}

// A frame whose message fits takes at most 6 octets for its length field and space (5 digits);
// without octet counting one octet is left for the delimiter behind a message of the largest size.
// When the rest of an oversized frame is skipped, the window also holds the 7 octets of a six-digit
// length field in front of the largest message, so that such a frame is cut like any other.
std::size_t windowSizeOf(const TcpConfig& config) {
    if (!config.detectOctetCounting) return std::size_t{config.maxMessageSize} + 1;
    return std::size_t{config.maxMessageSize} + (config.oversizeAction == OversizeAction::Skip ? 7 : 6);
}

} // namespace

StreamSession::StreamSession(boost::asio::io_context& io, std::string_view kind, const ClientEndpoints& peer,
                             const TcpConfig& config, const Reads& reads, const TrafficLimit& limit,
                             SessionHandler onMessage, DiscardHandler onDiscarded, LogThrottle* logThrottle,
                             SessionEventHandler onEvent)
    : splitter{config.maxMessageSize, config.detectOctetCounting, config.splitOnCrLf}
    , oversizeAction(config.oversizeAction)
    , windowSize(windowSizeOf(config))
    , reads(reads)
    , unframed(reads.window, windowSize, reads.size)
    , idleTimeout(std::chrono::seconds(config.idleDisconnectSeconds))
    , timer(io)
    , onMessage(std::move(onMessage))
    , onDiscarded(std::move(onDiscarded))
    , logThrottle(logThrottle)
    , onEvent(std::move(onEvent))
    , label(makeLabel(kind, peer.client))
    , acceptedAt(peer.acceptedAt) {
    if (peer.balancer) label += " via " + endpointText(*peer.balancer);
    // When the rest of a long message is skipped, a message of exactly the largest size waits for the
    // octet behind it: the rest of a longer one must not be framed as a message of its own.
    splitter.holdAtLargestSize = oversizeAction == OversizeAction::Skip;
    record.state = Connecting;
    record.peer = AddrPort{makeAddressKey(peer.client.address()), peer.client.port()};
    record.limit = limit;
    spdlog::debug("[Receiver] (Client {}) Connection has been accepted.", label);
}

StreamSession::~StreamSession() = default;

std::int32_t StreamSession::currentState() {
    std::lock_guard lock(mutex);
    return record.state;
}

StreamSession::Standing StreamSession::standing() {
    std::lock_guard lock(mutex);
    if (record.state == Disconnected) return Standing::Gone;
    if (evicted) return Standing::Evicted;
    return record.state == Disconnecting ? Standing::Gone : Standing::Present;
}

bool StreamSession::evict() {
    {
        std::lock_guard lock(mutex);
        if (evicted || record.state != Connected) return false;
        evicted = true;
    }
    disconnect();
    return true;
}

HistoryRecord StreamSession::currentRecord() {
    std::lock_guard lock(mutex);
    return record;
}

std::optional<HistoryRecord> StreamSession::recordBefore(std::chrono::steady_clock::time_point deadline) {
    const auto lock = lockBefore(mutex, deadline);
    if (!lock.owns_lock()) return std::nullopt;
    return record;
}

std::optional<HistoryRecord> StreamSession::finalRecord() {
    std::lock_guard lock(mutex);
    if (record.state != Disconnected || pendingOperations != 0) return std::nullopt;
    return record;
}

void StreamSession::onConnected() {
    record.state = Connected;
    record.started = WallClock::now();
    spdlog::trace("[Receiver] (Client {}) Client has been connected.", label);
}

void StreamSession::armTimer(std::chrono::microseconds duration) {
    const auto expiry =
        boost::posix_time::microsec_clock::universal_time() + boost::posix_time::microseconds(duration.count());
    // A wait still registered completes with operation_aborted; its handler keeps its own count.
    boost::system::error_code ignored;
    timer.cancel(ignored);
    timer.expires_at(expiry, ignored);
    ++pendingOperations;
    const std::int32_t armedState = record.state;
    timer.async_wait([this, armedState](const boost::system::error_code& error) { onTimer(error, armedState); });
}

void StreamSession::cancelTimer() {
    boost::system::error_code error;
    timer.cancel(error);
    if (error && mayLog())
        spdlog::error("[Receiver] (Client {}) Error ({}) has occured while canceling the operation: {}", label,
                      error.value(), error.message());
}

void StreamSession::onTimer(const boost::system::error_code& error, std::int32_t armedState) {
    std::lock_guard lock(mutex);
    // A wait that expired just as a read completed may still arrive with success after the read has
    // armed the timer anew; the later expiry tells that this one is stale.
    const bool expired = timer.expires_at() <= boost::posix_time::microsec_clock::universal_time();
    if (!error && record.state == armedState && expired) {
        spdlog::trace("[Receiver] (Client {}) A timeout has occured.", label);
        if (armedState == Connected) report(SessionEvent::IdleTimeout);
        if (armedState == Connecting) report(SessionEvent::HandshakeFailedOtherwise);
        cancel();
    }
    --pendingOperations;
}

void StreamSession::finishDisconnect(Transport& socket) {
    record.state = Disconnected;
    record.ended = WallClock::now();
    boost::system::error_code ignored;
    if (socket.is_open()) socket.shutdown(boost::asio::socket_base::shutdown_both, ignored);
    socket.close(ignored);
    spdlog::trace("[Receiver] (Client {}) Client has been disconnected.", label);
    spdlog::debug("[Receiver] (Client {}) Connection has ended: {} message(s) and {} octet(s) accepted, {} "
                  "message(s) refused, in {:.3f} s.",
                  label, record.messagesAccepted, record.octetsAccepted, record.messagesRefused,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - acceptedAt).count());
}

void StreamSession::waitForPendingOperations() {
    // Poll rather than wait on a condition: the handlers we wait for run on I/O threads and need
    // `mutex`, so we hold it only for the moment of each look. The first look comes before any pause,
    // since a finished session is removed on an I/O thread that must not sleep for it.
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (pendingOperations == 0) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool StreamSession::processMessages(std::string_view& view, bool moreMayFollow, TimePoint now) {
    // Asked once per read: spdlog looks up its logger on every call, even for a line it drops.
    const bool tracing = spdlog::should_log(spdlog::level::trace);
    while (!view.empty()) {
        if (unframed.skipping()) {
            unframed.skipCutFrame(splitter, view);
            continue;
        }
        bool truncated = false;
        FrameRest rest;
        const auto message = splitter.split(view, moreMayFollow, truncated, rest);
        if (message.empty()) return true;

        const auto length = static_cast<std::uint32_t>(message.size());
        if (admit(record, now, length)) {
            if (tracing)
                spdlog::trace("[Receiver] (Client {}) A message has been received ({} octet(s)).", label, length);
            readBatch().push_back({message, truncated});
        } else {
            if (tracing)
                spdlog::trace("[Receiver] (Client {}) A message ({} octet(s)) has been discarded. Too many "
                              "messages/octets per second.",
                              label, length);
            onDiscarded(length);
        }

        if (truncated) {
            report(SessionEvent::Truncation);
            // The length field or the next delimiter tells where the cut frame ends: skipping up to
            // there brings the framing back in step without losing what the client sent after it.
            if (oversizeAction == OversizeAction::Skip && !rest.empty()) {
                unframed.startSkipping(rest);
                warnOfSkippedRest();
                continue;
            }
            warnOfDisconnection();
            return false;
        }
    }
    return true;
}

void StreamSession::warnOfSkippedRest() {
    if (mayLog())
        spdlog::warn("[Receiver] (Client {}) The message was truncated because it exceeded the maximum size allowed. "
                     "The rest of it has been skipped.",
                     label);
    warnOfRecommendation();
    if (mayLog())
        spdlog::info("[Receiver] (Client {}) Messages of up to {} octets are accepted: raise --max-len (at most "
                     "65515) to receive longer ones.",
                     label, splitter.maxSize);
}

void StreamSession::warnOfDisconnection() {
    // The rest of the frame is still in the stream, and (with --oversize disconnect, or at the end of
    // the stream) the session ends here: only a new connection starts in step.
    if (mayLog())
        spdlog::warn("[Receiver] (Client {}) The message was truncated because it exceeded the maximum size allowed. "
                     "The client will be disconnected to resynchronize.",
                     label);
    warnOfRecommendation();
}

void StreamSession::warnOfRecommendation() {
    if (mayLog())
        spdlog::warn("[Receiver] (Client {}) Recommendation: Check the stream splitter options, increase the maximum "
                     "message size, or limit the size of messages on the client.",
                     label);
}

void StreamSession::lastPass(std::string_view view, TimePoint now) {
    processMessages(view, false, now);
}

// A read may bring far more than one frame, but the framing sees at most one window of `windowSize`
// octets at a time, starting at the first octet not framed yet: every message is cut, and every
// truncation found, exactly as if the reads had been that small. A large read only lets one
// completion handle many messages.
bool StreamSession::frameWindows(std::string_view& data, TimePoint now) {
    for (;;) {
        auto window = data.substr(0, windowSize);
        const bool lastWindow = window.size() == data.size();
        const std::size_t framed = window.size();
        if (!processMessages(window, true, now)) {
            lastPass(window, now);
            return false;
        }
        const std::size_t consumed = framed - window.size();
        data.remove_prefix(consumed);
        if (consumed == 0 && framed == windowSize) {
            // A full window that holds no frame (only a six-digit length field does that) can never
            // be framed: the session ends as if the stream had.
            lastPass(window, now);
            return false;
        }
        if (lastWindow) return true;
    }
}

bool StreamSession::drain(boost::system::error_code error, std::optional<std::size_t> landed) {
    unframed.open();
    bool goesOn = true;
    for (int read = 0; goesOn && read < reads.perTurn; ++read) {
        const std::size_t room = unframed.room().size();
        std::size_t octets = 0;
        if (landed)
            octets = *std::exchange(landed, std::nullopt);
        else if (!error)
            octets = readSome(unframed.room(), error);
        if (error == boost::asio::error::would_block) {
            if (octets == 0) break;
            error = {}; // data came before the transport ran dry: framed now, and the next read finds it dry
        }
        goesOn = onReadComplete(error, octets);
        // A read that left room has emptied the transport: wait for more rather than ask again.
        if (reads.shortReadEmpties && octets < room) break;
    }
    unframed.close();
    return goesOn;
}

void StreamSession::deliverKept() {
    if (unframed.held().empty()) return;
    unframed.open();
    onReadComplete(boost::asio::error::operation_aborted, 0);
    unframed.close();
}

bool StreamSession::onReadComplete(const boost::system::error_code& error, std::size_t octets) {
    // The messages of one read arrived together: they share one reception time, and go to the
    // interface together.
    const auto now = WallClock::now();
    auto& batch = readBatch();
    batch.clear();
    auto data = unframed.arrived(octets);
    const bool goesOn = frameRead(error, data, octets, now);
    if (!batch.empty()) onMessage(now, record.peer, batch);
    // The messages point into the window: only once they are handed over may the rest move to its front.
    if (goesOn)
        unframed.keep(data);
    else
        unframed.clear();
    return goesOn;
}

bool StreamSession::frameRead(const boost::system::error_code& error, std::string_view& data, std::size_t octets,
                              TimePoint now) {
    if (!error) {
        spdlog::trace("[Receiver] (Client {}) {} octet(s) have been received.", label, octets);
        return frameWindows(data, now);
    }

    if (error != boost::asio::error::eof && error != boost::asio::error::operation_aborted && mayLog())
        spdlog::error("[Receiver] (Client {}) Error ({}) has occured: {}", label, error.value(), error.message());
    lastPass(data, now);
    return false;
}

} // namespace syslog
