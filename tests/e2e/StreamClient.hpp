#pragma once

#include <openssl/ssl.h>

#include <string>

namespace e2e {

// A blocking TCP client socket, plain or with TLS (the OpenSSL client, no certificate, verifying
// nothing), closed with the object. Like a syslog sender it writes and never reads, unless told.
class StreamClient {
public:
    // TlsLater: TLS, with the handshake left to handshake().
    enum class Security { Plain, Tls, TlsLater };

    // Connects, from `source` when given (another loopback address, to be another peer), and for TLS
    // completes the handshake; `connected` tells whether both went well.
    StreamClient(const std::string& address, unsigned short port, Security security = Security::Plain,
                 const std::string& source = {});
    ~StreamClient();
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    // Runs the TLS handshake of a TlsLater client; true when it succeeded.
    bool handshake();
    // Writes all of `data` (through TLS when it is on); false when the connection failed.
    bool send(const std::string& data) const;
    // For TLS: our close alert, without waiting for an answer. Then the socket is closed, whatever the
    // receiver may still have sent us unread.
    void close();
    // Ends the connection with a reset (a zero linger time), as a crashing or hostile client does.
    void reset();
    // The negotiated protocol version ("TLSv1.3"); empty for a plain connection.
    std::string protocol() const;
    // For TLS: our close alert, then everything the receiver sends is read until it closes too, at most
    // `timeoutSeconds` long. False when the receiver did not close in time.
    bool closeAndReadToEnd(int timeoutSeconds);
    // For TLS: reads everything the receiver sends until it closes (its close alert), at most
    // `timeoutSeconds` long, without sending ours first. False when the receiver did not close in time.
    bool readToEnd(int timeoutSeconds);
    // For a plain connection: waits at most `timeoutSeconds` for the receiver to end the connection
    // (end of stream or reset), reading and dropping anything it sends. False when it is still open.
    bool closedByReceiver(int timeoutSeconds);
    // The TLS session tickets the receiver has sent that were read (by closeAndReadToEnd).
    int sessionTickets() const { return tickets; }

    bool connected = false;

private:
    int fd = -1;
    SSL_CTX* context = nullptr;
    SSL* tls = nullptr;
    int tickets = 0;
};

} // namespace e2e
