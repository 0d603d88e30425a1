#include "tolvar/DataFile.hpp"

#include "tolvar/RegularFile.hpp"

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

std::error_code systemError(int value) {
    return {value, std::system_category()};
}

// True for the errors of a file that is not there: the modification-time query reports those.
bool isMissing(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

} // namespace

DataFile::DataFile(std::string ownerLabel, std::string itemName)
    : lastError(systemError(0))
    , lastWriteTime(0)
    , lastLoadTime(Ticks(0))
    , readFailed(false)
    , refreshInterval(0)
    , ownerLabel(std::move(ownerLabel))
    , itemName(std::move(itemName)) {}

void DataFile::open(const std::filesystem::path& newPath, Ticks newRefreshInterval) {
    if (newPath != path) clear();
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
    if (!queryError)
        writeTime =
            std::chrono::duration_cast<Ticks>(std::chrono::file_clock::to_sys(fileTime).time_since_epoch()).count();
    const auto previousWriteTime = std::exchange(lastWriteTime, writeTime);

    if (queryError) {
        if (report(systemError(queryError.value()))) clear(); // the entries went with the file
    } else if (!readFailed) {
        lastError = systemError(0);
    }
    // Making a file readable (chmod, or a regular file moved in with the same time) leaves its time as it
    // was, so a failed read is tried again whatever the time says.
    if (writeTime != previousWriteTime || (readFailed && !queryError)) reload();
}

void DataFile::reload() {
    if (path.empty()) {
        clear();
        return;
    }
    spdlog::debug("[Receiver] ({}) Loading {} from {}. Refresh interval set to {} seconds.", ownerLabel, itemName,
                  displayPath, refreshInterval.count() / 10'000'000);

    std::string content;
    const auto error = readRegularFile(path, content);
    readFailed = error && !isMissing(error);
    if (!error) {
        lastError = systemError(0);
        load(content);
    } else if (isMissing(error)) {
        clear(); // silently: the time query of the next check logs it
    } else {
        report(error); // and the list read last stays in force
    }
    lastLoadTime = wallClockNow();
}

bool DataFile::report(const std::error_code& error) {
    if (std::exchange(lastError, error) == error) return false;
    spdlog::error("[Receiver] ({}) Failed to load {} from {}. Error {}: {}", ownerLabel, itemName, displayPath,
                  error.value(), isNotRegularFile(error) ? std::string("Not a regular file") : error.message());
    return true;
}

void DataFile::load(const std::string& content) {
    clear();
    const std::locale locale;
    const auto& ctype = std::use_facet<std::ctype<char>>(locale);
    std::size_t invalidLines = 0;
    std::string line;
    // Bytes in, lines at LF; a CR before the LF is dropped as a text-mode read would, and a last line
    // without LF is taken as it stands.
    for (std::size_t start = 0; start < content.size();) {
        const auto end = content.find('\n', start);
        const bool terminated = end != std::string::npos;
        line.assign(content, start, terminated ? end - start : std::string::npos);
        start = terminated ? end + 1 : content.size();
        if (terminated && !line.empty() && line.back() == '\r') line.pop_back();
        normalise(line, ctype);
        if (line.empty() || line.front() == '#') continue;
        if (!parseLine(line)) ++invalidLines;
    }
    if (invalidLines > 0)
        spdlog::warn("[Receiver] ({}) {} invalid lines have been discarded while loading {} from {}", ownerLabel,
                     invalidLines, itemName, displayPath);
    spdlog::info("[Receiver] ({}) {} {} have been loaded from {}", ownerLabel, count(), itemName, displayPath);
}

} // namespace tolvar
