#include "syslog/tls/HostsFile.hpp"

#include <optional>
#include <utility>

#include "syslog/core/IpAddress.hpp"

namespace syslog {

HostsFile::HostsFile(std::string ownerLabel)
    : DataFile(std::move(ownerLabel), "hostname(s)") {}

void HostsFile::open(const std::filesystem::path& path, Ticks refreshInterval) {
    std::lock_guard lock(mutex);
    DataFile::open(path, refreshInterval);
}

std::size_t HostsFile::count() const {
    return hosts.size();
}

std::string HostsFile::lookup(const AddressKey& address) {
    std::lock_guard lock(mutex);
    refresh();
    const auto found = hosts.find(address);
    return found == hosts.end() ? std::string() : found->second;
}

void HostsFile::clear() {
    hosts.clear();
}

bool HostsFile::parseLine(std::string_view line) {
    // Only a space separates: normalising keeps the first character of a whitespace run, so a tab
    // between the fields survives and makes the line invalid.
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return false;
    const auto key = parseAddressKey(line.substr(0, space));
    if (!key) return false;
    const auto name = line.substr(space + 1);
    hosts.insert_or_assign(*key, std::string(name.substr(0, name.find(' '))));
    return true;
}

} // namespace syslog
