#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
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
    std::uint64_t lastUse = 0; // the table's message count when the peer last sent
};

// A bounded table of PeerActivityRow, filled by the message handler on the receiver's threads and read
// once a second by the live view. Once full, a new peer takes the row of the peer that sent least
// recently. Recording a message of a known peer allocates nothing: the row's text keeps its capacity.
class PeerActivity {
public:
    static constexpr std::size_t capacity = 1024;
    static constexpr std::size_t keptOctets = 200;

    void record(const syslog::InterfaceSource& source, const syslog::AddrPort& peer, std::string_view message);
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

    std::size_t rowFor(syslog::InterfaceId interface, const syslog::AddressKey& address); // `mutex` held
    std::size_t lookUp(syslog::InterfaceId interface, const syslog::AddressKey& address); // `mutex` held
    InterfaceRows& interfaceRows(syslog::InterfaceId interface);                          // `mutex` held
    std::size_t freeRow();                                                                // `mutex` held

    mutable std::mutex mutex; // guards everything below
    std::vector<InterfaceRows> interfaces;
    std::vector<PeerActivityRow> rows; // at most `capacity`
    std::uint64_t messages = 0;
    std::size_t lastRow = capacity; // of the last message recorded; `capacity`: none yet
};

// The group of a syslog severity (0 to 7).
constexpr SeverityGroup severityGroup(unsigned severity) {
    if (severity <= 3) return SeverityGroup::Error;
    if (severity == 4) return SeverityGroup::Warning;
    if (severity <= 6) return SeverityGroup::Info;
    return SeverityGroup::Debug;
}

} // namespace kestrun
