/*
 * Serves one metrics HTTP connection as a chain of asynchronous steps on the server's loop.
 * readRequest parses one header-only request under the header limit and the idle timeout. onRead
 * picks a response: a refusal when the read failed, answer otherwise. writeResponse sends it, and
 * onWrite then reads the next request or, when the response does not keep the connection alive,
 * shuts down sending and drains. Every handler captures shared_from_this, so the object lives
 * while an operation is pending; the open count in Shared rises in the constructor and falls in
 * the destructor, and the server compares it with maxConnections.
 */
#include "syslog/utils/kestrun/metrics/MetricsConnection.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace kestrun {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view metricsPath = "/metrics";
// The content type of the Prometheus text exposition format, sent only with a 200.
constexpr const char* exposition = "text/plain; version=0.0.4; charset=utf-8";
// How long a closing connection reads what the client still sends.
constexpr std::chrono::seconds drainTime{1};

// The path of a request target: what comes before its query.
std::string_view pathOf(std::string_view target) {
    // When there is no '?', find returns npos and substr(0, npos) keeps the whole target, so
    // "/metrics?x=1" and "/metrics" both give "/metrics".
    return target.substr(0, target.find('?'));
}

} // namespace

MetricsConnection::MetricsConnection(boost::asio::ip::tcp::socket socket, Shared& shared)
    : stream(std::move(socket))
    , buffer(shared.limits.maxHeaderOctets)
    , shared(shared) {
    ++shared.open;
}

MetricsConnection::~MetricsConnection() {
    --shared.open;
}

void MetricsConnection::start() {
    readRequest();
}

void MetricsConnection::readRequest() {
    // A Beast parser takes one message, so each request gets a fresh one in place of the last.
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(shared.limits.maxHeaderOctets));
    // A body limit of 0 makes any request with a body fail the read, and onRead then answers it
    // 400.
    parser->body_limit(0);
    // The timer covers the whole read, so a client that sends its header slowly is cut off as
    // well.
    stream.expires_after(shared.limits.idleTimeout);
    http::async_read(
        stream, buffer, *parser,
        [self = shared_from_this()](const boost::system::error_code& error, std::size_t) { self->onRead(error); });
}

void MetricsConnection::onRead(const boost::system::error_code& error) {
    // The client has gone, has sent nothing in time, or the server is stopping: nothing to answer.
    if (error == http::error::end_of_stream || error == boost::beast::error::timeout ||
        error == boost::asio::error::operation_aborted || error == boost::asio::error::connection_reset)
        return;
    // The request was never parsed, so the refusal carries version 11 (HTTP/1.1); refusal turns
    // keep-alive off, so the connection closes after the write.
    if (error == http::error::header_limit || error == http::error::buffer_overflow) {
        response = refusal(http::status::request_header_fields_too_large, 11);
    } else if (error) {
        response = refusal(http::status::bad_request, 11);
    } else {
        response = answer(parser->get(), shared.scrape);
    }
    // Kept, because the response may be moved or cleared by the write before onWrite runs.
    closeAfterWrite = !response.keep_alive();
    writeResponse();
}

void MetricsConnection::writeResponse() {
    // Reset for the write, so a client that does not take its response is dropped after the idle
    // timeout.
    stream.expires_after(shared.limits.idleTimeout);
    http::async_write(
        stream, response,
        [self = shared_from_this()](const boost::system::error_code& error, std::size_t) { self->onWrite(error); });
}

void MetricsConnection::onWrite(const boost::system::error_code& error) {
    // No further operation is started, so the connection ends once the handler's reference is
    // gone.
    if (error) return;
    if (closeAfterWrite) {
        closeAfterResponse();
        return;
    }
    readRequest();
}

void MetricsConnection::closeAfterResponse() {
    boost::system::error_code ignored;
    // Sends our FIN; an error is ignored, as the connection is ending in any case.
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    // Bounds the drain: when the client neither closes nor stops sending, the timeout's error ends
    // onDrain.
    stream.expires_after(drainTime);
    stream.async_read_some(
        boost::asio::buffer(drained),
        [self = shared_from_this()](const boost::system::error_code& error, std::size_t) { self->onDrain(error); });
}

void MetricsConnection::onDrain(const boost::system::error_code& error) {
    // End of stream (the client closed), timeout or reset: stop draining and let the object go.
    if (error) return;
    stream.async_read_some(
        boost::asio::buffer(drained),
        [self = shared_from_this()](const boost::system::error_code& error, std::size_t) { self->onDrain(error); });
}

MetricsConnection::Response MetricsConnection::answer(const Request& request, const MetricsScrape& scrape) {
    const bool head = request.method() == http::verb::head;
    Response response;
    if (!head && request.method() != http::verb::get) {
        response = refusal(http::status::method_not_allowed, request.version());
        response.set(http::field::allow, "GET, HEAD");
    } else if (const auto target = request.target(); pathOf({target.data(), target.size()}) != metricsPath) {
        response = refusal(http::status::not_found, request.version());
    } else {
        response = Response(http::status::ok, request.version());
        response.set(http::field::content_type, exposition);
        response.body() = scrape();
    }
    // Overrides the keep_alive(false) of refusal, so a 404 or 405 keeps the connection when the
    // request asks for it (HTTP/1.1 by default, HTTP/1.0 only with Connection: keep-alive).
    response.keep_alive(request.keep_alive());
    // Set before the HEAD body is cleared, so HEAD reports the length a GET would receive.
    response.content_length(response.body().size());
    // HEAD: the same header, Content-Length included, and no body.
    if (head) response.body().clear();
    return response;
}

MetricsConnection::Response MetricsConnection::refusal(http::status status, unsigned version) {
    Response response(status, version);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    // For 404 the body is "Not Found\n", 10 octets.
    response.body() = std::string(http::obsolete_reason(status)) + "\n";
    response.keep_alive(false);
    response.content_length(response.body().size());
    return response;
}

} // namespace kestrun
