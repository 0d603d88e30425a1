#include "syslog/core/Receiver.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "syslog/core/PatientLock.hpp"
#include "syslog/stream/TcpInterface.hpp"
#include "syslog/tls/TlsInterface.hpp"
#include "syslog/udp/UdpInterface.hpp"

namespace syslog {
namespace {

// What the passes need to know of a kind of interface, one overload pair per kind: whether a running
// interface listens where a record says, and whether the record can be applied in place (applying
// it when it can).

// UDP keeps its configuration under the interface's `mutex`.
bool listensAt(UdpInterface& interface, const UdpConfig& record) {
    auto lock = interface.lock();
    const auto& current = interface.configuration();
    return record.localAddress == current.localAddress && record.port == current.port;
}

bool updateInPlace(UdpInterface& interface, const UdpConfig& record) {
    auto lock = interface.lock();
    // The socket buffer is sized only when the socket is made: another size needs a new socket.
    if (record.socketBufferSize != interface.configuration().socketBufferSize) return false;
    interface.update(record);
    return true;
}

// A stream interface keeps its configuration under its accept mutex.
bool listensAt(TcpInterface& interface, const UdpConfig& record) {
    return interface.matches(record);
}

bool updateInPlace(TcpInterface& interface, const TcpConfig& record) {
    std::lock_guard lock(interface.configMutex());
    if (record.socketBufferSize != interface.socketBufferSize()) return false;
    interface.update(record);
    return true;
}

bool listensAt(TlsInterface& interface, const UdpConfig& record) {
    return interface.matches(record);
}

// TLS takes its accept mutex itself: besides the socket buffer, the certificate, the key and the CA
// file decide whether its context can take the record.
bool updateInPlace(TlsInterface& interface, const TlsConfig& record) {
    return interface.update(record);
}

// A copy of an interface's counters and peer records.
InterfaceReport reportOf(UdpInterface& interface) {
    InterfaceReport report;
    report.status = interface.currentStatus();
    auto history = interface.currentHistory();
    report.peers.assign(history.records.begin(), history.records.begin() + static_cast<std::ptrdiff_t>(history.filled));
    report.totals = interface.addressTotals();
    report.refused = interface.refusedPeers();
    report.taken = WallClock::now();
    return report;
}

InterfaceReport reportOf(StreamInterface& interface) {
    InterfaceReport report;
    report.status = interface.statusSnapshot();
    report.peers = interface.peerRecords();
    report.totals = interface.addressTotals();
    report.refused = interface.refusedPeers();
    report.taken = WallClock::now();
    return report;
}

// The report of an interface that is about to go, once it has stopped receiving.
InterfaceReport finalReportOf(UdpInterface& interface) {
    return reportOf(interface);
}

InterfaceReport finalReportOf(StreamInterface& interface) {
    interface.stop(); // its destructor stops it again, which does nothing more
    return reportOf(interface);
}

// The label of an interface that may not exist yet: the address text as configured, not as parsed.
std::string creationLabel(InterfaceKind kind, const UdpConfig& record) {
    std::string label(kindName(kind));
    label += '/';
    if (record.localAddress.find(':') != std::string::npos)
        label += '[' + record.localAddress + ']';
    else
        label += record.localAddress;
    label += ':';
    label += std::to_string(record.port);
    return label;
}

std::size_t checkedThreadCount(std::size_t threadCount) {
    if (threadCount == 0) throw std::invalid_argument("A Receiver needs at least one worker thread");
    return threadCount;
}

} // namespace

Receiver::Receiver(std::size_t threadCount, MessageHandler messageHandler)
    : threads(checkedThreadCount(threadCount))
    , handler(std::move(messageHandler)) {
    if (!handler) throw std::invalid_argument("A Receiver needs a message handler");
    // With nothing queued the run returns at once and leaves the loop stopped: that is how the first
    // apply() knows that the threads have to be started.
    io.run();
}

Receiver::~Receiver() {
    if (!stopped) stop();
}

void Receiver::stop() {
    stopped = true;
    apply(ReceiverConfig{});
    io.stop();
    joinThreads();
}

std::vector<InterfaceReport> Receiver::currentReports() {
    std::lock_guard guard(mutex);
    std::vector<InterfaceReport> reports;
    for (auto& interface : udpInterfaces)
        reports.push_back(reportOf(*interface));
    for (auto& interface : tcpInterfaces)
        reports.push_back(reportOf(*interface));
    for (auto& interface : tlsInterfaces)
        reports.push_back(reportOf(*interface));
    return reports;
}

std::vector<InterfaceReport> Receiver::currentReports(std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::vector<InterfaceReport> reports;
    const auto guard = lockBefore(mutex, deadline);
    if (!guard.owns_lock()) return reports;
    const auto add = [&](auto& interface) {
        auto report = interface.reportBefore(deadline);
        if (!report) {
            report.emplace();
            report->available = false;
            report->status.kind = interface.kind();
            report->status.label = interface.label();
            report->status.id = interface.id();
        }
        reports.push_back(std::move(*report));
    };
    for (auto& interface : udpInterfaces)
        add(*interface);
    for (auto& interface : tcpInterfaces)
        add(*interface);
    for (auto& interface : tlsInterfaces)
        add(*interface);
    return reports;
}

std::vector<InterfaceReport> Receiver::takeRemovedReports() {
    std::lock_guard guard(mutex);
    return std::exchange(removedReports, {});
}

void Receiver::apply(ReceiverConfig config) {
    spdlog::info("[Receiver] Applying new configuration...");
    std::lock_guard guard(mutex);
    // Keeps the loop from running dry while an interface is being replaced, so that its threads carry
    // on instead of ending and being started again. Released when the change is complete: a loop left
    // without interfaces then ends by itself.
    const auto keepRunning = boost::asio::make_work_guard(io);
    failures.clear();

    reconcile(InterfaceKind::Udp, udpInterfaces, config.udpConfigs);
    reconcile(InterfaceKind::Tcp, tcpInterfaces, config.tcpConfigs);
    reconcile(InterfaceKind::Tls, tlsInterfaces, config.tlsConfigs);

    // While the loop runs, new interfaces queue their work on the threads that run it. Once it has run
    // out of work its threads end by themselves and have to be joined before new ones start.
    if (io.stopped() && hasInterfaces()) {
        joinThreads();
        io.restart();
        startThreads();
    }
}

std::vector<InterfaceStatus> Receiver::failedInterfaces() const {
    std::lock_guard guard(mutex);
    return failures;
}

template <typename Interface, typename Config>
void Receiver::reconcile(InterfaceKind kind, std::vector<std::shared_ptr<Interface>>& running,
                         std::vector<Config>& records) {
    if (running.empty() && records.empty()) return;
    spdlog::debug("[Receiver] {} {} interface(s) in the initialization list.", records.size(), kindName(kind));
    updatePass(kind, running, records);
    createPass(kind, running, records);
    if (!running.empty() || !records.empty())
        spdlog::info("[Receiver] {} initialization has been finished: {} active interface(s).", kindName(kind),
                     running.size());
}

template <typename Interface, typename Config>
void Receiver::updatePass(InterfaceKind kind, std::vector<std::shared_ptr<Interface>>& running,
                          std::vector<Config>& records) {
    std::size_t removed = 0;
    for (auto current = running.begin(); current != running.end();) {
        auto& interface = **current;
        const auto record = std::find_if(records.begin(), records.end(),
                                         [&](const Config& candidate) { return listensAt(interface, candidate); });
        if (record != records.end() && updateInPlace(interface, *record)) {
            records.erase(record);
            ++current;
            continue;
        }
        // Dropping the only reference destroys the interface, which returns once its socket is closed:
        // a record left for the create pass can then bind the same address and port again.
        auto doomed = std::move(*current);
        current = running.erase(current);
        removedReports.push_back(finalReportOf(*doomed));
        doomed.reset();
        ++removed;
    }
    if (removed > 0) spdlog::info("[Receiver] {} {} interface(s) have been removed.", removed, kindName(kind));
}

template <typename Interface, typename Config>
void Receiver::createPass(InterfaceKind kind, std::vector<std::shared_ptr<Interface>>& running,
                          const std::vector<Config>& records) {
    std::size_t created = 0;
    for (const auto& record : records) {
        const auto label = creationLabel(kind, record);
        try {
            running.push_back(std::make_shared<Interface>(io, record, handler));
            ++created;
        } catch (const boost::system::system_error& error) {
            InterfaceStatus failure;
            failure.kind = kind;
            failure.label = label;
            failure.lastErrorText = error.code().message();
            spdlog::error("[Receiver] Failed to create interface {}. Error {}: {}", label, error.code().value(),
                          failure.lastErrorText);
            failures.push_back(std::move(failure));
        }
    }
    if (created > 0) spdlog::debug("[Receiver] {} {} interface(s) have been created.", created, kindName(kind));
}

bool Receiver::hasInterfaces() const {
    return !udpInterfaces.empty() || !tcpInterfaces.empty() || !tlsInterfaces.empty();
}

void Receiver::startThreads() {
    for (std::size_t slot = 0; slot < threads.size(); ++slot)
        threads[slot] = std::thread(&Receiver::runThread, this, slot);
}

void Receiver::joinThreads() {
    const auto count = threads.size();
    for (std::size_t number = 1; number <= count; ++number) {
        auto& thread = threads[number - 1];
        if (!thread.joinable()) continue;
        spdlog::debug("[Receiver] Waiting for thread {}/{} to finish...", number, count);
        thread.join();
        spdlog::debug("[Receiver] Thread {}/{} has finished its work.", number, count);
    }
}

void Receiver::runThread(std::size_t slot) {
    const auto count = threads.size();
    spdlog::debug("[Receiver] Thread {}/{} has been started.", slot + 1, count);
    // The loop ends when the destructor stops it, or by itself when no interface has work left. An
    // error of the run itself leaves this function and ends the program.
    io.run();
    spdlog::debug("[Receiver] Thread {}/{} has been stopped.", slot + 1, count);
}

} // namespace syslog
