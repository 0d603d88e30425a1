#include <unistd.h>

#include <csignal>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>

#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "syslog/core/ReceiverConfig.hpp"
#include "syslog/utils/kestrun/ProcessSetup.hpp"
#include "syslog/utils/kestrun/Reception.hpp"
#include "syslog/utils/kestrun/StopSignal.hpp"
#include "syslog/utils/kestrun/options/BalancerOptions.hpp"
#include "syslog/utils/kestrun/options/CommandLine.hpp"
#include "syslog/utils/kestrun/options/MetricsOptions.hpp"
#include "syslog/utils/kestrun/options/ReceiverOptions.hpp"
#include "syslog/utils/kestrun/output/OutputPath.hpp"
#include "syslog/utils/kestrun/sinks/KafkaSink.hpp"
#include "syslog/utils/kestrun/view/LiveView.hpp"

namespace {

// Lives until the process ends: a stop signal during the teardown still finds it.
kestrun::StopSignal stop;

int run(int argc, char** argv, bool outputWasClosed) {
    auto description = kestrun::makeOptionsDescription();
    const auto options = kestrun::parseCommandLine(argc, argv, description);
    if (outputWasClosed)
        spdlog::warn("[Utility] Standard output was closed at start: it is /dev/null now, and the messages "
                     "received go nowhere.");
    const auto config = syslog::makeReceiverConfig(options);
    kestrun::warnOfUnusedBalancerOptions(options, config);
    const auto threads = kestrun::receiverThreadCount(options);
    const auto output = kestrun::outputSettings(options, isatty(STDOUT_FILENO) == 1);
    if (output.files && output.kafka) {
        spdlog::error("[Utility] --output and --kafka cannot be used together: the messages go to one of them.");
        return 2;
    }
    if (output.files) {
        try {
            kestrun::OutputPath{output.files->pathPattern};
        } catch (const std::invalid_argument& error) {
            spdlog::error("[Utility] --output {} cannot be used: {}.", output.files->pathPattern, error.what());
            return 2;
        }
    }

    // Before the receiver's threads: the view sets the signal mask that they inherit. Destroyed on the way
    // out of this function, whatever the way, so that the terminal is restored before the report is logged.
    std::unique_ptr<kestrun::LiveView> view;
    kestrun::LiveViewTap tap;
    if (options.count("top")) {
        view = kestrun::LiveView::open(output.format.charset);
        if (!view) return 2;
        tap = {view->activity(), !view->replacesOutput()};
    }
    std::size_t running = 0;
    try {
        running = kestrun::startReception(
            output, config, threads, [](int exitStatus) { kestrun::requestExit(stop, exitStatus); }, std::move(tap));
    } catch (const kestrun::KafkaSink::StartError& error) {
        spdlog::error("[Utility] {}.", error.what());
        kestrun::endReception();
        return 2;
    }
    // A receiver with no interface would wait for nothing: at least one has to receive.
    if (running == 0) {
        const auto configured = config.udpConfigs.size() + config.tcpConfigs.size() + config.tlsConfigs.size();
        if (configured > 1)
            spdlog::error("[Utility] None of the {} interfaces could be created: there is nothing to receive.",
                          configured);
        else
            spdlog::error("[Utility] No interface could be created: there is nothing to receive.");
        kestrun::endReception();
        return 2;
    }
    if (const auto metrics = kestrun::metricsSettings(options)) {
        // Logged where it failed; like an interface that cannot be created, it ends the program.
        try {
            kestrun::startMetrics(*metrics);
        } catch (const boost::system::system_error&) {
            kestrun::endReception();
            return 2;
        }
    }
    spdlog::info("[Utility] Press Ctrl+C to stop.");
    stop.onGraceEnd = kestrun::abandonOutput;
    stop.onReport = kestrun::logCurrentReport;
    if (output.files) stop.onReopen = kestrun::reopenOutput;
    if (view) view->start(kestrun::currentFigures, [](int exitStatus) { kestrun::requestQuit(stop, exitStatus); });
    // Without the signal thread nothing could stop the program: it ends at once, as after an error.
    if (!kestrun::waitForStop(stop)) kestrun::requestExit(stop, 2);
    if (view) view->close();
    kestrun::endReception();
    kestrun::stopWatching(stop);
    return stop.exitStatus;
}

} // namespace

int main(int argc, char** argv) {
    const bool outputWasClosed = kestrun::reopenClosedStandardStreams();
    // Before any other thread exists, so that only our own signal thread ever receives a stop.
    kestrun::blockStopSignals();
    // A reader of standard output that goes away (a closed pipe) ends the printing, not the program.
    std::signal(SIGPIPE, SIG_IGN);
    kestrun::useEnvironmentCharacterEncoding();
    kestrun::raiseOpenFilesLimit();
    try {
        return run(argc, argv, outputWasClosed);
    } catch (const std::exception& error) {
        kestrun::endReception();
        kestrun::stopWatching(stop);
        std::cout << error.what() << std::endl;
        return 2;
    }
}
