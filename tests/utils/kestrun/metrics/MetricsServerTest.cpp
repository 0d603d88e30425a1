/*
 * Drives a metrics HTTP server on a loopback port through real client connections and checks its
 * answers, refusals and limits. Each test builds a Served, whose scrape callback returns one
 * counter line that grows with every call, so the counter shows how many requests reached the
 * scrape. Limits are set on a MetricsLimits before the Served is made, and clients connect to the
 * endpoint the server reports after it is built.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "support/HttpClient.hpp"
#include "syslog/utils/kestrun/metrics/MetricsServer.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

using Client = testing_support::HttpClient;

// Port 0 lets the system pick a free port, so tests never clash; localEndpoint then reports the
// port actually bound.
const tcp::endpoint anyLoopbackPort(asio::ip::make_address("127.0.0.1"), 0);

// A server whose scrape counts the scrapes.
struct Served {
    explicit Served(kestrun::MetricsLimits limits = {})
        : server(
              anyLoopbackPort, [this] { return "kestrun_scrapes_total " + std::to_string(++scrapes) + "\n"; }, limits) {
    }

    // Declared before server, so it is initialised before the server can call the scrape lambda
    // and destroyed only after the server is gone.
    std::atomic<int> scrapes{0};
    kestrun::MetricsServer server;
};

TEST(MetricsServer, AnswersGetAndHeadOfMetricsOnlyOnOneKeptAliveConnection) {
    Served served;
    Client client(served.server.localEndpoint());
    struct Case {
        std::string_view method;
        std::string_view target;
        http::status status;
        std::string_view body; // what the response says; HEAD's stays empty
        std::string_view allow;
    };
    // The cases run in order on one connection, so each expected counter depends on those before
    // it. The HEAD also scrapes (2), which is why the GET with a query shows 3, while the 404 and
    // 405 answers never scrape, leaving the last GET at 4. The query string is ignored but a
    // trailing slash is not, and a method other than GET or HEAD gets 405 whatever the path.
    const Case cases[] = {
        {"GET", "/metrics", http::status::ok, "kestrun_scrapes_total 1\n", ""},
        {"HEAD", "/metrics", http::status::ok, "", ""},
        {"GET", "/metrics?name=x", http::status::ok, "kestrun_scrapes_total 3\n", ""},
        {"GET", "/", http::status::not_found, "Not Found\n", ""},
        {"GET", "/metrics/", http::status::not_found, "Not Found\n", ""},
        {"HEAD", "/other", http::status::not_found, "", ""},
        {"POST", "/metrics", http::status::method_not_allowed, "Method Not Allowed\n", "GET, HEAD"},
        {"DELETE", "/", http::status::method_not_allowed, "Method Not Allowed\n", "GET, HEAD"},
        {"GET", "/metrics", http::status::ok, "kestrun_scrapes_total 4\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
        const auto response = client.request(c.method, c.target);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result(), c.status);
        EXPECT_EQ(response->body(), c.body);
        // Every answer, errors included, must leave the connection open for the next case.
        EXPECT_TRUE(response->keep_alive());
        EXPECT_EQ(std::string((*response)[http::field::allow]), c.allow);
        // The 24 below is the length of "kestrun_scrapes_total N\n" with a one-digit N: 21 + 1 + 1
        // + 1.
        if (c.status == http::status::ok) {
            EXPECT_EQ(std::string((*response)[http::field::content_type]), "text/plain; version=0.0.4; charset=utf-8");
            // HEAD announces the length of the body it leaves out.
            EXPECT_EQ(std::string((*response)[http::field::content_length]), "24");
        }
    }
    EXPECT_EQ(served.scrapes, 4);
}

TEST(MetricsServer, RefusesAnOverlongRequestOrABodyAndCloses) {
    kestrun::MetricsLimits limits;
    limits.maxHeaderOctets = 1024;
    Served served(limits);
    struct Case {
        std::string_view name;
        std::string request;
        http::status status;
    };
    // With maxHeaderOctets at 1024, the 2000-octet filler and the 2000-octet target each exceed
    // it; any body, whether by Content-Length or chunked and even on a GET, is refused with 400.
    const Case cases[] = {
        {"header over the limit",
         "GET /metrics HTTP/1.1\r\nHost: localhost\r\nX-Filler: " + std::string(2000, 'x') + "\r\n\r\n",
         http::status::request_header_fields_too_large},
        {"target over the limit", "GET /" + std::string(2000, 'm') + " HTTP/1.1\r\nHost: localhost\r\n\r\n",
         http::status::request_header_fields_too_large},
        {"a body", "POST /metrics HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello",
         http::status::bad_request},
        {"a chunked body",
         "GET /metrics HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         http::status::bad_request},
        {"not HTTP", "HELLO\r\n\r\n", http::status::bad_request},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh client for each case, because each refusal closes its connection.
        Client client(served.server.localEndpoint());
        client.send(c.request);
        const auto response = client.receive();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result(), c.status);
        EXPECT_FALSE(response->keep_alive());
        EXPECT_TRUE(client.closedWithin(5s));
    }
    // None of the refused requests reached the scrape, not even the GET with a chunked body.
    EXPECT_EQ(served.scrapes, 0);
}

TEST(MetricsServer, ClosesAnIdleConnection) {
    kestrun::MetricsLimits limits;
    limits.idleTimeout = 300ms;
    Served served(limits);
    // Three ways to sit idle: never sending, stopping mid-header, and going quiet after one full
    // request.
    Client silent(served.server.localEndpoint());
    Client halfway(served.server.localEndpoint());
    halfway.send("GET /metrics HTTP/1.1\r\nHost: loc");
    Client kept(served.server.localEndpoint());
    ASSERT_TRUE(kept.request("GET", "/metrics"));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.closedWithin(5s));
    EXPECT_TRUE(halfway.closedWithin(5s));
    EXPECT_TRUE(kept.closedWithin(5s));
    // The clock starts after the connections opened, so the measured wait is a little under the
    // 300 ms timeout; 250 ms leaves that slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

TEST(MetricsServer, ClosesConnectionsBeyondTheLimitAndTakesNewOnesOnceOneHasGone) {
    kestrun::MetricsLimits limits;
    limits.maxConnections = 2;
    Served served(limits);
    // Held by pointer so it can be closed in the middle of the test.
    auto first = std::make_unique<Client>(served.server.localEndpoint());
    Client second(served.server.localEndpoint());
    ASSERT_TRUE(first->request("GET", "/metrics"));
    ASSERT_TRUE(second.request("GET", "/metrics"));

    Client third(served.server.localEndpoint());
    EXPECT_TRUE(third.closedWithin(5s));
    EXPECT_TRUE(second.request("GET", "/metrics")) << "the connections within the limit go on";

    first.reset();
    // The server sees the first go a moment later; until then a newcomer is still one too many.
    bool servedAgain = false;
    // Up to 100 attempts 20 ms apart, about two seconds, for the server to notice the close.
    for (int attempt = 0; attempt < 100 && !servedAgain; ++attempt) {
        Client next(served.server.localEndpoint());
        servedAgain = next.request("GET", "/metrics").has_value();
        if (!servedAgain) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(servedAgain);
}

TEST(MetricsServer, PortInUseIsAnErrorNamingBind) {
    Served served;
    try {
        // Binding the port the first server holds must throw, with a message that begins with
        // "bind: ".
        kestrun::MetricsServer second(served.server.localEndpoint(), [] { return std::string(); });
        ADD_FAILURE() << "a second server listens on the same port";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::address_in_use);
        EXPECT_EQ(std::string(error.what()).rfind("bind: ", 0), 0u) << error.what();
    }
}

} // namespace
