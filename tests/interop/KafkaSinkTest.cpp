#include <signal.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "e2e/ChildProcess.hpp"
#include "e2e/StreamClient.hpp"
#include "support/HttpClient.hpp"
#include "support/WaitUntil.hpp"

// kestrun sends to librdkafka's mock cluster (three brokers on loopback, made by kafka_mock_cluster), and
// Debian's kcat reads back what the cluster holds: every record once, keyed by its sender, in order per key,
// through an outage of every broker; the start refuses a cluster it cannot use; a stop gives up on what
// the brokers never took, and counts it.

namespace {

using namespace std::chrono_literals;
using e2e::ChildProcess;

// Generous, for the sanitizer builds; every wait ends as soon as its event is seen.
constexpr auto startTimeout = std::chrono::milliseconds(30s);
constexpr auto deliveryTimeout = std::chrono::milliseconds(60s);
constexpr const char* topic = "syslog";
constexpr const char* missingTopic = "absent";

// The records of each key, as the numbers the senders gave their messages, in the order read.
using RecordsByKey = std::map<std::string, std::vector<int>>;

std::string messageText(const std::string& sender, int number) {
    return "<13>Dec 17 10:00:00 host app: from " + sender + " seq " + std::to_string(number);
}

class KafkaSink : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        // The client library starts its threads with C11's thrd_create, which ThreadSanitizer does not
        // follow: the first allocation on such a thread crashes in the sanitizer's allocator, in kestrun as
        // in the mock cluster. These tests run in the other builds.
        GTEST_SKIP() << "librdkafka's threads cannot run under ThreadSanitizer";
#endif
        cluster =
            std::make_unique<ChildProcess>(KAFKA_MOCK_CLUSTER, std::vector<std::string>{topic, "4", missingTopic});
        ASSERT_TRUE(cluster->waitForOutput("\n", startTimeout)) << cluster->error();
        bootstrap = cluster->output().substr(0, cluster->output().find('\n'));
        ASSERT_NE(bootstrap.find("127.0.0.1:"), std::string::npos) << bootstrap;
    }

    // kestrun on a UDP and a TCP port of loopback, sending JSON to the cluster, with its metrics served.
    void startKestrun(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> arguments{"--listen",  "udp://127.0.0.1:" + std::to_string(udpPort),
                                           "--listen",  "tcp://127.0.0.1:" + std::to_string(tcpPort),
                                           "--metrics", "127.0.0.1:" + std::to_string(metricsPort),
                                           "--json",    "--kafka",
                                           bootstrap};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        kestrun = std::make_unique<ChildProcess>(KESTRUN_BINARY, arguments);
        ASSERT_TRUE(kestrun->waitForError("[Utility] Press Ctrl+C to stop.\n", startTimeout)) << kestrun->error();
    }

    // The value of one sample of kestrun's metrics ("name{labels}"); nothing when it cannot be had.
    std::optional<double> metric(const std::string& sample) {
        try {
            testing_support::HttpClient client({boost::asio::ip::make_address("127.0.0.1"), metricsPort});
            const auto response = client.request("GET", "/metrics");
            if (!response) return std::nullopt;
            const auto& body = response->body();
            const auto at = body.find("\n" + sample + " ");
            if (at == std::string::npos) return std::nullopt;
            return std::stod(body.substr(at + sample.size() + 2));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    bool metricReaches(const std::string& sample, double value, std::chrono::milliseconds timeout) {
        return testing_support::waitUntil(
            [&] {
                const auto current = metric(sample);
                return current && *current == value;
            },
            timeout);
    }

    // Takes every broker down (or up again) and waits until the cluster says it has.
    void setBrokers(bool up) {
        const std::string done = up ? "up\n" : "down\n";
        const auto before = e2e::occurrences(cluster->output(), done);
        cluster->signal(up ? SIGUSR2 : SIGUSR1);
        ASSERT_TRUE(testing_support::waitUntil(
            [&] { return cluster->waitForOutput(done, 100ms) && e2e::occurrences(cluster->output(), done) > before; },
            startTimeout));
    }

    // Stops kestrun and returns its standard error, with the report.
    std::string stopKestrun() {
        kestrun->signal(SIGINT);
        const auto status = kestrun->waitForExit(startTimeout);
        EXPECT_EQ(status, std::optional<int>(0)) << kestrun->error();
        return kestrun->error();
    }

    // Everything the topic holds, read with kcat from the start to the end of every partition.
    RecordsByKey consume() {
        ChildProcess kcat("/usr/bin/kcat",
                          {"-C", "-b", bootstrap, "-t", topic, "-o", "beginning", "-e", "-q", "-f", "%k %s\\n"});
        const auto status = kcat.waitForExit(startTimeout);
        EXPECT_EQ(status, std::optional<int>(0)) << kcat.error();
        RecordsByKey records;
        const std::regex record(R"re(^(\S+) \{.*"message":"from (\S+) seq (\d+)".*\}$)re");
        std::istringstream lines(kcat.output());
        for (std::string line; std::getline(lines, line);) {
            std::smatch parts;
            EXPECT_TRUE(std::regex_match(line, parts, record)) << line;
            if (parts.empty()) continue;
            EXPECT_EQ(parts[1], parts[2]) << "a record keyed by another sender than its own: " << line;
            records[parts[1]].push_back(std::stoi(parts[3]));
        }
        return records;
    }

    // Numbers `from` to `to` - 1 of every sender: the UDP senders by datagram, each TCP sender on its connection.
    void send(const std::vector<std::string>& udpSenders, const std::vector<std::unique_ptr<e2e::StreamClient>>& tcp,
              const std::vector<std::string>& tcpSenders, int from, int to) {
        for (int number = from; number < to; ++number) {
            for (const auto& sender : udpSenders)
                ASSERT_TRUE(e2e::sendDatagram(sender, udpPort, messageText(sender, number)));
            for (std::size_t i = 0; i < tcp.size(); ++i)
                ASSERT_TRUE(tcp[i]->send(messageText(tcpSenders[i], number) + "\n"));
        }
    }

    std::vector<std::unique_ptr<e2e::StreamClient>> connect(const std::vector<std::string>& senders) {
        std::vector<std::unique_ptr<e2e::StreamClient>> clients;
        for (const auto& sender : senders) {
            clients.push_back(
                std::make_unique<e2e::StreamClient>("127.0.0.1", tcpPort, e2e::StreamClient::Security::Plain, sender));
            EXPECT_TRUE(clients.back()->connected) << sender;
        }
        return clients;
    }

    static std::vector<int> numbers(int count) {
        std::vector<int> all(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
            all[static_cast<std::size_t>(i)] = i;
        return all;
    }

    const unsigned short udpPort = e2e::freePort();
    const unsigned short tcpPort = e2e::freePort(true);
    const unsigned short metricsPort = e2e::freePort(true);
    std::unique_ptr<ChildProcess> cluster;
    std::string bootstrap;
    std::unique_ptr<ChildProcess> kestrun;
};

const std::string delivered = "kestrun_sink_messages_total{sink=\"kafka\"}";
const std::string brokerUp = "kestrun_sink_broker_up{sink=\"kafka\"}";
const std::string queued = "kestrun_sink_queued_messages{sink=\"kafka\"}";

TEST_F(KafkaSink, EveryMessageArrivesOnceKeyedBySenderInOrder) {
    ASSERT_NO_FATAL_FAILURE(startKestrun());
    const std::vector<std::string> udpSenders{"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    const std::vector<std::string> tcpSenders{"127.0.0.5", "127.0.0.6"};
    const auto tcp = connect(tcpSenders);
    constexpr int perSender = 300;
    ASSERT_NO_FATAL_FAILURE(send(udpSenders, tcp, tcpSenders, 0, perSender));
    ASSERT_TRUE(metricReaches(delivered, 5 * perSender, deliveryTimeout)) << kestrun->error();
    const auto log = stopKestrun();
    EXPECT_NE(log.find("[Utility] Kafka: 1500 message(s) ("), std::string::npos) << log;
    EXPECT_NE(log.find(" have been delivered, 0 failed, 0 left undelivered.\n"), std::string::npos) << log;

    const auto records = consume();
    ASSERT_EQ(records.size(), 5u);
    for (const auto& sender : udpSenders)
        EXPECT_EQ(records.at(sender), numbers(perSender)) << sender;
    for (const auto& sender : tcpSenders)
        EXPECT_EQ(records.at(sender), numbers(perSender)) << sender;
}

// --kafka-key host keys a record by the host name of its header, and none leaves it without a key (kcat
// prints nothing before the space then). Each case has a topic of its own, which the mock cluster makes
// when asked for it.
TEST_F(KafkaSink, KeyIsTheHeadersHostOrNothing) {
    struct Case {
        std::string key;
        std::string expectedKey;
    };
    const Case cases[] = {{"host", "web-01"}, {"none", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto caseTopic = "keyed-by-" + c.key;
        ASSERT_NO_FATAL_FAILURE(startKestrun({"--kafka-key", c.key, "--kafka-topic", caseTopic}));
        for (const auto* sender : {"127.0.0.2", "127.0.0.3"})
            ASSERT_TRUE(e2e::sendDatagram(sender, udpPort, "<13>Dec 17 10:00:00 web-01 app: hello"));
        ASSERT_TRUE(metricReaches(delivered, 2, deliveryTimeout)) << kestrun->error();
        stopKestrun();
        ChildProcess kcat("/usr/bin/kcat",
                          {"-C", "-b", bootstrap, "-t", caseTopic, "-o", "beginning", "-e", "-q", "-f", "[%k] %s\\n"});
        EXPECT_EQ(kcat.waitForExit(startTimeout), std::optional<int>(0)) << kcat.error();
        EXPECT_EQ(e2e::occurrences(kcat.output(), "[" + c.expectedKey + "] {"), 2u) << kcat.output();
    }
}

// The client keeps what the brokers cannot take while they are gone, and the idempotent producer sends
// it again without doubling or reordering anything once they are back.
TEST_F(KafkaSink, AnOutageOfEveryBrokerLosesAndDoublesNothing) {
    ASSERT_NO_FATAL_FAILURE(startKestrun());
    const std::vector<std::string> udpSenders{"127.0.0.2"};
    const std::vector<std::string> tcpSenders{"127.0.0.5", "127.0.0.6"};
    const auto tcp = connect(tcpSenders);
    constexpr int step = 100;
    ASSERT_NO_FATAL_FAILURE(send(udpSenders, tcp, tcpSenders, 0, step));
    ASSERT_TRUE(metricReaches(delivered, 3 * step, deliveryTimeout)) << kestrun->error();
    ASSERT_TRUE(metricReaches(brokerUp, 1, startTimeout));

    ASSERT_NO_FATAL_FAILURE(setBrokers(false));
    const auto outageStart = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(send(udpSenders, tcp, tcpSenders, step, 2 * step));
    ASSERT_TRUE(metricReaches(brokerUp, 0, startTimeout)) << kestrun->error();
    EXPECT_TRUE(testing_support::waitUntil(
        [&] {
            const auto waiting = metric(queued);
            return waiting && *waiting >= 3 * step;
        },
        startTimeout));
    EXPECT_EQ(metric(delivered), std::optional<double>(3 * step));
    // The outage lasts 5 s; the metrics show it all along.
    while (std::chrono::steady_clock::now() - outageStart < 5s) {
        EXPECT_EQ(metric(brokerUp), std::optional<double>(0));
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_NO_FATAL_FAILURE(setBrokers(true));
    ASSERT_NO_FATAL_FAILURE(send(udpSenders, tcp, tcpSenders, 2 * step, 3 * step));
    ASSERT_TRUE(metricReaches(delivered, 9 * step, deliveryTimeout)) << kestrun->error();
    EXPECT_TRUE(metricReaches(brokerUp, 1, startTimeout));
    const auto log = stopKestrun();
    if (const auto report = log.find("[Utility] Kafka: "); report != std::string::npos)
        std::cout << log.substr(report) << std::flush; // the outage's figures, for the record
    EXPECT_NE(log.find("[Utility] No Kafka broker of " + bootstrap + " answers: "), std::string::npos) << log;
    EXPECT_NE(log.find("[Utility] A Kafka broker of " + bootstrap + " answers again.\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" have been delivered, 0 failed, 0 left undelivered.\n"), std::string::npos) << log;

    const auto records = consume();
    ASSERT_EQ(records.size(), 3u);
    for (const auto& [sender, got] : records)
        EXPECT_EQ(got, numbers(3 * step)) << sender;
}

// A cluster that cannot be used ends the start with status 2 and the reason, before anything is received.
TEST_F(KafkaSink, StartRefusesAClusterItCannotUse) {
    const auto closedPort = std::to_string(e2e::freePort(true));
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        std::string reason;
    };
    const Case cases[] = {
        {"no broker answers",
         {"--kafka", "127.0.0.1:" + closedPort, "--kafka-timeout", "2"},
         "[Utility] No Kafka broker of 127.0.0.1:" + closedPort + " has answered within 2 s: "},
        {"a property the client does not know",
         {"--kafka", bootstrap, "--kafka-set", "no.such.property=1"},
         "[Utility] --kafka-set no.such.property cannot be used: No such configuration property: "
         "\"no.such.property\".\n"},
        {"a topic that does not exist",
         {"--kafka", bootstrap, "--kafka-topic", missingTopic},
         std::string("[Utility] The Kafka topic ") + missingTopic + " does not exist at " + bootstrap},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments{"--listen", "udp://127.0.0.1:" + std::to_string(udpPort)};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        ChildProcess refused(KESTRUN_BINARY, arguments);
        EXPECT_EQ(refused.waitForExit(startTimeout), std::optional<int>(2)) << refused.error();
        EXPECT_NE(refused.error().find(c.reason), std::string::npos) << refused.error();
        EXPECT_EQ(refused.error().find("Press Ctrl+C"), std::string::npos) << refused.error();
    }
}

// A full queue holds reception up instead of losing messages: with room for 10 records and no broker, the
// writer waits, and once the brokers are back all 30 arrive, in order.
TEST_F(KafkaSink, AFullQueueMakesReceptionWaitAndLosesNothing) {
    ASSERT_NO_FATAL_FAILURE(startKestrun({"--kafka-set", "queue.buffering.max.messages=10"}));
    ASSERT_NO_FATAL_FAILURE(setBrokers(false));
    ASSERT_TRUE(metricReaches(brokerUp, 0, startTimeout)) << kestrun->error();
    const std::vector<std::string> tcpSenders{"127.0.0.5"};
    const auto tcp = connect(tcpSenders);
    constexpr int count = 30;
    ASSERT_NO_FATAL_FAILURE(send({}, tcp, tcpSenders, 0, count));
    EXPECT_TRUE(testing_support::waitUntil(
        [&] {
            const auto waiting = metric(queued);
            return waiting && *waiting >= 10;
        },
        startTimeout));
    EXPECT_EQ(metric(delivered), std::optional<double>(0));
    ASSERT_NO_FATAL_FAILURE(setBrokers(true));
    ASSERT_TRUE(metricReaches(delivered, count, deliveryTimeout)) << kestrun->error();
    const auto log = stopKestrun();
    EXPECT_NE(log.find(" have been delivered, 0 failed, 0 left undelivered.\n"), std::string::npos) << log;
    const auto records = consume();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.begin()->second, numbers(count));
}

// A record the client gives up on is counted as failed by its reason, and the reason logged once, not
// once per record.
TEST_F(KafkaSink, RecordsTheClientGivesUpOnAreCountedAsFailed) {
    ASSERT_NO_FATAL_FAILURE(startKestrun({"--kafka-set", "message.timeout.ms=1500"}));
    ASSERT_NO_FATAL_FAILURE(setBrokers(false));
    ASSERT_TRUE(metricReaches(brokerUp, 0, startTimeout)) << kestrun->error();
    const std::vector<std::string> tcpSenders{"127.0.0.5"};
    const auto tcp = connect(tcpSenders);
    constexpr int count = 20;
    ASSERT_NO_FATAL_FAILURE(send({}, tcp, tcpSenders, 0, count));
    EXPECT_TRUE(
        metricReaches("kestrun_sink_failed_messages_total{sink=\"kafka\",reason=\"timeout\"}", count, deliveryTimeout))
        << kestrun->error();
    EXPECT_TRUE(metricReaches(queued, 0, startTimeout));
    const auto log = stopKestrun();
    EXPECT_EQ(e2e::occurrences(log, "[Utility] Kafka has not taken a record: Local: Message timed out. It is counted "
                                    "as failed.\n"),
              1u)
        << log;
    EXPECT_NE(log.find("[Utility] Kafka: 0 message(s) (0 octet(s)) have been delivered, 20 failed, 0 left "
                       "undelivered.\n"),
              std::string::npos)
        << log;
}

// With the brokers gone, a stop waits out the grace period for them, then gives up on what is queued and
// counts it: the report says how many were left undelivered.
TEST_F(KafkaSink, StopWithBrokersDownCountsTheQueuedAsUndelivered) {
    ASSERT_NO_FATAL_FAILURE(startKestrun());
    ASSERT_NO_FATAL_FAILURE(setBrokers(false));
    ASSERT_TRUE(metricReaches(brokerUp, 0, startTimeout)) << kestrun->error();
    const std::vector<std::string> tcpSenders{"127.0.0.5"};
    const auto tcp = connect(tcpSenders);
    constexpr int count = 50;
    ASSERT_NO_FATAL_FAILURE(send({}, tcp, tcpSenders, 0, count));
    ASSERT_TRUE(testing_support::waitUntil(
        [&] {
            const auto waiting = metric(queued);
            return waiting && *waiting >= count;
        },
        startTimeout));
    kestrun->signal(SIGUSR1);
    EXPECT_TRUE(
        kestrun->waitForError("[Utility] Kafka: 0 message(s) (0 octet(s)) have been delivered, 0 failed, 50 queued.\n"))
        << kestrun->error();

    const auto stopStart = std::chrono::steady_clock::now();
    const auto log = stopKestrun();
    // The grace period is 5 s; the client gives up at once after it.
    EXPECT_LT(std::chrono::steady_clock::now() - stopStart, 9s);
    EXPECT_NE(log.find("[Utility] Kafka: 0 message(s) (0 octet(s)) have been delivered, 0 failed, 50 left "
                       "undelivered.\n"),
              std::string::npos)
        << log;
}

} // namespace
