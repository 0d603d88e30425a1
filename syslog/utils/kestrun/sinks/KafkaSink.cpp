#include "syslog/utils/kestrun/sinks/KafkaSink.hpp"

#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace kestrun {
namespace {

using namespace std::chrono_literals;

// A record carries one message; the line end that separates messages in a stream is not part of it.
std::string_view withoutLineEnd(std::string_view message) {
    if (message.ends_with('\n')) message.remove_suffix(1);
    return message;
}

DeliveryFailure failureKind(rd_kafka_resp_err_t error) {
    switch (error) {
    case RD_KAFKA_RESP_ERR__MSG_TIMED_OUT:
    case RD_KAFKA_RESP_ERR__TIMED_OUT:
    case RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT:
        return DeliveryFailure::Timeout;
    case RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE:
    case RD_KAFKA_RESP_ERR_RECORD_LIST_TOO_LARGE:
        return DeliveryFailure::TooLarge;
    case RD_KAFKA_RESP_ERR__UNKNOWN_TOPIC:
    case RD_KAFKA_RESP_ERR__UNKNOWN_PARTITION:
    case RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART:
    case RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED:
    case RD_KAFKA_RESP_ERR_TOPIC_EXCEPTION:
        return DeliveryFailure::Topic;
    default:
        return DeliveryFailure::Other;
    }
}

bool purged(rd_kafka_resp_err_t error) {
    return error == RD_KAFKA_RESP_ERR__PURGE_QUEUE || error == RD_KAFKA_RESP_ERR__PURGE_INFLIGHT;
}

// The metadata of one topic, freed with the object.
struct Metadata {
    const rd_kafka_metadata_t* data = nullptr;
    ~Metadata() {
        if (data != nullptr) rd_kafka_metadata_destroy(data);
    }
};

std::string secondsText(std::chrono::milliseconds duration) {
    return fmt::format("{:g}", std::chrono::duration<double>(duration).count());
}

} // namespace

KafkaSink::KafkaSink(const KafkaSettings& settings)
    : brokers(settings.brokers) {
    char reason[512] = "";
    auto* configuration = makeConfiguration(settings);
    client.reset(rd_kafka_new(RD_KAFKA_PRODUCER, configuration, reason, sizeof reason));
    if (!client) {
        rd_kafka_conf_destroy(configuration); // kept by the client only when it was made
        throw StartError(fmt::format("The Kafka client cannot be made: {}", reason));
    }
    topic.reset(rd_kafka_topic_new(client.get(), settings.topic.c_str(), nullptr));
    if (!topic)
        throw StartError(fmt::format("The Kafka topic {} cannot be used: {}", settings.topic,
                                     rd_kafka_err2str(rd_kafka_last_error())));
    waitForMetadata(settings);
    reportServer = std::thread([this] { serveReports(); });
}

KafkaSink::~KafkaSink() {
    purgeQueued();
    stopping = true;
    if (reportServer.joinable()) reportServer.join();
    // Reports of purged records that came after the thread's last poll.
    rd_kafka_poll(client.get(), 0);
}

rd_kafka_conf_t* KafkaSink::makeConfiguration(const KafkaSettings& settings) {
    auto* configuration = rd_kafka_conf_new();
    char reason[512] = "";
    const auto set = [&](const std::string& name, const std::string& value, bool given) {
        if (rd_kafka_conf_set(configuration, name.c_str(), value.c_str(), reason, sizeof reason) == RD_KAFKA_CONF_OK)
            return;
        rd_kafka_conf_destroy(configuration);
        // The value is not repeated: it may be a password.
        throw StartError(given ? fmt::format("--kafka-set {} cannot be used: {}", name, reason)
                               : fmt::format("The Kafka client does not take {}: {}", name, reason));
    };
    set("bootstrap.servers", settings.brokers, false);
    set("enable.idempotence", "true", false);
    set("acks", "all", false);
    set("queue.buffering.max.messages", std::to_string(defaultQueueMessages), false);
    set("queue.buffering.max.kbytes", std::to_string(defaultQueueKilobytes), false);
    for (const auto& property : settings.properties)
        set(property.name, property.value, true);
    rd_kafka_conf_set_opaque(configuration, this);
    rd_kafka_conf_set_dr_msg_cb(configuration, &KafkaSink::onDelivery);
    rd_kafka_conf_set_error_cb(configuration, &KafkaSink::onError);
    rd_kafka_conf_set_log_cb(configuration, &KafkaSink::onLog);
    return configuration;
}

void KafkaSink::waitForMetadata(const KafkaSettings& settings) {
    const auto deadline = std::chrono::steady_clock::now() + settings.metadataTimeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        Metadata metadata;
        const auto error = rd_kafka_metadata(client.get(), 0, topic.get(), &metadata.data,
                                             static_cast<int>(std::max(left, 1ms).count()));
        const bool timeUp = std::chrono::steady_clock::now() >= deadline;
        if (error != RD_KAFKA_RESP_ERR_NO_ERROR) {
            if (timeUp)
                throw StartError(fmt::format("No Kafka broker of {} has answered within {} s: {}", settings.brokers,
                                             secondsText(settings.metadataTimeout), rd_kafka_err2str(error)));
        } else if (metadata.data->topic_cnt == 1) {
            const auto& found = metadata.data->topics[0];
            if (found.err == RD_KAFKA_RESP_ERR_NO_ERROR && found.partition_cnt > 0) return;
            if (found.err == RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART)
                throw StartError(fmt::format("The Kafka topic {} does not exist at {}, and is not created by asking "
                                             "for it",
                                             settings.topic, settings.brokers));
            // A topic being created has no leader yet: asked again until the time is up.
            if (found.err != RD_KAFKA_RESP_ERR_LEADER_NOT_AVAILABLE || timeUp)
                throw StartError(
                    fmt::format("The Kafka topic {} cannot be used: {}", settings.topic, rd_kafka_err2str(found.err)));
        }
        if (timeUp)
            throw StartError(fmt::format("The Kafka topic {} has no partition at {} after {} s", settings.topic,
                                         settings.brokers, secondsText(settings.metadataTimeout)));
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(100)));
    }
}

void KafkaSink::write(std::string_view route, std::string_view message) {
    const auto value = withoutLineEnd(message);
    // Copied by the client: the caller's buffer is reused for the next message.
    auto* payload = const_cast<char*>(value.data());
    const void* key = route.empty() ? nullptr : route.data();
    for (;;) {
        if (rd_kafka_produce(topic.get(), RD_KAFKA_PARTITION_UA, RD_KAFKA_MSG_F_COPY, payload, value.size(), key,
                             route.size(), nullptr) == 0) {
            produced.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const auto error = rd_kafka_last_error();
        if (error != RD_KAFKA_RESP_ERR__QUEUE_FULL) {
            noteFailure(error, rd_kafka_err2str(error));
            return;
        }
        if (abandoned) {
            unwritten.fetch_add(1, std::memory_order_relaxed);
            unwrittenOctets.fetch_add(value.size(), std::memory_order_relaxed);
            return;
        }
        // The queue is full: a delivery report makes room. Bounded, so that a report served just before
        // the wait began delays this writer by one interval at most.
        waits.fetch_add(1, std::memory_order_relaxed);
        std::unique_lock lock(mutex);
        reported.wait_for(lock, pollInterval, [this] { return abandoned.load(); });
    }
}

void KafkaSink::flush() {
    while (rd_kafka_outq_len(client.get()) > 0 && !abandoned)
        rd_kafka_flush(client.get(), static_cast<int>(pollInterval.count()));
    if (abandoned) purgeQueued();
}

void KafkaSink::abandon() {
    abandoned = true;
    { std::lock_guard lock(mutex); }
    reported.notify_all();
}

SinkFigures KafkaSink::figures() const {
    constexpr auto relaxed = std::memory_order_relaxed;
    SinkFigures figures;
    figures.messagesWritten = delivered.load(relaxed);
    figures.octetsWritten = deliveredOctets.load(relaxed);
    figures.writeWaits = waits.load(relaxed);
    figures.unwrittenMessages = unwritten.load(relaxed);
    figures.unwrittenOctets = unwrittenOctets.load(relaxed);
    DeliveryFigures delivery;
    for (std::size_t kind = 0; kind < deliveryFailureKinds; ++kind)
        delivery.failed[kind] = failed[kind].load(relaxed);
    // A record's report may come before the writer has counted it as produced: for that moment it is
    // neither.
    const auto done = settled.load(relaxed);
    const auto taken = produced.load(relaxed);
    delivery.queued = taken > done ? taken - done : 0;
    delivery.brokerUp = brokerUp.load();
    figures.delivery = delivery;
    return figures;
}

void KafkaSink::onDelivery(rd_kafka_t*, const rd_kafka_message_t* message, void* opaque) {
    static_cast<KafkaSink*>(opaque)->noteDelivery(*message);
}

void KafkaSink::onError(rd_kafka_t* client, int error, const char* reason, void* opaque) {
    auto& sink = *static_cast<KafkaSink*>(opaque);
    if (error == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) {
        sink.noteBrokersDown(reason);
        return;
    }
    if (error == RD_KAFKA_RESP_ERR__FATAL) {
        char fatal[512] = "";
        const auto cause = rd_kafka_fatal_error(client, fatal, sizeof fatal);
        spdlog::error("[Utility] The Kafka client has failed for good: {} ({}). Every record from now on fails.", fatal,
                      rd_kafka_err2str(cause));
        return;
    }
    // A broker's connection that failed, while others may work: the client retries by itself.
    spdlog::debug("[Utility] Kafka: {}", reason);
}

void KafkaSink::onLog(const rd_kafka_t*, int level, const char* facility, const char* text) {
    // The client's own lines are details of what the sink reports in its own lines: debug level here.
    if (spdlog::should_log(spdlog::level::debug)) spdlog::debug("[Utility] Kafka {} ({}): {}", facility, level, text);
}

void KafkaSink::noteDelivery(const rd_kafka_message_t& message) {
    constexpr auto relaxed = std::memory_order_relaxed;
    if (message.err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        delivered.fetch_add(1, relaxed);
        deliveredOctets.fetch_add(message.len, relaxed);
        if (!brokerUp.load()) noteBrokersUp();
    } else if (purged(message.err)) {
        unwritten.fetch_add(1, relaxed);
        unwrittenOctets.fetch_add(message.len, relaxed);
    } else {
        // The error code's text: for a delivery report, the message's own "error string" is its payload.
        noteFailure(message.err, rd_kafka_err2str(message.err));
    }
    settled.fetch_add(1, relaxed);
    reported.notify_all();
}

void KafkaSink::noteFailure(rd_kafka_resp_err_t error, std::string_view reason) {
    failed[static_cast<std::size_t>(failureKind(error))].fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mutex);
    if (throttle.shouldReport(static_cast<int>(error), FailureThrottle::Clock::now()))
        spdlog::warn("[Utility] Kafka has not taken a record: {}. It is counted as failed.", reason);
}

void KafkaSink::noteBrokersDown(std::string_view reason) {
    if (!brokerUp.exchange(false)) return;
    spdlog::warn("[Utility] No Kafka broker of {} answers: {}. Records wait in the queue.", brokers, reason);
}

void KafkaSink::noteBrokersUp() {
    if (brokerUp.exchange(true)) return;
    spdlog::info("[Utility] A Kafka broker of {} answers again.", brokers);
}

void KafkaSink::serveReports() {
    auto nextProbe = std::chrono::steady_clock::now();
    while (!stopping) {
        rd_kafka_poll(client.get(), static_cast<int>(pollInterval.count()));
        // With nothing to deliver no report says that the cluster is back: it is asked.
        if (!brokerUp.load() && std::chrono::steady_clock::now() >= nextProbe) {
            if (clusterAnswers(pollInterval * 5)) noteBrokersUp();
            nextProbe = std::chrono::steady_clock::now() + probeInterval;
        }
    }
}

bool KafkaSink::clusterAnswers(std::chrono::milliseconds patience) {
    Metadata metadata;
    return rd_kafka_metadata(client.get(), 0, topic.get(), &metadata.data, static_cast<int>(patience.count())) ==
           RD_KAFKA_RESP_ERR_NO_ERROR;
}

void KafkaSink::purgeQueued() {
    if (rd_kafka_outq_len(client.get()) == 0) return;
    // Records sent but not acknowledged are given up too: their acknowledgement, if it comes, is ignored.
    rd_kafka_purge(client.get(), RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    // Their reports come at once; served here, so that the counts are complete when this returns.
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (rd_kafka_outq_len(client.get()) > 0 && std::chrono::steady_clock::now() < deadline)
        rd_kafka_poll(client.get(), 10);
}

} // namespace kestrun
