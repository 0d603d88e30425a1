#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "syslog/core/AddrPort.hpp"
#include "syslog/core/Handlers.hpp"

namespace kestrun {

// The severity groups of the live view's mix: emerg to err, warning, notice and info, debug.
enum class SeverityGroup : std::uint8_t { Error, Warning, Info, Debug };
constexpr std::size_t severityGroups = 4;

// What the receiver's peer records do not keep of a peer (one address on one interface): the start of
// its last message and how many of its messages fell in each severity group.
struct PeerActivityRow {
    syslog::InterfaceId interface = syslog::InterfaceId::None;
    syslog::AddressKey address;
    std::string lastMessage; // its first `keptOctets` octets, as received
    std::array<std::uint64_t, severityGroups> severities{};
    std::uint64_t lastUse = 0; // when the peer last sent: steady clock ticks
};

// A bounded table of PeerActivityRow, filled by the message handler on the receiver's threads and read
// once a second by the live view. Each thread that records has a table of its own, so that threads never
// wait for one another: a message takes only its own thread's lock, which the view takes once a second.
// The snapshot adds the tables up. Once a thread's table is full, a new peer takes the row of the peer
// that sent least recently on that thread. Recording a message of a known peer allocates nothing: the
// row's text keeps its capacity.
class PeerActivity {
public:
    static constexpr std::size_t capacity = 1024; // rows of each thread's table
    static constexpr std::size_t keptOctets = 200;

    PeerActivity();
    PeerActivity(const PeerActivity&) = delete;
    PeerActivity& operator=(const PeerActivity&) = delete;

    void record(const syslog::InterfaceSource& source, const syslog::AddrPort& peer, std::string_view message);
    // One row per address and interface: the severities of every thread added up, the last message of
    // the thread that recorded one last.
    std::vector<PeerActivityRow> snapshot() const;

private:
    struct AddressHash {
        std::size_t operator()(const syslog::AddressKey& key) const noexcept {
            return std::hash<std::uint64_t>()(key.low * 0x9E3779B97F4A7C15ull ^ key.high);
        }
    };
    // The rows of one interface, by address. An interface set rarely holds more than a few interfaces.
    struct InterfaceRows {
        syslog::InterfaceId interface;
        std::unordered_map<syslog::AddressKey, std::size_t, AddressHash> rows;
    };
    // One thread's table.
    struct Table {
        explicit Table(std::thread::id thread)
            : thread(thread) {}
        std::size_t rowFor(syslog::InterfaceId interface, const syslog::AddressKey& address);
        std::size_t lookUp(syslog::InterfaceId interface, const syslog::AddressKey& address);
        InterfaceRows& interfaceRows(syslog::InterfaceId interface);
        std::size_t freeRow();

        const std::thread::id thread; // the one that records into it
        mutable std::mutex mutex;     // taken by its thread for each message and by the snapshot; guards the rest
        std::vector<InterfaceRows> interfaces;
        std::vector<PeerActivityRow> rows; // at most `capacity`
        std::size_t lastRow = capacity;    // of the last message recorded; `capacity`: none yet
    };

    Table& tableOfThisThread();

    const std::uint64_t id;         // tells this object from any other in the threads' memory of their table
    mutable std::mutex tablesMutex; // guards the shape of `tables`; each table has its own lock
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
