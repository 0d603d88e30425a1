#include "syslog/utils/kestrun/output/MessageOutput.hpp"

namespace kestrun {
namespace {

// What the preparer makes: what the format reads, the text for the filter's expression, and the header
// when the path of a message's file names its host.
MessagePreparer::Needs needsOf(const MessagePreparer::Needs& format, const FilterSettings& filter,
                               const std::optional<OutputPath>& path) {
    auto needs = format;
    if (filter.pattern) needs.text = true;
    if (path && path->needsHeader()) needs.header = true;
    return needs;
}

std::optional<OutputPath> pathOf(const OutputSettings& settings) {
    // A Kafka record's key is made as a file's path is, from the same fields.
    if (settings.kafka && settings.kafka->key == KafkaKey::Peer) return OutputPath("{peer}");
    if (settings.kafka && settings.kafka->key == KafkaKey::Host) return OutputPath("{host}");
    if (!settings.files) return std::nullopt;
    return OutputPath(settings.files->pathPattern);
}

template <typename Format> std::string formattedBy(const Format& format, const PreparedMessage& prepared) {
    typename Format::Buffer buffer;
    format.layOut(buffer, prepared);
    return std::string(bufferText(buffer));
}

const TextNormalizer& configured(TextNormalizer& normalizer, const std::string& charset) {
    normalizer.configure(charset);
    return normalizer;
}

} // namespace

MessageOutput::MessageOutput(const OutputSettings& settings, Sink& sink)
    : block(settings.format.json ? std::nullopt : std::optional<BlockFormat>(settings.format))
    , json(settings.format.json ? std::optional<JsonFormat>(settings.format) : std::nullopt)
    , filter(settings.filter.given() ? std::make_unique<DisplayFilter>(settings.filter) : nullptr)
    , hidden(filter ? std::make_unique<HiddenCounts>() : nullptr)
    , path(pathOf(settings))
    , preparer(configured(normalizer, settings.format.charset),
               needsOf(json ? json->needs() : block->needs(), settings.filter, path))
    , sink(&sink) {}

std::string MessageOutput::formatted(syslog::TimePoint shown, const syslog::InterfaceSource& source,
                                     const syslog::AddrPort& peer, std::string_view message, bool truncated) const {
    if (json) return formattedBy(*json, preparer.prepare(shown, source, peer, message, truncated));
    return formattedBy(*block, preparer.prepare(shown, source, peer, message, false));
}

} // namespace kestrun
