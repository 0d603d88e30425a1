// Loads the input as a hosts file and as a fingerprints file. Both lists read only from a path, so the
// input is written to a file of this process's own first. Besides the sanitizers, every line already in
// the plain form "address host-name" or "address sha1:XX:...:XX" must be found by a lookup, and an
// address must be the whole of its text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "FuzzSupport.hpp"
#include "syslog/core/IpAddress.hpp"
#include "syslog/tls/Fingerprint.hpp"
#include "syslog/tls/FingerprintsFile.hpp"
#include "syslog/tls/HostsFile.hpp"

namespace {

std::filesystem::path listPath; // under TMPDIR, which fuzz/run.sh points to a scratch folder of its own

void removeList() {
    std::error_code ignored;
    std::filesystem::remove(listPath, ignored);
}

// Whitespace of the classic locale, the one the fuzzer runs in.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool hasSpaceOrNul(std::string_view text) {
    for (const char c : text)
        if (isSpace(c) || c == '\0') return true;
    return false;
}

// The lines as a reader at LF sees them, each without a CR before its end.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The first word of a line: after leading whitespace, up to the next whitespace.
std::string_view firstWord(std::string_view line) {
    std::size_t start = 0;
    while (start < line.size() && isSpace(line[start]))
        ++start;
    std::size_t end = start;
    while (end < line.size() && !isSpace(line[end]))
        ++end;
    return line.substr(start, end - start);
}

// A line in the plain form: two words, one space between them, nothing else.
struct PlainLine {
    std::string_view address;
    std::string_view rest;
};

std::optional<PlainLine> plainLine(std::string_view line) {
    const auto space = line.find(' ');
    if (space == 0 || space == std::string_view::npos || space + 1 == line.size()) return std::nullopt;
    PlainLine plain{line.substr(0, space), line.substr(space + 1)};
    if (hasSpaceOrNul(plain.address) || hasSpaceOrNul(plain.rest)) return std::nullopt;
    return plain;
}

std::string upperCase(std::string_view text) {
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

void checkHosts(const std::vector<std::string_view>& lines) {
    syslog::HostsFile hosts("fuzz");
    hosts.open(listPath, syslog::HostsFile::Ticks(0));
    fuzz::check(hosts.count() <= lines.size(), "more hosts than lines");

    // The last line whose first word is the address decides its host name.
    std::map<syslog::AddressKey, std::string_view> lastLine;
    for (const auto line : lines)
        if (const auto key = syslog::parseAddressKey(firstWord(line))) lastLine[*key] = line;

    for (const auto& [key, line] : lastLine) {
        const auto plain = plainLine(line);
        if (plain) fuzz::check(hosts.lookup(key) == plain->rest, "a plain hosts line was lost");
    }
}

void checkFingerprints(const std::vector<std::string_view>& lines) {
    syslog::FingerprintsFile fingerprints("fuzz");
    fingerprints.open(listPath, syslog::FingerprintsFile::Ticks(0));
    fuzz::check(fingerprints.count() <= lines.size(), "more fingerprints than lines");

    std::size_t plainCount = 0;
    for (const auto line : lines) {
        const auto plain = plainLine(line);
        if (!plain || !plain->rest.starts_with("sha1:")) continue;
        const auto text = plain->rest.substr(5);
        const auto key = syslog::parseAddressKey(plain->address);
        const auto fingerprint = syslog::Fingerprint::parse(text);
        if (!key || !fingerprint) continue;
        ++plainCount;
        fuzz::check(fingerprint->text() == upperCase(text), "a fingerprint's text form differs from its input");
        fuzz::check(fingerprints.contains(*key, *fingerprint), "a plain fingerprints line was lost");
    }
    fuzz::check(fingerprints.count() >= plainCount, "fewer fingerprints than plain lines");
}

// "10.0.0.7<NUL>junk" is no address, whatever a C string reading of it makes of it. A zone index
// ("fe80::1%eth0") is free text, so only a NUL before one counts.
void checkAddressWords(const std::vector<std::string_view>& lines) {
    for (const auto line : lines) {
        const auto word = firstWord(line);
        if (word.substr(0, word.find('%')).find('\0') != std::string_view::npos)
            fuzz::check(!syslog::parseAddressKey(word), "address text with a NUL octet was accepted");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::discardLogLines();
    listPath = std::filesystem::temp_directory_path() / ("kestrun-fuzz-list-" + std::to_string(::getpid()));
    std::atexit(removeList);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream file(listPath, std::ios::binary | std::ios::trunc);
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
        fuzz::check(static_cast<bool>(file), "the list file could not be written");
    }
    const auto lines = splitLines(text);
    checkHosts(lines);
    checkFingerprints(lines);
    checkAddressWords(lines);
    return 0;
}
