#include "syslog/utils/kestrun/Reception.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

#include "syslog/core/Receiver.hpp"
#include "syslog/utils/kestrun/ReceptionReport.hpp"
#include "syslog/utils/kestrun/Version.hpp"
#include "syslog/utils/kestrun/metrics/Exposition.hpp"
#include "syslog/utils/kestrun/metrics/MetricsServer.hpp"
#include "syslog/utils/kestrun/output/ConsoleOutput.hpp"
#include "syslog/utils/kestrun/output/DisplayFilter.hpp"
#include "syslog/utils/kestrun/output/FilteredPrinter.hpp"
#include "syslog/utils/kestrun/output/HiddenCounts.hpp"
#include "syslog/utils/kestrun/output/JsonPrinter.hpp"
#include "syslog/utils/kestrun/output/MessagePrinter.hpp"
#include "syslog/utils/kestrun/output/TextNormalizer.hpp"
#include "syslog/utils/kestrun/view/PeerActivity.hpp"

namespace kestrun {
namespace {

struct ReceptionObjects {
    std::unique_ptr<TextNormalizer> normalizer;
    std::mutex outputMutex; // held while `output` is replaced, and by abandonOutput()
    std::unique_ptr<ConsoleOutput> output;
    std::unique_ptr<MessagePrinter> printer;
    std::unique_ptr<JsonPrinter> jsonPrinter;

    std::unique_ptr<DisplayFilter> filter; // with a filter option only
    std::mutex hiddenMutex;                // held while `hidden` is made or destroyed, and by its readers
    std::unique_ptr<HiddenCounts> hidden;  // with `filter`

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

// The printer as the handler, or behind the display filter when one is given.

void logReport(const std::vector<syslog::InterfaceReport>& reports) {
    std::lock_guard lock(reception.hiddenMutex);
    logReceptionReport(reports, reception.hidden.get());
}

ConsoleOutput::FailureHandler reportOutputFailure(ProgramStop stopProgram) {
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

// The handler of the live view: the printer chosen as without it (called directly, not through another
// handler), then the peer's activity recorded; the printer is left out when the view takes its place on
// the terminal.
template <typename Printer> syslog::MessageHandler tapped(const Printer& printer, LiveViewTap tap) {
    if (!tap.activity) return printer;
    if (!tap.print)
        return [activity = std::move(tap.activity)](syslog::TimePoint, const syslog::InterfaceSource& source,
                                                    const syslog::AddrPort& peer, std::string_view message) {
            activity->record(source, peer, message);
        };
    return [printer, activity = std::move(tap.activity)](syslog::TimePoint time, const syslog::InterfaceSource& source,
                                                         const syslog::AddrPort& peer, std::string_view message,
                                                         bool truncated) {
        if constexpr (std::is_invocable_v<const Printer&, syslog::TimePoint, const syslog::InterfaceSource&,
                                          const syslog::AddrPort&, std::string_view, bool>)
            printer(time, source, peer, message, truncated);
        else
            printer(time, source, peer, message);
        activity->record(source, peer, message);
    };
}

// The handler of a run: the printer, behind the display filter when one is given, then the live view's
// record when the view is on. Each layer calls the next directly: the kind of filter is chosen here,
// once, rather than behind a handler of its own.
template <typename Printer> syslog::MessageHandler makeHandler(const Printer& printer, LiveViewTap tap) {
    if (!reception.filter) return tapped(printer, std::move(tap));
    if (reception.filter->matchesText())
        return tapped(FilteredPrinter<Printer, true>(printer, *reception.filter, *reception.hidden), std::move(tap));
    return tapped(FilteredPrinter<Printer, false>(printer, *reception.filter, *reception.hidden), std::move(tap));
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
    for (auto& report : reception.receiver->currentReports(reportPatience))
        if (report.available) figures.interfaces.push_back(std::move(report));
    figures.output = {reception.output->writtenOctets(), reception.output->writeWaits()};
    return formatExposition(figures);
}

std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? '[' + address + ']' : address) + ':' + std::to_string(endpoint.port());
}

} // namespace

std::size_t startReception(const boost::program_options::variables_map& options, const syslog::ReceiverConfig& config,
                           std::size_t threads, ProgramStop stopProgram, LiveViewTap tap) {
    reception.normalizer = std::make_unique<TextNormalizer>();
    {
        std::lock_guard lock(reception.outputMutex);
        reception.output = std::make_unique<ConsoleOutput>(STDOUT_FILENO);
    }
    reception.output->setFailureHandler(reportOutputFailure(std::move(stopProgram)));
    if (DisplayFilter::given(options)) {
        reception.filter = std::make_unique<DisplayFilter>(options);
        std::lock_guard lock(reception.hiddenMutex);
        reception.hidden = std::make_unique<HiddenCounts>();
    }
    // The output mode is chosen once, here: the handler is one printer or the other, behind the display
    // filter or not.
    syslog::MessageHandler handler;
    if (options.count("json")) {
        reception.jsonPrinter = std::make_unique<JsonPrinter>(options, *reception.normalizer, *reception.output);
        handler = makeHandler(*reception.jsonPrinter, std::move(tap));
    } else {
        reception.printer = std::make_unique<MessagePrinter>(options, *reception.normalizer, *reception.output,
                                                             isatty(STDOUT_FILENO) == 1);
        handler = makeHandler(*reception.printer, std::move(tap));
    }
    {
        std::lock_guard lock(reception.receiverMutex);
        reception.receiver = std::make_unique<syslog::Receiver>(threads, std::move(handler));
    }
    reception.output->setFlushScheduler([executor = reception.receiver->executor()](std::function<void()> flush) {
        boost::asio::post(executor, std::move(flush));
    });
    reception.receiver->apply(config);
    const auto configured = config.udpConfigs.size() + config.tcpConfigs.size() + config.tlsConfigs.size();
    return configured - reception.receiver->failedInterfaces().size();
}

void startMetrics(const MetricsSettings& settings) {
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(settings.address.address),
                                                  settings.address.port);
    try {
        reception.metrics =
            std::make_unique<MetricsServer>(endpoint, [peers = settings.peers] { return scrapeMetrics(peers); });
    } catch (const boost::system::system_error& error) {
        spdlog::error("[Utility] Metrics cannot be served on {}: {}", endpointText(endpoint), error.what());
        throw;
    }
    spdlog::info("[Utility] Metrics are served at http://{}/metrics", endpointText(reception.metrics->localEndpoint()));
}

void abandonOutput() {
    std::lock_guard lock(reception.outputMutex);
    if (reception.output) reception.output->abandon();
}

void logCurrentReport() {
    // Tried, not waited for: the teardown may hold it for a while, and the caller is the signal
    // thread, which must stay free to see the next stop signal.
    std::unique_lock lock(reception.receiverMutex, std::try_to_lock);
    if (!lock || !reception.receiver) return;
    // Nor does it wait for the figures: a handler that waits for output nobody reads holds their locks.
    logReport(reception.receiver->currentReports(reportPatience));
}

std::optional<std::uint64_t> hiddenCount(std::string_view label) {
    std::lock_guard lock(reception.hiddenMutex);
    if (!reception.hidden) return std::nullopt;
    return reception.hidden->hiddenCount(label);
}

std::vector<syslog::InterfaceReport> currentReports() {
    // Tried, like the report of SIGUSR1, so that neither waits for the other: the view tries again a
    // second later.
    std::unique_lock lock(reception.receiverMutex, std::try_to_lock);
    if (!lock || !reception.receiver) return {};
    return reception.receiver->currentReports(reportPatience);
}

void endReception() {
    reception.metrics.reset();
    {
        std::lock_guard lock(reception.receiverMutex);
        if (reception.receiver) {
            reception.receiver->stop();
            logReport(reception.receiver->takeRemovedReports());
        }
        reception.receiver.reset();
    }
    reception.printer.reset();
    reception.jsonPrinter.reset();
    reception.filter.reset();
    {
        std::lock_guard lock(reception.hiddenMutex);
        reception.hidden.reset();
    }
    if (reception.output) {
        // Written here, not by the destructor under `outputMutex`, so that abandonOutput() can still
        // release a write that waits for a reader that does not read.
        reception.output->flush();
        const auto unwritten = reception.output->unwrittenOctets();
        if (unwritten != 0 && !reception.output->failed())
            spdlog::warn("[Utility] Standard output could not be drained: {} octet(s) have not been written.",
                         unwritten);
    }
    {
        std::lock_guard lock(reception.outputMutex);
        reception.output.reset();
    }
    reception.normalizer.reset();
}

} // namespace kestrun
