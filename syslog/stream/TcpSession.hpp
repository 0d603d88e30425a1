#pragma once

#include <cstddef>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "syslog/stream/StreamSession.hpp"

namespace syslog {

// A plain TCP client: connected from construction on, with exactly one wait for input outstanding
// until the session is Disconnected. Once the socket is readable, what it holds is read at once.
class TcpSession : public StreamSession {
public:
    TcpSession(boost::asio::io_context& io, boost::asio::ip::tcp::socket socket, const ClientEndpoints& peer,
               const TcpConfig& config, const TrafficLimit& limit, SessionHandler onMessage, DiscardHandler onDiscarded,
               LogThrottle* logThrottle = nullptr, SessionEventHandler onEvent = {});
    ~TcpSession() override; // disconnects a connected client and waits for the session's handlers

    void disconnect() override;
    void finish() override;

protected:
    void cancel() override;
    std::size_t readSome(std::span<char> room, boost::system::error_code& error) override;

private:
    void startRead();
    void onReadable(const boost::system::error_code& error);
    // For a session that kestrun ends itself: what the socket holds, then what is kept, is delivered.
    void deliverWhatArrived();

    boost::asio::ip::tcp::socket socket; // the accepted connection
};

} // namespace syslog
