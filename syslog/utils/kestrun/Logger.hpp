#pragma once

#include <vector>

#include <spdlog/common.h>

namespace kestrun {

// Makes the "stderr" logger the default one: the colour sink on a terminal or a file, and on a pipe or a
// socket a sink that never waits for the reader (see NonBlockingLogSink). A level from 0 (trace) to 6 (off) is applied;
// any other value leaves the level at info.
void setupLogger(int level);

// Puts `sink` in place of the "stderr" logger's sinks, with the logger's pattern, and returns the sinks
// it replaced. Called before any other thread logs.
std::vector<spdlog::sink_ptr> replaceLogSinks(spdlog::sink_ptr sink);

// "[Utility] kestrun version 0.9.0 (64-bit)"
void logVersion();

} // namespace kestrun
