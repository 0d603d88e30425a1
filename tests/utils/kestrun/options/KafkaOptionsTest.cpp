/*
 * Checks the two Kafka option parsers directly: parseKafkaProperty splits a text into name and
 * value or throws std::invalid_argument, and parseKafkaKey maps exact words to KafkaKey values.
 */
#include <optional>
#include <stdexcept>
#include <string_view>

#include <gtest/gtest.h>

#include "syslog/utils/kestrun/options/KafkaOptions.hpp"

namespace {

using kestrun::KafkaProperty;

// The value is everything after the first "=": a property's value may itself hold "=" (a SASL JAAS line)
// or be empty; the name may not.
TEST(KafkaOptions, PropertySplitsAtTheFirstEquals) {
    struct Case {
        std::string_view input;
        std::optional<KafkaProperty> expected; // nothing: refused
    };
    const Case cases[] = {
        {"linger.ms=5", KafkaProperty{"linger.ms", "5"}},
        {"sasl.oauthbearer.config=principal=a extension_x=b",
         KafkaProperty{"sasl.oauthbearer.config", "principal=a extension_x=b"}},
        {"client.id=", KafkaProperty{"client.id", ""}},
        {"=5", std::nullopt},
        {"linger.ms", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // An accepted property is compared whole; a refused one must throw std::invalid_argument
        // specifically.
        if (c.expected)
            EXPECT_EQ(kestrun::parseKafkaProperty(c.input), *c.expected);
        else
            EXPECT_THROW(kestrun::parseKafkaProperty(c.input), std::invalid_argument);
    }
}

TEST(KafkaOptions, KeyIsPeerHostOrNone) {
    EXPECT_EQ(kestrun::parseKafkaKey("peer"), kestrun::KafkaKey::Peer);
    EXPECT_EQ(kestrun::parseKafkaKey("host"), kestrun::KafkaKey::Host);
    EXPECT_EQ(kestrun::parseKafkaKey("none"), kestrun::KafkaKey::None);
    // Matching is exact: a capital letter or a trailing space is refused just like an unknown word
    // or an empty one.
    for (const std::string_view refused : {"", "Peer", "address", "peer "})
        EXPECT_THROW(kestrun::parseKafkaKey(refused), std::invalid_argument) << refused;
}

} // namespace
