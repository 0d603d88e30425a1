#include "syslog/utils/kestrun/output/MessagePreparer.hpp"

#include <array>

#include "syslog/format/SyslogHeader.hpp"
#include "syslog/utils/kestrun/output/TextNormalizer.hpp"
#include "syslog/utils/kestrun/output/ValidUtf8.hpp"
#include "tolvar/OctetScan.hpp"

namespace kestrun {
namespace {

// Each thread keeps the text of the last second it prepared, and the format it was made for: a test or
// a tool may print one message in two formats on one thread.
std::string_view secondsText(MessagePreparer::SecondsFormat format, syslog::TimePoint time) {
    thread_local MessagePreparer::SecondsFormat shownFormat = nullptr;
    thread_local std::time_t shown = 0;
    thread_local std::array<char, MessagePreparer::maxSecondsText> text;
    thread_local std::size_t length = 0;
    const auto seconds = static_cast<std::time_t>(time.time_since_epoch().count() / syslog::ticksPerSecond);
    if (seconds != shown || format != shownFormat) {
        length = format(seconds, text);
        shown = seconds;
        shownFormat = format;
    }
    return {text.data(), length};
}

// Messages come in runs from one peer: each thread keeps the source text of the last peer it prepared.
std::string_view sourceText(MessagePreparer::SourceFormat format, const syslog::InterfaceSource& source,
                            const syslog::AddrPort& peer) {
    thread_local MessagePreparer::SourceFormat madeFormat = nullptr;
    thread_local syslog::AddrPort madePeer{};
    thread_local syslog::InterfaceKind madeKind{};
    thread_local std::string madeLabel;
    thread_local std::string text;
    if (peer != madePeer || format != madeFormat || source.kind != madeKind || source.label != madeLabel) {
        text.clear();
        format(text, source, peer);
        madeFormat = format;
        madePeer = peer;
        madeKind = source.kind;
        madeLabel.assign(source.label);
    }
    return text;
}

// Cleaned text as well-formed UTF-8: `cleaned` itself when it is plain ASCII, as nearly every message
// is, otherwise a copy in `valid` without the ill-formed sequences.
std::string_view wellFormed(const TextNormalizer::Cleaned& cleaned, std::string& valid) {
    // Cleaned text holds no NUL: plain ASCII here is all of ASCII.
    if (cleaned.plainAscii || tolvar::isPlainAscii(cleaned.text)) return cleaned.text;
    valid.clear();
    appendValidUtf8(valid, cleaned.text);
    return valid;
}

// The header's free-form part, which runs to the end of the message, made into text.
std::string_view headerMessageText(const PreparedMessage& prepared, const TextNormalizer& normalizer) {
    const auto part = prepared.header->message;
    if (prepared.plainText) {
        // Cleaning the tail of plain text trims the same trailing octets and finds the rest plain: it is
        // the rest of the text.
        const auto offset = static_cast<std::size_t>(part.data() - prepared.octets.data());
        return offset < prepared.text.size() ? prepared.text.substr(offset) : std::string_view();
    }
    // What cleaning does to the part depends on what came before it (a first BOM, or a character set's
    // conversion that starts in the structured data): the part is what cleaning the header before it
    // leaves off the cleaned text. The header ends with a space or a BOM, so cleaning it alone gives
    // the start of the cleaned text.
    thread_local std::string work;
    thread_local std::string valid;
    const auto before = prepared.octets.substr(0, static_cast<std::size_t>(part.data() - prepared.octets.data()));
    const auto header = wellFormed(normalizer.clean(before, work), valid);
    if (prepared.text.starts_with(header)) return prepared.text.substr(header.size());
    return wellFormed(normalizer.clean(part, work), valid);
}

} // namespace

MessagePreparer::MessagePreparer(const TextNormalizer& normalizer, const Needs& needs)
    : normalizer(&normalizer)
    , needs(needs) {}

PreparedMessage MessagePreparer::prepare(syslog::TimePoint time, const syslog::InterfaceSource& source,
                                         const syslog::AddrPort& peer, std::string_view message, bool truncated) const {
    PreparedMessage prepared;
    prepared.time = time;
    prepared.source = source;
    prepared.peer = peer;
    prepared.octets = message;
    prepared.truncated = truncated;
    if (needs.seconds) prepared.secondsText = secondsText(needs.seconds, time);
    if (needs.source) prepared.sourceText = sourceText(needs.source, source, peer);
    if (needs.text) {
        thread_local std::string work;
        thread_local std::string valid;
        const auto cleaned = normalizer->clean(message, work);
        prepared.text = wellFormed(cleaned, valid);
        prepared.plainText = cleaned.plainAscii;
    }
    if (needs.header) {
        prepared.header = syslog::decodeSyslogHeader(message);
        if (needs.headerMessageText && prepared.header && !prepared.header->message.empty())
            prepared.headerMessageText = headerMessageText(prepared, *normalizer);
    }
    return prepared;
}

} // namespace kestrun
