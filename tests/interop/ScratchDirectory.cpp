/*
 * Makes a uniquely named folder under the system temporary folder, from the process id, a counter
 * and the caller's name, and deletes it with its contents on destruction.
 */
#include "interop/ScratchDirectory.hpp"

#include <unistd.h>

#include <atomic>

namespace interop {

namespace {

std::filesystem::path freshDirectory(const std::string& name) {
    // Atomic, so constructions on concurrent threads in one process still get distinct names.
    static std::atomic<int> counter{0};
    auto directory = std::filesystem::temp_directory_path() /
                     ("kestrun-interop-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" + name);
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    return directory;
}

} // namespace

ScratchDirectory::ScratchDirectory(const std::string& name)
    : path(freshDirectory(name)) {}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

} // namespace interop
