#include "syslog/utils/kestrun/Reception.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <spdlog/spdlog.h>

#include "syslog/core/Receiver.hpp"
#include "syslog/utils/kestrun/ReceptionReport.hpp"
#include "syslog/utils/kestrun/Version.hpp"
#include "syslog/utils/kestrun/metrics/Exposition.hpp"
#include "syslog/utils/kestrun/metrics/MetricsServer.hpp"
#include "syslog/utils/kestrun/output/HiddenCounts.hpp"
#include "syslog/utils/kestrun/output/MessageOutput.hpp"
#include "syslog/utils/kestrun/sinks/DiscardSink.hpp"
#include "syslog/utils/kestrun/sinks/FileSink.hpp"
#include "syslog/utils/kestrun/sinks/KafkaSink.hpp"
#include "syslog/utils/kestrun/sinks/StdoutSink.hpp"
#include "syslog/utils/kestrun/view/PeerActivity.hpp"

namespace kestrun {
namespace {

struct ReceptionObjects {
    std::mutex sinkMutex; // held while `sink` is replaced, and by abandonOutput() and reopenOutput()
    std::unique_ptr<Sink> sink;
    StdoutSink* standardOutput = nullptr; // `sink`, when the messages go to standard output
    std::string sinkName;                 // as the metrics name it; empty: the messages are not kept
    std::mutex outputMutex;               // held while `output` is made or destroyed, and by the readers of its counts
    std::unique_ptr<MessageOutput> output;

    std::mutex receiverMutex; // held while `receiver` is stopped or replaced, and by logCurrentReport()
    std::unique_ptr<syslog::Receiver> receiver;
    std::unique_ptr<MetricsServer> metrics; // made after `receiver` and `output`, destroyed before them
};

ReceptionObjects reception;

// Taken while the program starts, before any thread but the main one exists.
const syslog::TimePoint processStart = syslog::WallClock::now();

// How long the report asked for with SIGUSR1 may wait for the locks of the figures. They are held only
// briefly while the output drains.
constexpr std::chrono::milliseconds reportPatience{250};

// The display filters' counts, when the run has filters; `outputMutex` held.
const HiddenCounts* hiddenCounts() {
    return reception.output ? reception.output->hiddenCounts() : nullptr;
}

StdoutSink::FailureHandler reportOutputFailure(ProgramStop stopProgram) {
    return [stopProgram = std::move(stopProgram)](int error) {
        if (error == EPIPE) {
            spdlog::info("[Utility] Standard output has been closed by its reader. Stopping...");
            stopProgram(0);
            return;
        }
        spdlog::error("[Utility] Standard output failed: {}", std::system_category().message(error));
        stopProgram(2);
    };
}

// The handler of a run: the output's chain, and the live view's record behind it when the view is on.
syslog::MessageHandler makeHandler(const MessageOutput& output, LiveViewTap tap) {
    if (!tap.activity) return output.handler();
    return output.handler(
        [activity = std::move(tap.activity)](const syslog::InterfaceSource& source, const syslog::AddrPort& peer,
                                             std::string_view message) { activity->record(source, peer, message); });
}

// The figures of one scrape, taken on the metrics thread. The server is made after the receiver and
// the output and destroyed before them, so it reads both without their mutexes: SIGUSR1's report takes
// `receiverMutex` only if it is free, and must not find a scrape holding it. Like that report, it waits
// for the figures of an interface no longer than `reportPatience`.
std::string scrapeMetrics(std::size_t peerLimit) {
    MetricsFigures figures;
    figures.processStart = processStart;
    figures.version = programVersion;
    figures.peerLimit = peerLimit;
    figures.interfaces = takeFigures(*reception.receiver, hiddenCounts(), reportPatience).interfaces;
    figures.process = ProcessFigures::readOwn();
    const auto written = reception.sink->figures();
    if (reception.standardOutput) figures.output = {written.octetsWritten, written.writeWaits};
    if (!reception.sinkName.empty()) figures.sink = SinkReport{reception.sinkName, written};
    return formatExposition(figures);
}

// Standard output, the files of --output, the Kafka cluster of --kafka (which throws
// KafkaSink::StartError when the cluster cannot be used), or nothing when the live view has the terminal
// that standard output would print on.
std::unique_ptr<Sink> makeSink(const OutputSettings& settings, ProgramStop stopProgram, bool printed) {
    reception.standardOutput = nullptr;
    if (settings.kafka) {
        reception.sinkName = "kafka";
        return std::make_unique<KafkaSink>(*settings.kafka);
    }
    if (settings.files) {
        reception.sinkName = "files";
        return std::make_unique<FileSink>(*settings.files);
    }
    if (!printed) {
        reception.sinkName.clear();
        return std::make_unique<DiscardSink>();
    }
    auto standardOutput = std::make_unique<StdoutSink>(STDOUT_FILENO);
    standardOutput->setFailureHandler(reportOutputFailure(std::move(stopProgram)));
    reception.sinkName = "stdout";
    reception.standardOutput = standardOutput.get();
    return standardOutput;
}

// What could not be written at the end: standard output says it in octets, as it always has; the files in
// messages, with what was written; Kafka what was delivered, failed and left undelivered.
void reportUnwritten(const Sink& sink) {
    const auto figures = sink.figures();
    if (reception.standardOutput) {
        if (figures.unwrittenOctets != 0 && !reception.standardOutput->failed())
            spdlog::warn("[Utility] Standard output could not be drained: {} octet(s) have not been written.",
                         figures.unwrittenOctets);
        return;
    }
    if (reception.sinkName.empty()) return;
    if (figures.delivery) {
        const auto failed = figures.delivery->failedTotal();
        const auto level = failed + figures.unwrittenMessages == 0 ? spdlog::level::info : spdlog::level::warn;
        spdlog::log(level,
                    "[Utility] Kafka: {} message(s) ({} octet(s)) have been delivered, {} failed, {} left undelivered.",
                    figures.messagesWritten, figures.octetsWritten, failed, figures.unwrittenMessages);
        return;
    }
    spdlog::info("[Utility] Output files: {} message(s) ({} octet(s)) have been written; {} write error(s).",
                 figures.messagesWritten, figures.octetsWritten, figures.writeErrors);
    if (figures.unwrittenMessages != 0)
        spdlog::warn("[Utility] Output files could not be written: {} message(s) ({} octet(s)) have not been written.",
                     figures.unwrittenMessages, figures.unwrittenOctets);
}

// What the files or the Kafka cluster have taken so far, for the report asked for with SIGUSR1 (standard
// output has its own figures in the metrics only, as it always had).
void reportSinkSoFar(const Sink& sink) {
    if (reception.standardOutput || reception.sinkName.empty()) return;
    const auto figures = sink.figures();
    if (figures.delivery) {
        spdlog::info("[Utility] Kafka: {} message(s) ({} octet(s)) have been delivered, {} failed, {} queued.",
                     figures.messagesWritten, figures.octetsWritten, figures.delivery->failedTotal(),
                     figures.delivery->queued);
        return;
    }
    spdlog::info("[Utility] Output files: {} message(s) ({} octet(s)) have been written; {} write error(s); {} file(s) "
                 "open.",
                 figures.messagesWritten, figures.octetsWritten, figures.writeErrors, figures.openFiles);
}

// Runs a sink's tasks on the receiver's event loop: at once with post(), later on a timer of their own.
Sink::Scheduler scheduleOn(boost::asio::any_io_executor executor) {
    return [executor](std::chrono::milliseconds delay, std::function<void()> task) {
        if (delay == std::chrono::milliseconds::zero()) {
            boost::asio::post(executor, std::move(task));
            return;
        }
        auto timer = std::make_shared<boost::asio::steady_timer>(executor, delay);
        timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& error) {
            if (!error) task();
        });
    };
}

std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? '[' + address + ']' : address) + ':' + std::to_string(endpoint.port());
}

} // namespace

std::size_t startReception(const OutputSettings& settings, const syslog::ReceiverConfig& config, std::size_t threads,
                           ProgramStop stopProgram, LiveViewTap tap) {
    {
        std::lock_guard lock(reception.sinkMutex);
        reception.sink = makeSink(settings, std::move(stopProgram), !tap.activity || tap.print);
    }
    {
        std::lock_guard lock(reception.outputMutex);
        reception.output = std::make_unique<MessageOutput>(settings, *reception.sink);
    }
    // The output is chosen once, here: one chain of format, filter and sink, and the view's record.
    auto handler = makeHandler(*reception.output, std::move(tap));
    {
        std::lock_guard lock(reception.receiverMutex);
        reception.receiver = std::make_unique<syslog::Receiver>(threads, std::move(handler));
    }
    reception.sink->setScheduler(scheduleOn(reception.receiver->executor()));
    reception.receiver->apply(config);
    const auto configured = config.udpConfigs.size() + config.tcpConfigs.size() + config.tlsConfigs.size();
    return configured - reception.receiver->failedInterfaces().size();
}

void startMetrics(const MetricsSettings& settings) {
    // Every address: one IPv6 socket that takes IPv4 connections too, or IPv4 alone where the system has no IPv6.
    const bool everyAddress = settings.address.address.empty();
    boost::asio::ip::tcp::endpoint endpoint(everyAddress ? boost::asio::ip::address(boost::asio::ip::address_v6::any())
                                                         : boost::asio::ip::make_address(settings.address.address),
                                            settings.address.port);
    const MetricsScrape scrape = [peers = settings.peers] { return scrapeMetrics(peers); };
    try {
        try {
            reception.metrics = std::make_unique<MetricsServer>(endpoint, scrape);
        } catch (const boost::system::system_error& error) {
            if (!everyAddress || error.code() != boost::asio::error::address_family_not_supported) throw;
            endpoint.address(boost::asio::ip::address_v4::any());
            reception.metrics = std::make_unique<MetricsServer>(endpoint, scrape);
        }
    } catch (const boost::system::system_error& error) {
        spdlog::error("[Utility] Metrics cannot be served on {}: {}", endpointText(endpoint), error.what());
        throw;
    }
    spdlog::info("[Utility] Metrics are served at http://{}/metrics", endpointText(reception.metrics->localEndpoint()));
}

void abandonOutput() {
    std::lock_guard lock(reception.sinkMutex);
    if (reception.sink) reception.sink->abandon();
}

void reopenOutput() {
    std::lock_guard lock(reception.sinkMutex);
    if (!reception.sink || reception.standardOutput) return;
    reception.sink->reopen();
    spdlog::info("[Utility] SIGHUP: the output files have been closed; each is opened again at its next write.");
}

void logCurrentReport() {
    // Tried, not waited for: the teardown may hold it for a while, and the caller is the signal
    // thread, which must stay free to see the next stop signal.
    std::unique_lock lock(reception.receiverMutex, std::try_to_lock);
    if (!lock || !reception.receiver) return;
    // Nor does it wait for the figures: a handler that waits for output nobody reads holds their locks.
    std::lock_guard outputLock(reception.outputMutex);
    logReceptionReport(takeFigures(*reception.receiver, hiddenCounts(), reportPatience));
    // The sink outlives the receiver: it is there while the receiver is.
    if (reception.sink) reportSinkSoFar(*reception.sink);
}

std::optional<Figures> currentFigures() {
    // Tried, like the report of SIGUSR1, so that neither waits for the other: the view tries again a
    // second later.
    std::unique_lock lock(reception.receiverMutex, std::try_to_lock);
    if (!lock || !reception.receiver) return std::nullopt;
    std::lock_guard outputLock(reception.outputMutex);
    auto figures = takeFigures(*reception.receiver, hiddenCounts(), reportPatience);
    if (figures.interfaces.empty()) return std::nullopt;
    return figures;
}

void endReception() {
    reception.metrics.reset();
    {
        std::lock_guard lock(reception.receiverMutex);
        if (reception.receiver) {
            reception.receiver->stop();
            std::lock_guard outputLock(reception.outputMutex);
            logReceptionReport(makeFigures(reception.receiver->takeRemovedReports(), hiddenCounts()));
        }
        reception.receiver.reset();
    }
    {
        std::lock_guard lock(reception.outputMutex);
        reception.output.reset();
    }
    if (reception.sink) {
        // Written here, not by the destructor under `sinkMutex`, so that abandonOutput() can still
        // release a write that waits for a reader that does not read.
        reception.sink->flush();
        reportUnwritten(*reception.sink);
    }
    {
        std::lock_guard lock(reception.sinkMutex);
        reception.sink.reset();
        reception.standardOutput = nullptr;
    }
}

} // namespace kestrun
