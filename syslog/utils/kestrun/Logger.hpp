#pragma once

namespace kestrun {

// Makes the "stderr" colour logger the default one. A level from 0 (trace) to 6 (off) is applied;
// any other value leaves the level at info.
void setupLogger(int level);

// "[Utility] kestrun version 0.9.0 (64-bit)"
void logVersion();

} // namespace kestrun
