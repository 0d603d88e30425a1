#include "syslog/utils/kestrun/output/BlockFormat.hpp"

#include <cstdint>
#include <ctime>
#include <iterator>

#include <fmt/format.h>

#include "syslog/format/SyslogHeader.hpp"
#include "syslog/utils/kestrun/output/BidiControl.hpp"

namespace kestrun {
namespace {

// 2026-12-16 13:06:06, in local time.
std::size_t localSeconds(std::time_t seconds, std::span<char, MessagePreparer::maxSecondsText> text) {
    std::tm local{};
    localtime_r(&seconds, &local);
    return std::strftime(text.data(), text.size(), "%F %T", &local);
}

void appendNumber(std::string& block, unsigned long long number) {
    const fmt::format_int text(number);
    block.append(text.data(), text.size());
}

// "From TCP/192.0.2.7:5140 (": the start of the From line.
void fromPrefix(std::string& text, const syslog::InterfaceSource& source, const syslog::AddrPort& peer) {
    text += "From ";
    text += syslog::kindName(source.kind);
    text += '/';
    if (peer.address.isIPv4()) {
        peer.appendAddressText(text);
    } else {
        text += '[';
        peer.appendAddressText(text);
        text += ']';
    }
    text += ':';
    appendNumber(text, peer.port);
    text += " (";
}

// " local0.err" before the LF that ends the From line; nothing for a message without a valid PRI.
void appendPriority(std::string& block, const std::optional<syslog::SyslogHeader>& header) {
    if (!header) return;
    block.pop_back();
    block += ' ';
    block += syslog::facilityName(header->facility());
    block += '.';
    block += syslog::severityName(header->severity());
    block += '\n';
}

void appendHexDump(std::string& block, std::string_view message) {
    for (std::size_t i = 0; i < message.size(); ++i) {
        if (i != 0) block += ' ';
        fmt::format_to(std::back_inserter(block), "{:x}", static_cast<unsigned char>(message[i]));
    }
}

// Writes ESC as ^[, the C1 controls (U+0080 to U+009F, C2 80 to C2 9F in UTF-8) as \u00XX and the
// bidirectional-text controls as \u202E and the like; the text is valid UTF-8, so a C2 octet always
// starts a two-octet sequence.
void appendWithVisibleControls(std::string& block, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto octet = static_cast<unsigned char>(text[i]);
        if (octet == 0x1B) {
            block += "^[";
        } else if (octet == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            fmt::format_to(std::back_inserter(block), "\\u{:04X}", static_cast<unsigned char>(text[++i]));
        } else if (const auto bidi = bidiControlAt(text, i)) {
            fmt::format_to(std::back_inserter(block), "\\u{:04X}", static_cast<std::uint32_t>(bidi));
            i += 2;
        } else {
            block += text[i];
        }
    }
}

} // namespace

BlockFormat::BlockFormat(const FormatSettings& settings)
    : showTimestamp(settings.timestamp)
    , hideFromLine(settings.hideFrom)
    , hexDump(settings.hex)
    , showPriority(settings.priority)
    , terminator(settings.terminator)
    , escapeControls(settings.escapeControls) {}

MessagePreparer::Needs BlockFormat::needs() const {
    return {.seconds = showTimestamp ? &localSeconds : nullptr,
            .source = hideFromLine ? nullptr : &fromPrefix,
            .text = !hexDump,
            .header = showPriority && !hideFromLine};
}

void BlockFormat::layOut(std::string& block, const PreparedMessage& message) const {
    if (showTimestamp) {
        block += message.secondsText;
        block += '\n';
    }
    if (!hideFromLine) {
        block += message.sourceText;
        appendNumber(block, message.octets.size());
        block += " octets)\n";
        if (showPriority) appendPriority(block, message.header);
    }
    if (hexDump)
        appendHexDump(block, message.octets);
    else if (escapeControls)
        appendWithVisibleControls(block, message.text);
    else
        block += message.text;
    block += terminator;
    block += '\n';
}

} // namespace kestrun
