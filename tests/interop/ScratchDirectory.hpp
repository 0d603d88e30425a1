#pragma once

#include <filesystem>
#include <string>

namespace interop {

// A fresh folder under the system's temporary folder for the files of one test (configurations, work
// folders, pid files), removed with everything in it when the object goes.
class ScratchDirectory {
public:
    explicit ScratchDirectory(const std::string& name);
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path path;
};

} // namespace interop
