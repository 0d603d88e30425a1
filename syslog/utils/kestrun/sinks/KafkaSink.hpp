#pragma once

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "syslog/utils/kestrun/options/KafkaOptions.hpp"
#include "syslog/utils/kestrun/sinks/FailureThrottle.hpp"
#include "syslog/utils/kestrun/sinks/Sink.hpp"

namespace kestrun {

// Messages sent as records to one topic of a Kafka cluster; `route` is the record's key (none when
// empty), and a message's final line end is left out of its value. The producer is idempotent and waits
// for every in-sync replica (acks=all): a retry after a lost connection neither doubles a record nor
// reorders the records of one key.
//
// The client's queue is bounded. When it is full, write() waits for delivery reports to make room, as a
// write to a full pipe waits for its reader, until there is room or abandon() comes; a message it then
// gives up on is counted as unwritten. Delivery reports are served by a thread of the sink's own: each
// record the cluster acknowledged is counted as written; one the client gave up on (its timeout ran out,
// the cluster refused it) is counted as failed by its kind, and its reason logged, each reason once a
// minute at most. Nothing is dropped without being counted.
//
// The constructor makes the client and waits for the cluster's metadata for the topic, at most the
// settings' timeout: a property the client does not take, no broker answering or a topic that does not
// exist (and is not made by asking for it) throws StartError, whose text says which.
//
// flush() waits until every record has been delivered or has failed, or abandon() comes; then what is
// still queued is purged and counted as unwritten. The destructor does the same without waiting.
class KafkaSink : public Sink {
public:
    class StartError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // The client's queue, unless a --kafka-set says otherwise: records, and kibibytes.
    static constexpr unsigned defaultQueueMessages = 100'000;
    static constexpr unsigned defaultQueueKilobytes = 64 * 1024;

    explicit KafkaSink(const KafkaSettings& settings);
    ~KafkaSink() override;
    KafkaSink(const KafkaSink&) = delete;
    KafkaSink& operator=(const KafkaSink&) = delete;

    // Delivery reports are served by the sink's own thread: nothing is scheduled.
    void setScheduler(Scheduler) override {}
    void write(std::string_view route, std::string_view message) override;
    void flush() override;
    void abandon() override;
    SinkFigures figures() const override;

private:
    struct ClientDeleter {
        void operator()(rd_kafka_t* client) const { rd_kafka_destroy(client); }
    };
    struct TopicDeleter {
        void operator()(rd_kafka_topic_t* topic) const { rd_kafka_topic_destroy(topic); }
    };

    rd_kafka_conf_t* makeConfiguration(const KafkaSettings& settings);
    void waitForMetadata(const KafkaSettings& settings);
    // The library's callbacks; `opaque` is the sink.
    static void onDelivery(rd_kafka_t* client, const rd_kafka_message_t* message, void* opaque);
    static void onError(rd_kafka_t* client, int error, const char* reason, void* opaque);
    static void onLog(const rd_kafka_t* client, int level, const char* facility, const char* text);
    void noteDelivery(const rd_kafka_message_t& message);
    void noteFailure(rd_kafka_resp_err_t error, std::string_view reason);
    void noteBrokersDown(std::string_view reason);
    void noteBrokersUp();
    // The thread that serves delivery reports, and asks a cluster that has gone whether it is back.
    void serveReports();
    bool clusterAnswers(std::chrono::milliseconds patience);
    void purgeQueued();

    static constexpr std::chrono::milliseconds pollInterval{100};
    static constexpr std::chrono::milliseconds probeInterval{1000};

    const std::string brokers;
    std::unique_ptr<rd_kafka_t, ClientDeleter> client;
    std::unique_ptr<rd_kafka_topic_t, TopicDeleter> topic;

    std::mutex mutex;                 // guards `throttle`; the waits on `reportsServed` wait on it
    std::condition_variable reported; // a delivery report has been served, or abandon()
    FailureThrottle throttle;         // per error code of the library

    std::atomic<bool> abandoned{false};
    std::atomic<bool> stopping{false}; // ends `reportServer`
    std::atomic<bool> brokerUp{true};
    std::thread reportServer;

    // The figures, read from any thread, relaxed: each is a count on its own.
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::uint64_t> deliveredOctets{0};
    std::atomic<std::uint64_t> waits{0};
    std::array<std::atomic<std::uint64_t>, deliveryFailureKinds> failed{};
    std::atomic<std::uint64_t> unwritten{0};
    std::atomic<std::uint64_t> unwrittenOctets{0};
    // Records the client took, and those it has reported on (delivered, failed or purged): the difference
    // is what it holds. Its own queue length counts its requests and events besides.
    std::atomic<std::uint64_t> produced{0};
    std::atomic<std::uint64_t> settled{0};
};

} // namespace kestrun
