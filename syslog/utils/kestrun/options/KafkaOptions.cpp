/*
 * Defines the Kafka group's options, each parsed into its own type as it is read, and gathers them
 * into one KafkaSettings. Defaults stay wherever an option is absent. Only --kafka turns the sink
 * on: without it, kafkaSettings yields nothing and ignores the topic, key, properties and timeout.
 * The parsers throw std::invalid_argument, which ParsedValue turns into an error that names the
 * option.
 */
#include "syslog/utils/kestrun/options/KafkaOptions.hpp"

#include <charconv>
#include <stdexcept>

#include "syslog/utils/kestrun/options/ParsedValue.hpp"

namespace po = boost::program_options;

namespace kestrun {
namespace {

// Only an empty name is refused; any other text is kept exactly as given.
std::string parseTopic(std::string_view text) {
    if (text.empty()) throw std::invalid_argument("a topic name is expected");
    return std::string(text);
}

// The list is not split or checked for host:port here. It is kept as one string, exactly as given,
// and only an empty one is refused.
std::string parseBrokers(std::string_view text) {
    if (text.empty()) throw std::invalid_argument("a list of host:port is expected");
    return std::string(text);
}

std::chrono::seconds parseTimeout(std::string_view text) {
    unsigned seconds = 0;
    const auto end = text.data() + text.size();
    // from_chars takes no sign or leading spaces, so '+5' and ' 5' fail. For '5s' it stops before
    // the 's', so stop != end refuses it. '99999999999' overflows into an error.
    const auto [stop, error] = std::from_chars(text.data(), end, seconds);
    // Both 0 and 3601 throw, while '10' gives 10 seconds.
    if (text.empty() || error != std::errc() || stop != end || seconds == 0 || seconds > 3600)
        throw std::invalid_argument("a number of seconds from 1 to 3600 is expected");
    return std::chrono::seconds(seconds);
}

} // namespace

// The match is exact and case-sensitive, so 'Peer' is refused.
KafkaKey parseKafkaKey(std::string_view text) {
    if (text == "peer") return KafkaKey::Peer;
    if (text == "host") return KafkaKey::Host;
    if (text == "none") return KafkaKey::None;
    throw std::invalid_argument("peer, host or none is expected");
}

KafkaProperty parseKafkaProperty(std::string_view text) {
    // The first '=' splits the text, so 'a=b=c' gives name 'a' and value 'b=c'. Both '=x' and 'x'
    // are refused, while 'x=' gives an empty value.
    const auto equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) throw std::invalid_argument("KEY=VALUE is expected");
    return {std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))};
}

po::options_description makeKafkaOptions(unsigned lineLength, unsigned minDescriptionLength) {
    po::options_description group("Kafka options", lineLength, minDescriptionLength);
    group.add_options() //
        ("kafka", parsedValue(&parseBrokers, "brokers"),
         "Send the messages to the Kafka cluster of brokers (host:port,...) instead of standard output; "
         "each message is one record in the chosen format (--json recommended)")                       //
        ("kafka-topic", parsedValue(&parseTopic, "name"), "The topic of the records (default syslog)") //
        ("kafka-key", parsedValue(&parseKafkaKey, "arg"),
         "The key of each record: peer, the sender's address (default), host, the host name of the message's header, "
         "or "
         "none; one key's records stay in order in one partition") //
        ("kafka-set", parsedValues(&parseKafkaProperty, "key=value"),
         "Set a property of the Kafka client (security, SASL, TLS, compression, linger...); repeatable") //
        // The default is in the text, not shown as "(=10)", which would widen the option column.
        ("kafka-timeout", parsedValue(&parseTimeout, "s"),
         "Seconds the start waits for the cluster to answer (default 10)");
    return group;
}

// Whether --kafka is present decides alone. Each other field keeps its KafkaSettings default
// unless its own option was given.
std::optional<KafkaSettings> kafkaSettings(const po::variables_map& options) {
    if (!options.count("kafka")) return std::nullopt;
    KafkaSettings settings;
    settings.brokers = options["kafka"].as<std::string>();
    if (options.count("kafka-topic")) settings.topic = options["kafka-topic"].as<std::string>();
    if (options.count("kafka-key")) settings.key = options["kafka-key"].as<KafkaKey>();
    // The vector keeps the order of the command line, with one element per --kafka-set.
    if (options.count("kafka-set")) settings.properties = options["kafka-set"].as<std::vector<KafkaProperty>>();
    // The seconds widen to milliseconds on assignment, so 10 s becomes 10,000 ms.
    if (options.count("kafka-timeout")) settings.metadataTimeout = options["kafka-timeout"].as<std::chrono::seconds>();
    return settings;
}

} // namespace kestrun
