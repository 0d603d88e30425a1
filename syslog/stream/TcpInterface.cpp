/*
 * Builds the plain TCP interface on top of StreamInterface. The constructor starts the accept
 * loop, and createSession turns each admitted socket into a TcpSession that gets the interface's
 * handlers, log throttle and the endpoints of the connection being admitted.
 */
#include "syslog/stream/TcpInterface.hpp"

#include <spdlog/spdlog.h>

#include "syslog/stream/TcpSession.hpp"

namespace syslog {

TcpInterface::TcpInterface(boost::asio::io_context& io, const TcpConfig& config, MessageHandler handler)
    : StreamInterface(InterfaceKind::Tcp, io, config, std::move(handler)) {
    spdlog::info("[Receiver] (Interface {}) Interface has been created.", status.label);
    std::lock_guard lock(acceptMutex);
    startAccept();
}

TcpInterface::~TcpInterface() {
    // Stopping comes before the log line, so the sessions and the accept loop end while the
    // interface's members still exist.
    stop();
    spdlog::debug("[Receiver] (Interface {}) Interface has been destroyed.", status.label);
}

std::unique_ptr<StreamSession> TcpInterface::createSession(boost::asio::ip::tcp::socket&& socket,
                                                           const TrafficLimit& limit) {
    return std::make_unique<TcpSession>(io, std::move(socket),
                                        ClientEndpoints{peerEndpoint, balancerEndpoint, peerAcceptedAt}, config, limit,
                                        sessionHandler(), discardHandler(), logThrottle.get(), eventHandler());
}

} // namespace syslog
