#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "syslog/stream/StreamInterface.hpp"

namespace syslog {

// A stream interface for plain TCP clients: every admitted connection becomes a TcpSession.
class TcpInterface : public StreamInterface {
public:
    // Listens and starts accepting; throws boost::system::system_error when the socket cannot be set up.
    TcpInterface(boost::asio::io_context& io, const TcpConfig& config, MessageHandler handler);
    ~TcpInterface() override; // stops accepting, destroys the sessions and waits for the accept loop

protected:
    std::unique_ptr<StreamSession> createSession(boost::asio::ip::tcp::socket&& socket,
                                                 const TrafficLimit& limit) override;
};

} // namespace syslog
