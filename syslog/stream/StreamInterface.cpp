#include "syslog/stream/StreamInterface.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "syslog/core/AccessControl.hpp"
#include "syslog/core/AddressRange.hpp"
#include "syslog/core/EndpointText.hpp"
#include "syslog/core/IpAddress.hpp"
#include "syslog/core/ListeningSocket.hpp"
#include "syslog/core/PatientLock.hpp"

namespace syslog {

namespace {

void throwOn(const boost::system::error_code& error, const char* operation) {
    if (error) throw boost::system::system_error(error, operation);
}

// A refused or unusable connection: the client learns nothing but the close.
void closeConnection(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(boost::asio::socket_base::shutdown_both, ignored);
    socket.close(ignored);
}

constexpr auto acceptRetryDelay = boost::posix_time::milliseconds(100);

} // namespace

StreamInterface::StreamInterface(InterfaceKind kind, boost::asio::io_context& io, const TcpConfig& record,
                                 MessageHandler handler)
    : io(io)
    , localEndpoint(boost::asio::ip::make_address(record.localAddress), record.port)
    , acceptor(io)
    , config(record)
    , handler(std::move(handler))
    , retryTimer(io) {
    status.kind = kind;
    status.id = nextInterfaceId();
    status.label = makeLabel(kindName(kind), localEndpoint);
    status.created = WallClock::now();
    logThrottle = std::make_shared<LogThrottle>(io, status.label);

    openAndBind(acceptor, localEndpoint);
    boost::system::error_code error;
    bound = acceptor.local_endpoint(error);
    if (config.socketBufferSize != 0)
        applyReceiveBufferSize(acceptor.native_handle(), config.socketBufferSize, status.label, ListenerKind::Stream);

    status.maxMessageSize = config.maxMessageSize;
    status.maxClients = config.maxClients;
    status.proxy = config.proxy;
    logOptions();
    resizeHistory(history, config.historySize, status.label);

    acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
    throwOn(error, "listen");
}

StreamInterface::~StreamInterface() = default;

bool StreamInterface::matches(const UdpConfig& record) {
    std::lock_guard lock(acceptMutex);
    return record.localAddress == config.localAddress && record.port == config.port;
}

void StreamInterface::update(const TcpConfig& record) {
    config = record;
    status.maxMessageSize = config.maxMessageSize;
    status.maxClients = config.maxClients;
    status.proxy = config.proxy;
    logOptions();
    resizeHistory(history, config.historySize, status.label);
}

void StreamInterface::logOptions() {
    spdlog::info("[Receiver] (Interface {}) Maximum message size = {}. Maximum number of concurrent clients = {}.",
                 status.label, config.maxMessageSize, config.maxClients);
    if (config.evictOldestClient)
        spdlog::debug("[Receiver] (Interface {}) Option: Disconnect the oldest client to accept a new one = {}.",
                      status.label, config.evictOldestClient);
    if (config.idleDisconnectSeconds != 0)
        spdlog::debug("[Receiver] (Interface {}) Option: Disconnect client if no messages have been received for {} "
                      "seconds.",
                      status.label, config.idleDisconnectSeconds);
    spdlog::debug("[Receiver] (Interface {}) Options: Use CR and/or LF to split stream = {}. Detect octet-counting "
                  "algorithm = {}.",
                  status.label, config.splitOnCrLf, config.detectOctetCounting);
    if (config.proxy)
        spdlog::info("[Receiver] (Interface {}) Every connection comes from a load balancer and starts with a PROXY "
                     "protocol header, within {} ms; {} range(s) of trusted balancers.",
                     status.label, config.proxyHeaderTimeoutMs, config.trustedBalancers.size());
    logAclSummary(status.label, config.aclRules);
}

void StreamInterface::stop() {
    std::vector<std::unique_ptr<StreamSession>> leaving;
    {
        std::lock_guard lock(acceptMutex);
        if (status.state == Accepting) {
            status.state = StopRequested;
            boost::system::error_code error;
            acceptor.cancel(error);
            if (error)
                spdlog::error("[Receiver] (Interface {}) Error ({}) has occured while canceling the operation: {}",
                              status.label, error.value(), error.message());
            // The loop may be waiting out a shortage instead of accepting.
            retryTimer.cancel(error);
        }
        // Each removes itself once its completion has run.
        for (auto& wait : awaitingHeader)
            wait.reader->cancel();
        // Taken out under the lock; destroyed without it, since each destructor waits for handlers that
        // run on the I/O threads.
        leaving.swap(sessions);
    }
    // Every client is asked to leave first, so that their shutdowns run side by side: a TLS client that
    // never answers the close alert holds its session for the whole TLS timeout, and one after another
    // the stop would take that timeout once per client.
    for (auto& session : leaving)
        session->disconnect();
    // Kept like those of departed clients, for the report of the interface's last state.
    for (auto& session : leaving) {
        session->finish();
        std::lock_guard lock(acceptMutex);
        archive(session->currentRecord());
    }
    for (auto& session : leaving)
        session.reset();
    logThrottle->stop();

    // Poll rather than wait on a condition: the completion that marks us Stopped runs on an I/O thread
    // and needs `acceptMutex`.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard lock(acceptMutex);
        if (status.state == Stopped && awaitingHeader.empty()) return;
    }
}

InterfaceStatus StreamInterface::statusSnapshot() {
    std::lock_guard acceptLock(acceptMutex);
    std::lock_guard statusLock(statusMutex);
    return status;
}

SessionHistory StreamInterface::historySnapshot() {
    std::lock_guard lock(acceptMutex);
    return history;
}

std::vector<RefusedPeer> StreamInterface::refusedPeers() {
    std::lock_guard lock(acceptMutex);
    return refused.entries();
}

std::vector<AddressTotal> StreamInterface::addressTotals() {
    std::lock_guard lock(statusMutex);
    return totals.entries();
}

std::vector<HistoryRecord> StreamInterface::peerRecords() {
    std::lock_guard lock(acceptMutex);
    std::vector<HistoryRecord> records(history.records.begin(),
                                       history.records.begin() + static_cast<std::ptrdiff_t>(history.filled));
    for (auto& session : sessions)
        records.push_back(session->currentRecord());
    return records;
}

std::optional<InterfaceReport> StreamInterface::reportBefore(std::chrono::steady_clock::time_point deadline) {
    const auto acceptLock = lockBefore(acceptMutex, deadline);
    if (!acceptLock.owns_lock()) return std::nullopt;
    InterfaceReport report;
    {
        const auto statusLock = lockBefore(statusMutex, deadline);
        if (!statusLock.owns_lock()) return std::nullopt;
        report.status = status;
        report.totals = totals.entries();
    }
    report.peers.assign(history.records.begin(), history.records.begin() + static_cast<std::ptrdiff_t>(history.filled));
    report.refused = refused.entries();
    for (auto& session : sessions) {
        auto record = session->recordBefore(deadline);
        if (!record) return std::nullopt;
        report.peers.push_back(*record);
    }
    report.taken = WallClock::now();
    return report;
}

void StreamInterface::startAccept() {
    acceptor.async_accept(acceptedEndpoint,
                          [this](const boost::system::error_code& error, boost::asio::ip::tcp::socket socket) {
                              onAccept(error, std::move(socket));
                          });
}

void StreamInterface::onAccept(const boost::system::error_code& error, boost::asio::ip::tcp::socket socket) {
    acceptedEndpoint = canonicalEndpoint(acceptedEndpoint);
    bool proxied = false;
    if (!error) {
        std::lock_guard lock(acceptMutex);
        proxied = config.proxy;
    }
    if (!error && !proxied) admit(std::move(socket), acceptedEndpoint, std::nullopt, std::chrono::steady_clock::now());
    std::lock_guard lock(acceptMutex);
    if (!error && status.state == Accepting) {
        if (const auto ended = shortage.accepted(AcceptShortage::Clock::now()))
            spdlog::info("[Receiver] (Interface {}) Accepting has been resumed after {} failed attempt(s) in {} ms.",
                         status.label, ended->failures, ended->duration.count());
        if (proxied) awaitProxyHeader(std::move(socket));
        startAccept();
        return;
    }
    if (error && error != boost::asio::error::operation_aborted) {
        if (status.state == Accepting && AcceptShortage::isShortage(error)) {
            // Retried every few tenths of a second for as long as the shortage lasts: said once, not each time.
            if (shortage.failed(AcceptShortage::Clock::now())) {
                spdlog::error("[Receiver] (Interface {}) Error ({}) has occured: {}", status.label, error.value(),
                              error.message());
                spdlog::warn("[Receiver] (Interface {}) Accepting has been paused. New connection requests wait "
                             "until descriptors or memory are available again.",
                             status.label);
            }
            retryAcceptLater();
            return;
        }
        spdlog::error("[Receiver] (Interface {}) Error ({}) has occured: {}", status.label, error.value(),
                      error.message());
        status.lastErrorText = error.message();
    }
    // A connection accepted after a stop request is closed with `socket`.
    endAccepting();
}

void StreamInterface::retryAcceptLater() {
    boost::system::error_code ignored;
    retryTimer.expires_at(boost::posix_time::microsec_clock::universal_time() + acceptRetryDelay, ignored);
    retryTimer.async_wait([this](const boost::system::error_code& error) { onRetryTimer(error); });
}

void StreamInterface::onRetryTimer(const boost::system::error_code& error) {
    std::lock_guard lock(acceptMutex);
    if (!error && status.state == Accepting) {
        startAccept();
        return;
    }
    endAccepting();
}

void StreamInterface::endAccepting() {
    status.state = Stopped;
    boost::system::error_code ignored;
    acceptor.close(ignored);
}

void StreamInterface::admit(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& client,
                            const std::optional<boost::asio::ip::tcp::endpoint>& balancer,
                            std::chrono::steady_clock::time_point acceptedAt, const ProxyHeaderReader* waited) {
    std::lock_guard admission(admissionMutex);
    peerEndpoint = client;
    balancerEndpoint = balancer;
    peerAcceptedAt = acceptedAt;
    prepareAdmission();
    std::lock_guard lock(acceptMutex);
    // A connection admitted after a stop request is closed with `socket`.
    if (status.state == Accepting) onNewConnection(std::move(socket), waited);
}

void StreamInterface::awaitProxyHeader(boost::asio::ip::tcp::socket socket) {
    // Only a balancer may say who the client is: anyone else could claim any address.
    if (!inRanges(config.trustedBalancers, makeAddressKey(acceptedEndpoint.address()))) {
        ++status.connectionsNotFromBalancer;
        if (logThrottle->admit())
            spdlog::warn("[Receiver] (Interface {}) A client request from {} has been refused. It is not from a "
                         "trusted load balancer (--trusted-proxy).",
                         status.label, endpointText(acceptedEndpoint));
        closeConnection(socket);
        return;
    }
    // The connection holds a place from now on: the header may never come.
    if (!makeRoom()) {
        rejectAtLimit(acceptedEndpoint);
        closeConnection(socket);
        return;
    }
    auto reader = std::make_shared<ProxyHeaderReader>(
        io, std::move(socket), acceptedEndpoint, std::chrono::milliseconds(config.proxyHeaderTimeoutMs), status.label,
        logThrottle.get(),
        [this](ProxyHeaderReader& reader, ProxyHeaderReader::Arrival arrival) { onProxyHeader(reader, arrival); });
    awaitingHeader.push_back({reader});
    reader->start();
}

void StreamInterface::onProxyHeader(ProxyHeaderReader& reader, ProxyHeaderReader::Arrival arrival) {
    if (arrival == ProxyHeaderReader::Arrival::Client) {
        std::optional<boost::asio::ip::tcp::endpoint> balancer;
        if (reader.named()) balancer = reader.balancer();
        admit(std::move(reader.connection()), reader.client(), balancer, reader.acceptedAt(), &reader);
    }
    std::lock_guard lock(acceptMutex);
    if (arrival == ProxyHeaderReader::Arrival::Refused) ++status.proxyHeadersRefused;
    // The reader's own pending handler keeps it until this completion has returned.
    std::erase_if(awaitingHeader, [&](const auto& wait) { return wait.reader.get() == &reader; });
}

bool StreamInterface::handOver(const ProxyHeaderReader& waited) {
    for (auto& wait : awaitingHeader) {
        if (wait.reader.get() != &waited) continue;
        wait.handedOver = true;
        return !wait.evicted;
    }
    return true;
}

void StreamInterface::onNewConnection(boost::asio::ip::tcp::socket socket, const ProxyHeaderReader* waited) {
    if (spdlog::should_log(spdlog::level::trace))
        spdlog::trace("[Receiver] (Interface {}) New connection request from {}...", status.label,
                      endpointText(peerEndpoint));
    // A connection that waited for its header has held a place since its accept, which passes to it now;
    // one evicted meanwhile has given its place to a newcomer already.
    if (waited != nullptr && !handOver(*waited)) {
        closeConnection(socket);
        return;
    }

    const auto match = matchRule(config.aclRules, makeAddressKey(peerEndpoint.address()));
    if (!match.allowed) {
        rejectByAcl();
        closeConnection(socket);
        return;
    }

    // Counted after the removal: a departed client no longer takes a place.
    removeDisconnected();
    if (!makeRoom()) {
        rejectAtLimit(peerEndpoint);
        closeConnection(socket);
        return;
    }

    try {
        // Reserved first, so that a made session is never dropped (and destroyed here, on an I/O thread,
        // with its read outstanding) by a failing append.
        sessions.reserve(sessions.size() + 1);
        sessions.push_back(createSession(std::move(socket), match.limit));
        ++status.connectionsAccepted;
    } catch (const std::exception& error) {
        if (logThrottle->admit())
            spdlog::error("[Receiver] (Interface {}) Failed to create session for new client: {}", status.label,
                          error.what());
        closeConnection(socket);
        return;
    }
    spdlog::trace("[Receiver] (Interface {}) {} client(s) are connected.", status.label, sessions.size());
}

bool StreamInterface::makeRoom() {
    std::size_t present = 0; // waiting for a header, connecting or connected, and not asked to leave
    std::size_t evicted = 0; // asked to leave, and still holding their connection
    for (auto& session : sessions) {
        switch (session->standing()) {
        case StreamSession::Standing::Present:
            ++present;
            break;
        case StreamSession::Standing::Evicted:
            ++evicted;
            break;
        case StreamSession::Standing::Gone:
            break;
        }
    }
    for (const auto& wait : awaitingHeader) {
        if (wait.handedOver) continue;
        ++(wait.evicted ? evicted : present);
    }
    if (present < config.maxClients) return true;
    // One eviction at a time: while an evicted client still holds its connection, a newcomer is refused,
    // so that the connections held never exceed the limit by more than that one.
    if (!config.evictOldestClient || evicted != 0 || !evictOldest()) return false;
    spdlog::info("[Receiver] (Interface {}) Maximum number of concurrent clients has been reached. The "
                 "oldest client will be disconnected.",
                 status.label);
    ++status.connectionsEvicted;
    return true;
}

bool StreamInterface::evictOldest() {
    // The sessions are in the order of their admission, which for those that waited for a header is not
    // that of their accept: every client present is a candidate, taken in the order of its accept.
    struct Candidate {
        std::chrono::steady_clock::time_point acceptedAt;
        StreamSession* session; // or
        HeaderWait* wait;
    };
    std::vector<Candidate> candidates;
    for (auto& session : sessions)
        if (session->standing() == StreamSession::Standing::Present)
            candidates.push_back({session->acceptedTime(), session.get(), nullptr});
    for (auto& wait : awaitingHeader)
        if (!wait.evicted && !wait.handedOver) candidates.push_back({wait.reader->acceptedAt(), nullptr, &wait});
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.acceptedAt < b.acceptedAt; });
    for (auto& candidate : candidates) {
        if (candidate.wait != nullptr) {
            // Closed on the reader's strand; the wait holds its place as evicted until then.
            candidate.wait->evicted = true;
            candidate.wait->reader->cancel();
            return true;
        }
        if (candidate.session->evict()) return true;
    }
    return false;
}

void StreamInterface::rejectAtLimit(const boost::asio::ip::tcp::endpoint& peer) {
    ++status.connectionsRefused;
    if (logThrottle->admit())
        spdlog::warn("[Receiver] (Interface {}) A client request from {} has been rejected. Maximum number of "
                     "concurrent clients has been reached.",
                     status.label, endpointText(peer));
}

void StreamInterface::rejectByAcl() {
    ++status.messagesDenied;
    refused.add(makeAddressKey(peerEndpoint.address()), WallClock::now());
    if (config.warnOnAclDeny) {
        if (logThrottle->admit())
            spdlog::warn("[Receiver] (Interface {}) A client request from {} has been discarded. Rejected by the "
                         "interface ACL.",
                         status.label, endpointText(peerEndpoint));
    } else if (spdlog::should_log(spdlog::level::trace))
        spdlog::trace("[Receiver] (Interface {}) A client request from {} has been discarded. Rejected by the "
                      "interface ACL.",
                      status.label, endpointText(peerEndpoint));
}

void StreamInterface::removeDisconnected() {
    std::size_t removed = 0;
    for (auto it = sessions.begin(); it != sessions.end();) {
        // A session whose handlers are still queued would make its destructor wait here, on an I/O
        // thread, for handlers that may need this very thread: it waits for a later pass.
        const auto record = (*it)->finalRecord();
        if (!record) {
            ++it;
            continue;
        }
        archive(*record);
        it = sessions.erase(it);
        ++removed;
    }
    if (removed != 0)
        spdlog::trace("[Receiver] (Interface {}) {} disconnected clients(s) have been removed.", status.label, removed);
}

void StreamInterface::archive(const HistoryRecord& record) {
    if (history.records.empty()) return;
    history.records[history.next] = record;
    history.next = (history.next + 1) % history.records.size();
    if (history.filled < history.records.size()) ++history.filled;
}

SessionHandler StreamInterface::sessionHandler() {
    return [this](TimePoint time, const AddrPort& peer, std::span<const StreamMessage> messages) {
        deliver(time, peer, messages);
    };
}

DiscardHandler StreamInterface::discardHandler() {
    return [this](std::uint64_t octets) { countDiscarded(octets); };
}

SessionEventHandler StreamInterface::eventHandler() {
    return [this](SessionEvent event) { countEvent(event); };
}

void StreamInterface::deliver(TimePoint time, const AddrPort& peer, std::span<const StreamMessage> messages) {
    // One message at a time from all sessions of this interface reaches the handler; a read's messages
    // go together, under one lock, so that sessions on several threads take turns per read, not per message.
    std::lock_guard lock(statusMutex);
    // Made once for the read: made anew for each message, it would be read back whole right after being
    // written field by field, which stalls the reader until the writes have landed.
    const InterfaceSource source{status.kind, status.label, status.id};
    std::uint64_t octets = 0;
    for (const auto& message : messages) {
        ++status.messagesAccepted;
        status.octetsAccepted += message.text.size();
        status.mix.count(message.text);
        status.lastMessageTime = time;
        octets += message.text.size();
    }
    handler(time, source, peer, messages);
    totals.add(peer.address, time, messages.size(), octets);
}

void StreamInterface::countEvent(SessionEvent event) {
    std::lock_guard lock(statusMutex);
    switch (event) {
    case SessionEvent::IdleTimeout:
        ++status.idleTimeouts;
        break;
    case SessionEvent::Truncation:
        ++status.truncations;
        break;
    case SessionEvent::HandshakeWithoutCertificate:
        ++status.handshakesWithoutCertificate;
        break;
    case SessionEvent::HandshakeCertificateRefused:
        ++status.handshakesCertificateRefused;
        break;
    case SessionEvent::HandshakeFailedOtherwise:
        ++status.handshakesFailedOtherwise;
        break;
    }
}

void StreamInterface::countDiscarded(std::uint64_t octets) {
    std::lock_guard lock(statusMutex);
    ++status.messagesDropped;
    status.octetsDropped += octets;
}

} // namespace syslog
