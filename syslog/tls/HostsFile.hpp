#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "syslog/core/AddressKey.hpp"
#include "tolvar/DataFile.hpp"

namespace syslog {

// Which host name the certificate of a client at a given address must carry. One line per address:
// the address, one space, the host name; anything after a further space is ignored and the last line
// for an address wins.
class HostsFile final : public tolvar::DataFile {
public:
    explicit HostsFile(std::string ownerLabel);

    void open(const std::filesystem::path& path, Ticks refreshInterval) override; // takes `mutex`
    std::size_t count() const override; // no lock: for the owner, or under `mutex`

    // The host name listed for `address`, or an empty string. Takes `mutex` and may reload the file.
    std::string lookup(const AddressKey& address);

private:
    void clear() override;
    bool parseLine(std::string_view line) override;

    std::mutex mutex; // serialises open and lookup, and the refresh and reload they run
    std::map<AddressKey, std::string> hosts;
};

} // namespace syslog
