#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace kestrun {

// Messages written into files instead of standard output (--output).
struct FileOutputSettings {
    // The path of each message's file, with its fields ({peer}, {host}, {date}, {proto}) still to fill.
    std::string pathPattern;
    std::size_t maxOpenFiles = 512; // the least recently written file is closed to open another
    std::chrono::seconds idleClose{300}; // a file not written for this long is closed
};

} // namespace kestrun
