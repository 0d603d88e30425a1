#include "tolvar/DataFile.hpp"

#include <fstream>
#include <locale>
#include <utility>

#include <spdlog/spdlog.h>

namespace tolvar {

namespace {

// Trims `line` and replaces every inner run of whitespace by the run's first character, so that
// "a \t b" becomes "a b" but "a\t b" becomes "a\tb": the concrete syntaxes separate by one space only.
void normalise(std::string& line, const std::ctype<char>& ctype) {
    std::size_t length = 0;
    bool inRun = false;
    for (const char c : line) {
        if (ctype.is(std::ctype_base::space, c)) {
            if (inRun) continue;
            inRun = true;
            if (length == 0) continue; // leading whitespace goes entirely
        } else {
            inRun = false;
        }
        line[length++] = c;
    }
    if (inRun && length > 0) --length; // the first character of a trailing run
    line.resize(length);
}

DataFile::TimePoint wallClockNow() {
    return std::chrono::time_point_cast<DataFile::Ticks>(std::chrono::system_clock::now());
}

} // namespace

DataFile::DataFile(std::string ownerLabel, std::string itemName)
    : lastError(0, std::system_category())
    , lastWriteTime(0)
    , lastLoadTime(Ticks(0))
    , refreshInterval(0)
    , ownerLabel(std::move(ownerLabel))
    , itemName(std::move(itemName)) {}

void DataFile::open(const std::filesystem::path& newPath, Ticks newRefreshInterval) {
    refreshInterval = newRefreshInterval;
    path = newPath;
    displayPath = path.string();
    reload();
}

void DataFile::refresh() {
    if (path.empty()) return;
    const auto now = wallClockNow();
    if (refreshInterval == Ticks(0) || now < lastLoadTime + refreshInterval) return;

    // stat() follows links, so a list reached through a symbolic link is checked at its target.
    std::error_code queryError;
    const auto fileTime = std::filesystem::last_write_time(path, queryError);
    std::int64_t writeTime = failedWriteTime;
    std::error_code error(0, std::system_category());
    if (queryError) {
        error = std::error_code(queryError.value(), std::system_category());
    } else {
        writeTime =
            std::chrono::duration_cast<Ticks>(std::chrono::file_clock::to_sys(fileTime).time_since_epoch()).count();
    }

    const auto previousError = std::exchange(lastError, error);
    const auto previousWriteTime = std::exchange(lastWriteTime, writeTime);
    if (error && error != previousError) {
        // Logged once per distinct error: a file that stays missing would otherwise log on every use.
        spdlog::error("[Receiver] ({}) Failed to load {} from {}. Error {}: {}", ownerLabel, itemName, displayPath,
                      error.value(), error.message());
        clear();
    }
    if (writeTime != previousWriteTime) reload();
}

void DataFile::reload() {
    clear();
    if (path.empty()) return;
    spdlog::debug("[Receiver] ({}) Loading {} from {}. Refresh interval set to {} seconds.", ownerLabel, itemName,
                  displayPath, refreshInterval.count() / 10'000'000);

    // Bytes in, lines at LF; a CR before the LF is dropped as a text-mode read would.
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (file.is_open()) {
        const std::locale locale;
        const auto& ctype = std::use_facet<std::ctype<char>>(locale);
        std::size_t invalidLines = 0;
        std::string line;
        while (std::getline(file, line)) {
            if (!file.eof() && !line.empty() && line.back() == '\r') line.pop_back();
            normalise(line, ctype);
            if (line.empty() || line.front() == '#') continue;
            if (!parseLine(line)) ++invalidLines;
        }
        // A read error (a directory opens but cannot be read) counts as a file that could not be
        // opened: no summary lines.
        if (!file.bad()) {
            file.close();
            if (invalidLines > 0)
                spdlog::warn("[Receiver] ({}) {} invalid lines have been discarded while loading {} from {}",
                             ownerLabel, invalidLines, itemName, displayPath);
            spdlog::info("[Receiver] ({}) {} {} have been loaded from {}", ownerLabel, count(), itemName, displayPath);
        }
    }
    lastLoadTime = wallClockNow();
}

} // namespace tolvar
