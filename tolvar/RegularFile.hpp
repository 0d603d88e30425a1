#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace tolvar {

// Reads the whole of the regular file at `path` into `content`; returns the system's error, if any.
// The open never waits: a FIFO without a writer would hold a blocking open until one came, so the file
// is opened non-blocking and anything but a regular file is refused before a byte is read (a directory
// with EISDIR, anything else with EINVAL). For a regular file the flag changes nothing, so the reads
// that follow are ordinary ones.
std::error_code readRegularFile(const std::filesystem::path& path, std::string& content);

// True for the errors with which readRegularFile refuses a file that is not a regular one. The system's
// own text for them ("Is a directory", "Invalid argument") does not say so.
bool isNotRegularFile(const std::error_code& error);

} // namespace tolvar
