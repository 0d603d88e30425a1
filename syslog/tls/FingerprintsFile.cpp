/*
 * Keeps a multimap from client address to allowed certificate fingerprints, filled line by line
 * through DataFile. contains() takes the lock, calls refresh() first, then scans every fingerprint
 * listed for the address, so one address may list several certificates.
 */
#include "syslog/tls/FingerprintsFile.hpp"

#include <optional>
#include <string>
#include <utility>

#include "syslog/core/IpAddress.hpp"

namespace syslog {

namespace {

constexpr std::string_view prefix = " sha1:"; // compared by its bytes: lower case only

} // namespace

FingerprintsFile::FingerprintsFile(std::string ownerLabel)
    : DataFile(std::move(ownerLabel), "certificate fingerprint(s)") {}

void FingerprintsFile::open(const std::filesystem::path& path, Ticks refreshInterval) {
    std::lock_guard lock(mutex);
    DataFile::open(path, refreshInterval);
}

std::size_t FingerprintsFile::count() const {
    return fingerprints.size();
}

bool FingerprintsFile::contains(const AddressKey& address, const Fingerprint& fingerprint) {
    std::lock_guard lock(mutex);
    refresh();
    const auto [first, last] = fingerprints.equal_range(address);
    for (auto entry = first; entry != last; ++entry)
        if (entry->second == fingerprint) return true;
    return false;
}

void FingerprintsFile::clear() {
    fingerprints.clear();
}

bool FingerprintsFile::parseLine(std::string_view line) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos || line.size() != space + prefix.size() + Fingerprint::textLength) return false;
    if (line.substr(space, prefix.size()) != prefix) return false;
    const auto fingerprint = Fingerprint::parse(line.substr(space + prefix.size()));
    if (!fingerprint) return false;
    const auto key = parseAddressKey(line.substr(0, space));
    if (!key) return false;
    fingerprints.emplace(*key, *fingerprint);
    return true;
}

} // namespace syslog
