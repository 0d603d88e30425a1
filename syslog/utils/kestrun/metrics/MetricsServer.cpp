#include "syslog/utils/kestrun/metrics/MetricsServer.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <spdlog/spdlog.h>

namespace kestrun {
namespace {

using syslog::AcceptShortage;

constexpr std::chrono::milliseconds acceptRetryDelay{500};

} // namespace

MetricsServer::MetricsServer(const boost::asio::ip::tcp::endpoint& endpoint, MetricsScrape scrape, MetricsLimits limits)
    : shared{std::move(scrape), limits}
    , acceptor(io)
    , retryTimer(io) {
    acceptor.open(endpoint.protocol());
    acceptor.set_option(boost::asio::socket_base::reuse_address(true));
    // Every IPv6 address means every IPv4 address too, whatever the system's default for such sockets.
    if (endpoint.address().is_v6() && endpoint.address().is_unspecified())
        acceptor.set_option(boost::asio::ip::v6_only(false));
    acceptor.bind(endpoint);
    acceptor.listen();
    local = acceptor.local_endpoint();
    startAccept();
    thread = std::thread([this] { run(); });
}

MetricsServer::~MetricsServer() {
    io.stop();
    thread.join();
}

void MetricsServer::run() {
    // A scrape that throws (no memory left for the text) ends that connection, not the program.
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& error) {
            spdlog::error("[Utility] Metrics: a request has failed: {}", error.what());
        }
    }
}

void MetricsServer::startAccept() {
    acceptor.async_accept([this](const boost::system::error_code& error, boost::asio::ip::tcp::socket socket) {
        onAccept(error, std::move(socket));
    });
}

void MetricsServer::onAccept(const boost::system::error_code& error, boost::asio::ip::tcp::socket socket) {
    if (error == boost::asio::error::operation_aborted) return;
    if (error) {
        // A want of descriptors lasts as long as someone holds them: said once, not at every retry.
        if (!AcceptShortage::isShortage(error) || shortage.failed(AcceptShortage::Clock::now()))
            spdlog::warn("[Utility] Metrics: a connection could not be accepted: {}", error.message());
        retryTimer.expires_after(acceptRetryDelay);
        retryTimer.async_wait([this](const boost::system::error_code& waitError) {
            if (!waitError) startAccept();
        });
        return;
    }
    if (const auto ended = shortage.accepted(AcceptShortage::Clock::now()))
        spdlog::info("[Utility] Metrics: connections are accepted again after {} failed attempt(s) in {} ms.",
                     ended->failures, ended->duration.count());
    // Past the limit the connection is closed at once (the socket's destructor), unanswered.
    if (shared.open < shared.limits.maxConnections)
        std::make_shared<MetricsConnection>(std::move(socket), shared)->start();
    startAccept();
}

} // namespace kestrun
