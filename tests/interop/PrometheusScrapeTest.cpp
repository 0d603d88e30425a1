#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "e2e/ChildProcess.hpp"
#include "interop/ScratchDirectory.hpp"
#include "support/HttpClient.hpp"
#include "support/WaitUntil.hpp"

// A real Prometheus server scrapes kestrun every second and answers the queries its users write: the
// standard process metrics, a rate of messages of one severity, a quantile of the message sizes.

namespace {

using namespace std::chrono_literals;
using e2e::ChildProcess;
namespace fs = std::filesystem;

// Generous, for the sanitizer builds; every wait ends as soon as its event is seen.
constexpr auto startTimeout = std::chrono::milliseconds(30s);
constexpr auto queryTimeout = std::chrono::milliseconds(60s);

constexpr const char* prometheusProgram = "/usr/bin/prometheus";

boost::asio::ip::tcp::endpoint loopback(unsigned short port) {
    return {boost::asio::ip::make_address("127.0.0.1"), port};
}

// A query's text as a URL's query component carries it: every octet but the unreserved ones escaped.
std::string percentEncoded(std::string_view text) {
    std::string encoded;
    for (const char c : text) {
        const auto octet = static_cast<unsigned char>(c);
        if (std::isalnum(octet) || c == '-' || c == '_' || c == '.' || c == '~')
            encoded += c;
        else
            encoded += fmt::format("%{:02X}", octet);
    }
    return encoded;
}

class PrometheusScrape : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(prometheusProgram))
            << prometheusProgram << " is missing: scripts/setup.sh installs prometheus for builds with the tests";
        kestrun = std::make_unique<ChildProcess>(
            KESTRUN_BINARY, std::vector<std::string>{"--listen", "udp://127.0.0.1:" + std::to_string(udpPort),
                                                     "--metrics", "localhost:" + std::to_string(metricsPort)});
        ASSERT_TRUE(kestrun->waitForError("[Utility] Press Ctrl+C to stop.\n", startTimeout)) << kestrun->error();

        const auto configuration = scratch.path / "prometheus.yml";
        std::ofstream(configuration) << "global:\n"
                                        "  scrape_interval: 1s\n"
                                        "  evaluation_interval: 1s\n"
                                        "scrape_configs:\n"
                                        "  - job_name: kestrun\n"
                                        "    static_configs:\n"
                                        "      - targets: ['127.0.0.1:"
                                     << metricsPort << "']\n";
        prometheus = std::make_unique<ChildProcess>(
            prometheusProgram,
            std::vector<std::string>{
                "--config.file=" + configuration.string(), "--storage.tsdb.path=" + (scratch.path / "data").string(),
                "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort), "--log.level=warn"});
        // Ready once its storage is open and the configuration read; a server that ended says why.
        ASSERT_TRUE(testing_support::waitUntil(
            [&] {
                if (prometheus->waitForExit(0ms)) return true;
                try {
                    testing_support::HttpClient client(loopback(prometheusPort));
                    const auto response = client.request("GET", "/-/ready");
                    return response && response->result_int() == 200;
                } catch (const std::exception&) {
                    return false; // not listening yet
                }
            },
            startTimeout));
        ASSERT_FALSE(prometheus->waitForExit(0ms)) << prometheus->error();
    }

    void TearDown() override {
        if (prometheus) {
            prometheus->signal(SIGTERM);
            EXPECT_TRUE(prometheus->waitForExit(startTimeout)) << prometheus->error();
        }
        if (kestrun) {
            kestrun->signal(SIGINT);
            EXPECT_EQ(kestrun->waitForExit(startTimeout), 0) << kestrun->error();
        }
    }

    // The value of the instant query's only sample, or nothing while the query has no sample (or fails).
    std::optional<double> query(const std::string& promql) {
        try {
            testing_support::HttpClient client(loopback(prometheusPort));
            const auto response = client.request("GET", "/api/v1/query?query=" + percentEncoded(promql));
            if (!response || response->result_int() != 200) return std::nullopt;
            rapidjson::Document answer;
            answer.Parse(response->body().c_str());
            if (answer.HasParseError() || !answer.IsObject() || !answer.HasMember("data")) return std::nullopt;
            const auto& result = answer["data"]["result"];
            if (!result.IsArray() || result.Size() != 1) return std::nullopt;
            const auto& value = result[0]["value"];
            if (!value.IsArray() || value.Size() != 2 || !value[1].IsString()) return std::nullopt;
            return std::stod(value[1].GetString());
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // Waits for the query to have a sample that `holds`, sending the messages `send` before each try;
    // tries every 200 ms, for the server scrapes every second. The last value seen, if any.
    template <typename Send, typename Holds>
    std::optional<double> queryUntil(const std::string& promql, Send send, Holds holds) {
        std::optional<double> value;
        auto nextTry = std::chrono::steady_clock::now();
        testing_support::waitUntil(
            [&] {
                if (std::chrono::steady_clock::now() < nextTry) return false;
                nextTry = std::chrono::steady_clock::now() + 200ms;
                send();
                value = query(promql);
                return value && holds(*value);
            },
            queryTimeout);
        return value;
    }

    void sendDatagram(const std::string& payload) { ASSERT_TRUE(e2e::sendDatagram("127.0.0.1", udpPort, payload)); }

    interop::ScratchDirectory scratch{"prometheus-scrape"};
    unsigned short udpPort = e2e::freePort();
    unsigned short metricsPort = e2e::freePort(true);
    unsigned short prometheusPort = e2e::freePort(true);
    std::unique_ptr<ChildProcess> kestrun;
    std::unique_ptr<ChildProcess> prometheus;
};

TEST_F(PrometheusScrape, ServerQueriesProcessSeverityRateAndSizeQuantile) {
    const auto nothing = [] {};
    const auto up = queryUntil("up{job=\"kestrun\"}", nothing, [](double value) { return value == 1; });
    ASSERT_EQ(up, 1.0) << prometheus->error() << kestrun->error();

    const auto memory =
        queryUntil("process_resident_memory_bytes{job=\"kestrun\"}", nothing, [](double) { return true; });
    ASSERT_TRUE(memory);
    EXPECT_GT(*memory, 1e6); // a program with several threads and their stacks
    RecordProperty("process_resident_memory_bytes", std::to_string(*memory));
    const auto age =
        queryUntil("time() - process_start_time_seconds{job=\"kestrun\"}", nothing, [](double) { return true; });
    ASSERT_TRUE(age);
    EXPECT_GE(*age, 0);
    EXPECT_LT(*age, startTimeout.count() / 1000.0 + 60);

    // A mix first: other severities, no PRI at all, short and long. Then errors of 300 octets, a few at each
    // try, until the server has seen their rate rise: the quantile of the sizes in that window is theirs.
    for (int i = 0; i < 5; ++i) {
        sendDatagram("<8>Dec 17 12:00:00 host app: an emergency");
        sendDatagram("<14>Dec 17 12:00:00 host app: " + std::string(3000, 'i'));
        sendDatagram("no priority at all");
    }
    const std::string error = "<11>Dec 17 12:00:00 host app: ";
    const auto sendErrors = [&] {
        for (int i = 0; i < 3; ++i)
            sendDatagram(error + std::string(300 - error.size(), 'e'));
    };
    const auto rate = queryUntil("rate(kestrun_messages_by_severity_total{job=\"kestrun\",severity=\"err\"}[5s])",
                                 sendErrors, [](double value) { return value > 0; });
    ASSERT_TRUE(rate) << kestrun->error();
    EXPECT_GT(*rate, 0);
    RecordProperty("err_rate", std::to_string(*rate));
    const auto median =
        queryUntil("histogram_quantile(0.5, rate(kestrun_message_size_octets_bucket{job=\"kestrun\"}[5s]))", sendErrors,
                   [](double value) { return value > 0; });
    ASSERT_TRUE(median);
    EXPECT_GT(*median, 256);
    EXPECT_LE(*median, 512);
    RecordProperty("size_median", std::to_string(*median));

    // Every accepted message has one severity, "none" included: the family sums to the messages received.
    const auto severities = queryUntil("kestrun_messages_by_severity_total{job=\"kestrun\",severity=\"none\"}", nothing,
                                       [](double value) { return value == 5; });
    EXPECT_EQ(severities, 5.0);
    const auto difference = queryUntil("sum(kestrun_messages_by_severity_total{job=\"kestrun\"}) - "
                                       "sum(kestrun_messages_received_total{job=\"kestrun\"})",
                                       nothing, [](double) { return true; });
    EXPECT_EQ(difference, 0.0);
}

} // namespace
