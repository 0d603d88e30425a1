#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "syslog/core/RepeatFilter.hpp"
#include "syslog/stream/StreamSession.hpp"
#include "syslog/tls/CertificateRefusal.hpp"
#include "syslog/tls/ClientDetailLog.hpp"
#include "syslog/tls/FingerprintsFile.hpp"
#include "syslog/tls/ReadAheadStream.hpp"

namespace syslog {

// How a session checks its client's certificate, as its interface decided for the client's address.
struct TlsClientCheck {
    FingerprintsFile& fingerprints;  // the interface's, consulted when there is no expected name
    std::string expectedHostName;    // empty: fingerprint mode
    bool nameFromHostsFile = false;  // otherwise the expected name is the client's address itself
    RepeatFilter* repeats = nullptr; // the interface's limit on repeated detail lines; may be null
};

// A TLS client: the server side of the handshake under a timeout, with the client's certificate
// checked while it runs, then decrypted reads framed like any stream client, and a TLS shutdown under
// the same timeout at the end; an evicted client is sent our close alert without waiting for its own. A refused
// certificate is explained in one more line: what failed, where in the chain, and what was expected.
//
// The certificate check is chosen by the interface through the expected host name: a name means the
// chain must verify against the CA store and the client's own certificate must carry that name (or IP
// address); no name means every certificate the client shows must be listed in the fingerprints file
// for its address.
//
// The TLS engine is not safe for use from two threads at once, and a read may still be outstanding
// while the shutdown runs, so every step of the handshake, the reads and the shutdown runs on
// `strand`; a shutdown asked for from outside (eviction, destruction) is posted there.
class TlsSession : public StreamSession {
public:
    // Starts the handshake. Throws boost::system::system_error when the TLS engine cannot be made
    // ("engine") or the verify callback cannot be installed ("set_verify_callback").
    TlsSession(boost::asio::io_context& io, boost::asio::ssl::context& context, boost::asio::ip::tcp::socket socket,
               const ClientEndpoints& peer, const TcpConfig& config, std::uint32_t tlsTimeoutMs,
               const TlsClientCheck& check, const TrafficLimit& limit, SessionHandler onMessage,
               DiscardHandler onDiscarded, LogThrottle* logThrottle = nullptr, SessionEventHandler onEvent = {});
    // Shuts a connected client down and waits for every handler of the session; a session still in its
    // handshake is waited for until the handshake ends or times out.
    ~TlsSession() override;

    void disconnect() override;
    bool evict() override;
    void finish() override;

protected:
    void cancel() override;
    std::size_t readSome(std::span<char> room, boost::system::error_code& error) override;

private:
    void requestShutdown(); // posts startShutdown to `strand`; `mutex` held
    void startRead();
    void startShutdown();  // does nothing unless Connected
    void shutDown();       // sends our close alert, and waits for the client's unless sendCloseAlert() says not to
    void sendCloseAlert(); // shutDown() that ends once our alert has gone
    void onHandshake(const boost::system::error_code& error);
    void logHandshakeDetails();
    void explainRefusal(const boost::system::error_code& error);
    void countFailure(const boost::system::error_code& error);
    void onRead(const boost::system::error_code& error, std::size_t octets);
    void onShutdown(boost::system::error_code error);

    boost::asio::strand<boost::asio::io_context::executor_type> strand; // serialises all use of the engine
    boost::asio::ssl::stream<ReadAheadStream> stream;                   // the accepted socket and the engine
    std::chrono::microseconds tlsTimeout;                               // limits the handshake and the shutdown
    bool shutdownStarted = false; // from then on the shutdown's completion finishes the disconnection
    bool reading = false;         // a read is outstanding
    bool closeAfterRead = false;  // evicted: the read's completion delivers what has arrived, then sends the alert
    bool timedOut = false;        // the timer cancelled the session: its step ends without a warning
    bool leaving = false;         // asked to leave: a handshake that succeeds from now on is shut down
    CertificateRefusal refusal;   // filled by the host-name check while the handshake runs
    std::string expectedName;     // as the refusal line gives it: the name and where it came from
    ClientDetailLog detailLog;    // the interface's limits on the detail lines
};

} // namespace syslog
