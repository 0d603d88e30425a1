#pragma once

// The version number has one source, the CMake project's version (project(kestrun VERSION ...)), which
// the build passes in as KESTRUN_VERSION. A build outside that project (the fuzz targets) has none, and
// says so instead of showing a number that could drift from the project's.
#ifndef KESTRUN_VERSION
#define KESTRUN_VERSION "unversioned"
#endif

namespace kestrun {

inline constexpr const char* programName = "kestrun";
inline constexpr const char* programVersion = KESTRUN_VERSION;
inline constexpr const char* programBits = " (64-bit)";
// The maker's notice of the help text: the project, the year and where its manual lives.
inline constexpr const char* makerNotice = "the kestrun developers, 2026, https://kestrun.example";
inline constexpr const char* manualPointer = "Manual: https://kestrun.example/manual";

} // namespace kestrun
