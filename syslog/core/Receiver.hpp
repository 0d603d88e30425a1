#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "syslog/core/Handlers.hpp"
#include "syslog/core/InterfaceReport.hpp"
#include "syslog/core/InterfaceStatus.hpp"
#include "syslog/core/ReceiverConfig.hpp"

namespace syslog {

class UdpInterface;
class TcpInterface;
class TlsInterface;

// Runs any number of listening interfaces on one event loop served by a fixed number of worker
// threads, and delivers every accepted message to one handler. A configuration is applied as a whole:
// interfaces still configured with unchanged socket settings are updated in place, the others are
// removed, and every record left over gets a new interface.
class Receiver {
public:
    // Throws std::invalid_argument for a threadCount of 0: nobody would run the loop, and removing an
    // interface would wait for ever for its cancelled operations.
    Receiver(std::size_t threadCount, MessageHandler handler);
    ~Receiver(); // stop(), unless that has been done

    // Removes every interface, then stops the loop and joins the threads. Call it once.
    void stop();

    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    void apply(ReceiverConfig config);

    // The event loop's executor, for work that belongs on it, such as writing out what the handler
    // printed once the interfaces have nothing more to hand over.
    boost::asio::io_context::executor_type executor() { return io.get_executor(); }

    // The interfaces whose creation failed during the last apply(): creation label and error text.
    std::vector<InterfaceStatus> failedInterfaces() const;

    // The counters and peer records of every running interface: UDP, then TCP, then TLS, each kind in
    // creation order.
    std::vector<InterfaceReport> currentReports();
    // The same without waiting longer than `patience` for any lock: an interface whose figures could not
    // be had in time (a handler that waits for the output holds its lock) is reported as not available.
    std::vector<InterfaceReport> currentReports(std::chrono::milliseconds patience);
    // Those of the interfaces removed since the last call, as they stood once each had stopped
    // receiving; stop() removes them all.
    std::vector<InterfaceReport> takeRemovedReports();

private:
    // One pass over one kind of interface; `kind` also names it in the log lines ("UDP").
    template <typename Interface, typename Config>
    void reconcile(InterfaceKind kind, std::vector<std::shared_ptr<Interface>>& running, std::vector<Config>& records);
    template <typename Interface, typename Config>
    void updatePass(InterfaceKind kind, std::vector<std::shared_ptr<Interface>>& running, std::vector<Config>& records);
    template <typename Interface, typename Config>
    void createPass(InterfaceKind kind, std::vector<std::shared_ptr<Interface>>& running,
                    const std::vector<Config>& records);

    bool hasInterfaces() const; // called with `mutex` held
    void startThreads();
    void joinThreads();
    void runThread(std::size_t slot);

    std::vector<std::thread> threads;                         // one slot per worker; the length never changes
    boost::asio::io_context io;                               // stopped while no worker runs it
    MessageHandler handler;                                   // copied into every interface
    mutable std::mutex mutex;                                 // held for a whole configuration change
    std::vector<std::shared_ptr<UdpInterface>> udpInterfaces; // the only owners, in creation order
    std::vector<std::shared_ptr<TcpInterface>> tcpInterfaces;
    std::vector<std::shared_ptr<TlsInterface>> tlsInterfaces;
    std::vector<InterfaceStatus> failures;       // of the last configuration change
    std::vector<InterfaceReport> removedReports; // final reports of removed interfaces, until taken
    bool stopped = false;
};

} // namespace syslog
