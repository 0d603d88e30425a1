#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

namespace kestrun {

// What a Kafka message's key is: the sender's address, the host name of the message's header (the
// sender's address when it names none), or nothing. Messages of one key go to one partition, in order.
enum class KafkaKey { Peer, Host, None };

// One --kafka-set: a property handed to the client library as it is.
struct KafkaProperty {
    std::string name;
    std::string value;

    friend bool operator==(const KafkaProperty&, const KafkaProperty&) = default;
};

// Messages sent to a Kafka cluster instead of standard output (--kafka).
struct KafkaSettings {
    std::string brokers; // host:port,host:port as given
    std::string topic = "syslog";
    KafkaKey key = KafkaKey::Peer;
    std::vector<KafkaProperty> properties;             // in the order given: a later one overrides an earlier one
    std::chrono::milliseconds metadataTimeout{10'000}; // how long the start waits for the cluster
};

// Reads peer, host or none. Throws std::invalid_argument saying what is expected.
KafkaKey parseKafkaKey(std::string_view text);
// Reads NAME=VALUE: a name that is not empty, then the value (which may be empty or hold "=").
KafkaProperty parseKafkaProperty(std::string_view text);

// The "Kafka options" group: --kafka, --kafka-topic, --kafka-key, --kafka-set and --kafka-timeout.
boost::program_options::options_description makeKafkaOptions(unsigned lineLength, unsigned minDescriptionLength);

// What the group asks for; nothing when --kafka is not given.
std::optional<KafkaSettings> kafkaSettings(const boost::program_options::variables_map& options);

} // namespace kestrun
