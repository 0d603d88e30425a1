/*
 * Makes a logger named "stderr" spdlog's default, with one pattern for every line. It writes
 * through NonBlockingLogSink when that sink can be had, and through spdlog's colour sink
 * otherwise; replaceLogSinks later swaps its sinks and hands the old ones back.
 */
#include "syslog/utils/kestrun/Logger.hpp"

#include <memory>
#include <utility>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "syslog/utils/kestrun/NonBlockingLogSink.hpp"
#include "syslog/utils/kestrun/Version.hpp"

namespace kestrun {
namespace {

constexpr const char* logPattern = "%^%L %T %v%$";

} // namespace

void setupLogger(int level) {
    // Dropping the name first lets a second call register "stderr" again instead of failing on a
    // name that is already taken.
    spdlog::drop("stderr");
    std::shared_ptr<spdlog::logger> logger;
    if (auto sink = NonBlockingLogSink::forStandardError()) {
        logger = std::make_shared<spdlog::logger>("stderr", std::move(sink));
        spdlog::register_logger(logger);
    } else {
        logger = spdlog::stderr_color_mt("stderr", spdlog::color_mode::automatic);
    }
    logger->set_pattern(logPattern);
    logger->set_level(spdlog::level::info);
    // Cast to unsigned, a negative level wraps far above 6, so only 0 to 6 get through; 2, for
    // example, stays info.
    if (static_cast<unsigned>(level) <= 6) logger->set_level(static_cast<spdlog::level::level_enum>(level));
    spdlog::set_default_logger(logger);
}

std::vector<spdlog::sink_ptr> replaceLogSinks(spdlog::sink_ptr sink) {
    auto logger = spdlog::default_logger();
    auto replaced = std::move(logger->sinks());
    logger->sinks() = {std::move(sink)};
    // Only the new sink is given the pattern: the replaced ones keep theirs, with their colours.
    logger->sinks().front()->set_pattern(logPattern);
    return replaced;
}

void logVersion() {
    spdlog::info("[Utility] {} version {}{}", programName, programVersion, programBits);
}

} // namespace kestrun
