/*
 * Runs one connection's wait for its PROXY header on a strand. start posts the arming of the timer
 * and the first readiness wait. Each readable wake-up calls look, which peeks behind the taken
 * octets, asks parseProxyHeader about all of them, and takes octets from the socket only as far as
 * they are header. look and its helpers return true only when another wait is needed, and
 * startWait is issued only then. Every ending, whether a named client, a refusal, a cancel, the
 * timer or a health check that closes, goes through finish, which sets finished so later handlers
 * return at once.
 */
#include "syslog/stream/ProxyHeaderReader.hpp"

#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <spdlog/spdlog.h>

#include "syslog/core/EndpointText.hpp"

namespace syslog {

ProxyHeaderReader::ProxyHeaderReader(boost::asio::io_context& io, boost::asio::ip::tcp::socket socket,
                                     const boost::asio::ip::tcp::endpoint& balancer, std::chrono::milliseconds timeout,
                                     std::string label, LogThrottle* logThrottle, Completion done)
    : strand(boost::asio::make_strand(io))
    , socket(std::move(socket))
    , balancerEndpoint(balancer)
    , timeout(timeout)
    , timer(io)
    , label(std::move(label))
    , logThrottle(logThrottle)
    , done(std::move(done)) {
    // Looked at only once readable; non-blocking, a spurious wake-up cannot hold the thread.
    boost::system::error_code ignored;
    this->socket.non_blocking(true, ignored);
}

void ProxyHeaderReader::start() {
    // Posted so that the timer and the socket are touched only on the strand.
    boost::asio::post(strand, [self = shared_from_this()] {
        boost::system::error_code ignored;
        // The timer is armed once for the whole wait, including the time after a header in which
        // the balancer speaks for itself.
        self->timer.expires_from_now(boost::posix_time::milliseconds(self->timeout.count()), ignored);
        self->timer.async_wait(boost::asio::bind_executor(
            self->strand, [self](const boost::system::error_code& error) { self->onTimer(error); }));
        self->startWait();
    });
}

void ProxyHeaderReader::cancel() {
    boost::asio::post(strand, [self = shared_from_this()] {
        // finished guards against a cancel that arrives after the reader has ended, or a second
        // cancel.
        if (!self->finished) self->finish(Arrival::Cancelled);
    });
}

void ProxyHeaderReader::startWait() {
    // The handler holds a shared pointer, so the reader lives until the wait completes, even when
    // finish has closed the socket and the wait ends with an error.
    socket.async_wait(
        boost::asio::ip::tcp::socket::wait_read,
        boost::asio::bind_executor(
            strand, [self = shared_from_this()](const boost::system::error_code& error) { self->onReadable(error); }));
}

void ProxyHeaderReader::onReadable(const boost::system::error_code& error) {
    // After finish has closed the socket, this wait completes with an error that must neither log
    // nor finish again.
    if (finished) return;
    if (error) {
        if (mayLog())
            spdlog::warn("[Receiver] (Interface {}) Error ({}) has occured while waiting for the PROXY protocol header "
                         "of {}: {}",
                         label, error.value(), endpointText(balancerEndpoint), error.message());
        refuse();
        return;
    }
    if (look()) startWait();
}

void ProxyHeaderReader::onTimer(const boost::system::error_code& error) {
    // finish cancels the timer, which completes this wait with an error; that error lands here and
    // is ignored.
    if (finished || error) return;
    // The balancer's own connection that is still open: a client like any other from now on.
    if (ownHeaderTaken) {
        finish(Arrival::Client);
        return;
    }
    if (mayLog())
        spdlog::warn("[Receiver] (Interface {}) {} sent no PROXY protocol header within {} ms.", label,
                     endpointText(balancerEndpoint), timeout.count());
    refuse();
}

bool ProxyHeaderReader::look() {
    if (ownHeaderTaken) return lookBehindOwnHeader();
    boost::system::error_code error;
    // Peeks into the space behind the taken octets. NeedMore never comes for maxProxyHeaderSize
    // octets, so taken stays below that size and this buffer is never empty.
    const std::size_t arrived = socket.receive(boost::asio::buffer(octets.data() + taken, octets.size() - taken),
                                               boost::asio::socket_base::message_peek, error);
    // A wake-up with nothing to read: wait again.
    if (error == boost::asio::error::would_block) return true;
    if (error || arrived == 0) {
        // Zero octets without an error is an orderly close, handled like eof.
        const bool ended = !error || error == boost::asio::error::eof;
        if (!ended && mayLog())
            spdlog::warn("[Receiver] (Interface {}) Error ({}) has occured while reading the PROXY protocol header of "
                         "{}: {}",
                         label, error.value(), endpointText(balancerEndpoint), error.message());
        else if (ended && mayLog())
            spdlog::warn("[Receiver] (Interface {}) {} closed the connection before its PROXY protocol header was "
                         "complete.",
                         label, endpointText(balancerEndpoint));
        refuse();
        return false;
    }

    // The peeked octets were written right behind the taken ones, so this view covers everything
    // seen so far, from the first octet.
    const auto header = parseProxyHeader(std::string_view(octets.data(), taken + arrived));
    switch (header.outcome) {
    case ProxyHeader::Outcome::NeedMore:
        // Every octet seen so far belongs to the header: taking them lets the next wait block.
        return take(arrived);
    case ProxyHeader::Outcome::NotHeader:
        if (mayLog())
            spdlog::warn("[Receiver] (Interface {}) What {} sent is not a PROXY protocol header: {}.", label,
                         endpointText(balancerEndpoint), header.reason);
        refuse();
        return false;
    case ProxyHeader::Outcome::Header:
        // Only the rest of the header is taken; its first `taken` octets were consumed by earlier
        // looks that returned NeedMore.
        if (!take(header.length - taken)) return false;
        // A text header that names the connection's own endpoints is how some balancers check themselves.
        clientNamed = !header.ownAddress && header.source != balancerEndpoint;
        clientEndpoint = clientNamed ? header.source : balancerEndpoint;
        if (spdlog::should_log(spdlog::level::trace))
            spdlog::trace("[Receiver] (Interface {}) {} has sent a PROXY protocol header of {} octet(s) for {}.", label,
                          endpointText(balancerEndpoint), header.length,
                          clientNamed ? endpointText(clientEndpoint) : std::string("itself"));
        if (!clientNamed) {
            ownHeaderTaken = true;
            // The header has been taken; from here, whether the balancer sends more decides
            // between Client and HealthCheck, or else the timer decides.
            return lookBehindOwnHeader();
        }
        finish(Arrival::Client);
        return false;
    }
    return false;
}

bool ProxyHeaderReader::lookBehindOwnHeader() {
    char octet = 0;
    boost::system::error_code error;
    // One octet is peeked, not taken, so a client's first octet stays in the socket for the
    // session.
    socket.receive(boost::asio::buffer(&octet, 1), boost::asio::socket_base::message_peek, error);
    if (error == boost::asio::error::would_block) return true;
    if (error) {
        // Ended, or reset as checks often are, without a word of its own: at debug level, like the lines
        // of a client's connection, so that a check every few seconds stays out of the default log.
        if (spdlog::should_log(spdlog::level::debug))
            spdlog::debug("[Receiver] (Interface {}) {} has ended its own connection after its header: a health "
                          "check.",
                          label, endpointText(balancerEndpoint));
        finish(Arrival::HealthCheck);
        return false;
    }
    // An octet is there: the balancer's own connection carries data and becomes a client under the
    // balancer's endpoint.
    finish(Arrival::Client);
    return false;
}

bool ProxyHeaderReader::take(std::size_t count) {
    boost::system::error_code error;
    std::size_t got = 0;
    // What was looked at is in the socket already: the reads return at once.
    while (!error && got < count)
        got += socket.receive(boost::asio::buffer(octets.data() + taken + got, count - got), 0, error);
    // The loop stops at the first error, would_block included, so a shortfall here means fewer
    // than count octets were read.
    if (got < count) {
        if (mayLog())
            spdlog::warn("[Receiver] (Interface {}) Error ({}) has occured while reading the PROXY protocol header of "
                         "{}: {}",
                         label, error.value(), endpointText(balancerEndpoint), error.message());
        refuse();
        return false;
    }
    taken += count;
    return true;
}

void ProxyHeaderReader::refuse() {
    finish(Arrival::Refused);
}

void ProxyHeaderReader::finish(Arrival arrival) {
    // Set first, so the handlers that closing the socket and cancelling the timer complete will
    // return at once.
    finished = true;
    boost::system::error_code ignored;
    timer.cancel(ignored);
    // A Client arrival keeps the socket open for the completion to take through connection();
    // every other arrival closes it, which also ends the pending readiness wait.
    if (arrival != Arrival::Client) {
        socket.shutdown(boost::asio::socket_base::shutdown_both, ignored);
        socket.close(ignored);
    }
    // Called last, so the reader's state is final when the completion reads it.
    done(*this, arrival);
}

} // namespace syslog
