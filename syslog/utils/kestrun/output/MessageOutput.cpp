#include "syslog/utils/kestrun/output/MessageOutput.hpp"

namespace kestrun {
namespace {

// What the preparer makes: what the format reads, and the text for the filter's expression.
MessagePreparer::Needs needsOf(const MessagePreparer::Needs& format, const FilterSettings& filter) {
    auto needs = format;
    if (filter.pattern) needs.text = true;
    return needs;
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
    , preparer(configured(normalizer, settings.format.charset),
               needsOf(json ? json->needs() : block->needs(), settings.filter))
    , sink(&sink) {}

std::string MessageOutput::formatted(syslog::TimePoint shown, const syslog::InterfaceSource& source,
                                     const syslog::AddrPort& peer, std::string_view message, bool truncated) const {
    if (json) return formattedBy(*json, preparer.prepare(shown, source, peer, message, truncated));
    return formattedBy(*block, preparer.prepare(shown, source, peer, message, false));
}

} // namespace kestrun
