#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>

#include "syslog/core/AddressKey.hpp"
#include "syslog/tls/Fingerprint.hpp"
#include "tolvar/DataFile.hpp"

namespace syslog {

// Which certificates a client at a given address may present. One line per pair: the address, then
// " sha1:" and the fingerprint's text form, nothing after it. An address may list any number of
// fingerprints; duplicate pairs are all kept.
class FingerprintsFile final : public tolvar::DataFile {
public:
    explicit FingerprintsFile(std::string ownerLabel);

    void open(const std::filesystem::path& path, Ticks refreshInterval) override; // takes `mutex`
    std::size_t count() const override; // duplicates included; no lock: for the owner, or under `mutex`

    // True if `fingerprint` is listed for `address`. Takes `mutex` and may reload the file.
    bool contains(const AddressKey& address, const Fingerprint& fingerprint);

private:
    void clear() override;
    bool parseLine(std::string_view line) override;

    std::mutex mutex; // serialises open and contains, and the refresh and reload they run
    std::multimap<AddressKey, Fingerprint> fingerprints;
};

} // namespace syslog
