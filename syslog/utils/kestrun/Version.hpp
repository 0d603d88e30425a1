#pragma once

namespace kestrun {

inline constexpr const char* programName = "kestrun";
inline constexpr const char* programVersion = "0.9.0";
inline constexpr const char* programBits = " (64-bit)";
// The maker's notice of the help text: the project, the year and where its manual lives.
inline constexpr const char* makerNotice = "the kestrun developers, 2026, https://kestrun.example";
inline constexpr const char* manualPointer = "Manual: https://kestrun.example/manual";

} // namespace kestrun
