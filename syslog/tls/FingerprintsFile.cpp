#include "syslog/tls/FingerprintsFile.hpp"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/ip/address.hpp>

namespace syslog {

namespace {

constexpr std::string_view prefix = " sha1:"; // compared by its bytes: lower case only

// IPv6 first, then IPv4; a zone index is accepted but is not part of the key.
std::optional<AddressKey> parseAddressKey(std::string_view text) {
    const std::string address(text);
    boost::system::error_code error;
    const auto v6 = boost::asio::ip::make_address_v6(address, error);
    if (!error) return makeAddressKey(v6);
    const auto v4 = boost::asio::ip::make_address_v4(address, error);
    if (!error) return makeAddressKey(v4);
    return std::nullopt;
}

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
