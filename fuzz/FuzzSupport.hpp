#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

namespace fuzz {

// Ends the run with a finding: libFuzzer saves the input that led here and prints the stack.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

inline void check(bool condition, const char* what) {
    if (!condition) fail(what);
}

// Log lines are still formatted at every level, so that their arguments are exercised, but go nowhere:
// the default logger would print them to standard output on every run.
inline void discardLogLines() {
    auto logger = std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
}

} // namespace fuzz
