/*
 * Captures log output with a spdlog sink that stores each line's level and raw payload under a
 * mutex and wakes waiters through a condition variable. LogCapture makes a logger over that sink
 * the default for its lifetime and restores the previous default afterwards. Every query works on
 * a copied snapshot, so loggers on other threads can keep writing while a test inspects the lines.
 */
#include "support/LogCapture.hpp"

#include <algorithm>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace testing_support {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogLine> snapshot() const {
        std::lock_guard lock(linesMutex);
        return recorded;
    }
    void clear() {
        std::lock_guard lock(linesMutex);
        recorded.clear();
    }
    template <typename Predicate> bool waitUntil(Predicate predicate, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(linesMutex);
        // The predicate is checked before any wait, so a line already logged returns at once; on
        // timeout the result is the predicate's final value.
        return changed.wait_for(lock, timeout, [&] { return predicate(recorded); });
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        {
            std::lock_guard lock(linesMutex);
            // Only the payload is kept, with no pattern, time or level prefix, so tests compare
            // against the exact message text.
            recorded.push_back({message.level, std::string(message.payload.data(), message.payload.size())});
        }
        // Notified after the lock is released, so woken waiters do not block on it straight away.
        changed.notify_all();
    }
    void flush_() override {}

private:
    mutable std::mutex linesMutex;
    mutable std::condition_variable changed;
    std::vector<LogLine> recorded;
};

LogCapture::LogCapture(spdlog::level::level_enum level)
    : sink(std::make_shared<Sink>()) {
    // Saved before the replacement so the destructor can put it back.
    previous = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_level(level);
    spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() {
    spdlog::set_default_logger(previous);
}

std::vector<LogLine> LogCapture::lines() const {
    return sink->snapshot();
}

std::vector<std::string> LogCapture::texts() const {
    std::vector<std::string> result;
    for (auto& line : sink->snapshot())
        result.push_back(line.text);
    return result;
}

bool LogCapture::contains(const std::string& text) const {
    return count(text) > 0;
}

std::size_t LogCapture::count(const std::string& text) const {
    const auto all = sink->snapshot();
    // Counts exact matches only, not substrings.
    return std::count_if(all.begin(), all.end(), [&](const LogLine& line) { return line.text == text; });
}

void LogCapture::clear() {
    sink->clear();
}

bool LogCapture::waitFor(const std::string& text, std::chrono::milliseconds timeout) const {
    return sink->waitUntil(
        [&](const std::vector<LogLine>& all) {
            return std::any_of(all.begin(), all.end(), [&](const LogLine& line) { return line.text == text; });
        },
        timeout);
}

} // namespace testing_support
