#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "syslog/core/AddrPort.hpp"
#include "syslog/core/Handlers.hpp"
#include "syslog/utils/kestrun/view/ActivityTable.hpp"

namespace kestrun {

// What the receiver's peer records do not keep of a peer (one address on one interface): the start of
// its last message, how many of its messages fell in each severity group, and how many of them the
// output showed.
using PeerActivityRow = ActivityRow<syslog::AddressKey>;
// The same for a host name that the messages' headers give, whichever peer sent them (a relay sends
// for many hosts); a message that names none counts for its peer's address, written as text.
using HostActivityRow = ActivityRow<std::string>;

// Two bounded tables, by peer and by host name, filled by the message handler on the receiver's threads
// and read once a second by the live view. Each thread that records has tables of its own, so that
// threads never wait for one another: a message takes only its own thread's lock, which the view takes
// once a second. The snapshot adds the tables up. Recording a message of a known peer and host
// allocates nothing: the row's text keeps its capacity.
//
// The rows by host are filled only once recordHosts() has been called: finding the host name takes
// decoding the whole header, which costs several times what the rest of the record does, and the view
// asks for it only when it is to show rows by host.
class PeerActivity {
public:
    static constexpr std::size_t capacity = 1024; // rows of each thread's table, by peer and by host alike
    static constexpr std::size_t keptOctets = 200;

    struct Snapshot {
        std::vector<PeerActivityRow> peers; // one row per address and interface
        std::vector<HostActivityRow> hosts; // one row per host name and interface
    };

    PeerActivity();
    PeerActivity(const PeerActivity&) = delete;
    PeerActivity& operator=(const PeerActivity&) = delete;

    void record(const syslog::InterfaceSource& source, const syslog::AddrPort& peer, std::string_view message);
    // From now on the messages are recorded by host name too. Safe from any thread.
    void recordHosts() { hostsWanted.store(true, std::memory_order_relaxed); }
    // The rows of every thread added up: counts and severities summed, the last message of the thread
    // that recorded one last.
    Snapshot snapshot() const;

private:
    struct AddressHash {
        std::size_t operator()(const syslog::AddressKey& key) const noexcept {
            return std::hash<std::uint64_t>()(key.low * 0x9E3779B97F4A7C15ull ^ key.high);
        }
    };
    // Looks a host name up by a view into the message, without making a string of it.
    struct HostHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view host) const noexcept { return std::hash<std::string_view>()(host); }
    };
    // One thread's tables.
    struct Table {
        explicit Table(std::thread::id thread)
            : thread(thread) {}

        const std::thread::id thread; // the one that records into it
        mutable std::mutex mutex;     // taken by its thread for each message and by the snapshot; guards the rest
        ActivityTable<syslog::AddressKey, AddressHash> peers{capacity};
        ActivityTable<std::string, HostHash> hosts{capacity};
    };

    Table& tableOfThisThread();

    const std::uint64_t id; // tells this object from any other in the threads' memory of their table
    std::atomic<bool> hostsWanted{false};
    mutable std::mutex tablesMutex;             // guards the shape of `tables`; each table has its own lock
    std::vector<std::unique_ptr<Table>> tables; // one per thread that has recorded; they keep their address
};

// The group of a syslog severity (0 to 7).
constexpr SeverityGroup severityGroup(unsigned severity) {
    if (severity <= 3) return SeverityGroup::Error;
    if (severity == 4) return SeverityGroup::Warning;
    if (severity <= 6) return SeverityGroup::Info;
    return SeverityGroup::Debug;
}

} // namespace kestrun
