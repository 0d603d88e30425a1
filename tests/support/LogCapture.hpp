#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/logger.h>

namespace testing_support {

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
    bool operator==(const LogLine&) const = default;
};

// Replaces the default logger, for the life of this object, with one that records every line at or
// above `level` so that tests can assert on the product's exact text.
class LogCapture {
public:
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace);
    ~LogCapture();

    std::vector<LogLine> lines() const;
    std::vector<std::string> texts() const; // the lines' texts, in order
    bool contains(const std::string& text) const;
    std::size_t count(const std::string& text) const;
    void clear();

    // Waits, at most `timeout`, until a line with exactly this text has been logged.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    class Sink;
    std::shared_ptr<Sink> sink;
    std::shared_ptr<spdlog::logger> previous;
};

} // namespace testing_support
