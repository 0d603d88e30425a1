#include "syslog/utils/kestrun/output/MessagePrinter.hpp"

#include <ctime>
#include <iterator>

#include <fmt/format.h>

#include "syslog/format/SyslogHeader.hpp"
#include "syslog/utils/kestrun/output/ConsoleOutput.hpp"
#include "syslog/utils/kestrun/output/PlainAscii.hpp"
#include "syslog/utils/kestrun/output/TextNormalizer.hpp"
#include "syslog/utils/kestrun/output/ValidUtf8.hpp"

namespace kestrun {
namespace {

constexpr std::size_t maxTerminatorLength = 10;

void appendTimestampLine(std::string& block) {
    // The text changes once a second: each printing thread formats it once for that second.
    thread_local std::time_t shown = -1;
    thread_local char text[32];
    thread_local std::size_t length = 0;
    const std::time_t now = std::time(nullptr);
    if (now != shown) {
        std::tm local{};
        localtime_r(&now, &local);
        length = std::strftime(text, sizeof text, "%F %T", &local);
        shown = now;
    }
    block.append(text, length);
    block += '\n';
}

void appendNumber(std::string& block, unsigned long long number) {
    const fmt::format_int text(number);
    block.append(text.data(), text.size());
}

// "From TCP/192.0.2.7:5140 (": the same for every message of one peer on one interface.
void appendFromPrefix(std::string& block, syslog::InterfaceKind kind, const syslog::AddrPort& peer) {
    block += "From ";
    block += syslog::kindName(kind);
    block += '/';
    if (peer.address.isDottedIPv4()) {
        const auto value = static_cast<std::uint32_t>(peer.address.low);
        for (int shift = 24; shift >= 0; shift -= 8) {
            appendNumber(block, (value >> shift) & 0xFF);
            if (shift != 0) block += '.';
        }
    } else {
        block += '[';
        block += peer.addressText();
        block += ']';
    }
    block += ':';
    appendNumber(block, peer.port);
    block += " (";
}

void appendFromLine(std::string& block, const syslog::InterfaceSource& source, const syslog::AddrPort& peer,
                    std::size_t length) {
    // Messages come in runs from one peer (the messages of one read): each printing thread keeps the
    // prefix of the last peer it printed.
    thread_local std::string prefix;
    thread_local syslog::InterfaceKind prefixKind{};
    thread_local syslog::AddrPort prefixPeer{};
    if (prefix.empty() || peer != prefixPeer || source.kind != prefixKind) {
        prefix.clear();
        appendFromPrefix(prefix, source.kind, peer);
        prefixKind = source.kind;
        prefixPeer = peer;
    }
    block += prefix;
    appendNumber(block, length);
    block += " octets)\n";
}

// " local0.err" before the LF that ends the From line; nothing for a message without a valid PRI.
void appendPriority(std::string& block, std::string_view message) {
    const auto header = syslog::decodeSyslogHeader(message);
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

// The first `count` characters of UTF-8 text (the local encoding of any locale that lets a non-ASCII
// option through), never splitting a character.
std::string firstCharacters(const std::string& text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t characters = 0; end < text.size(); ++end) {
        const bool startsCharacter = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
        if (startsCharacter && characters++ == count) break;
    }
    return text.substr(0, end);
}

// Writes ESC as ^[ and the C1 controls (U+0080 to U+009F, C2 80 to C2 9F in UTF-8) as \u00XX; the
// text is valid UTF-8 here, so a C2 octet always starts a two-octet sequence.
void appendEscaped(std::string& block, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto octet = static_cast<unsigned char>(text[i]);
        if (octet == 0x1B) {
            block += "^[";
        } else if (octet == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            fmt::format_to(std::back_inserter(block), "\\u{:04X}", static_cast<unsigned char>(text[++i]));
        } else {
            block += text[i];
        }
    }
}

// Appends the cleaned text as valid UTF-8: ill-formed sequences are left out, the text around them kept.
void appendText(std::string& block, const TextNormalizer::Cleaned& cleaned, bool escapeControls) {
    const auto text = cleaned.text;
    // Cleaned text holds no NUL: plain ASCII here is all of ASCII.
    if (cleaned.plainAscii || isPlainAscii(text)) {
        if (escapeControls)
            appendEscaped(block, text);
        else
            block += text;
        return;
    }
    if (!escapeControls) {
        appendValidUtf8(block, text);
        return;
    }
    thread_local std::string valid;
    valid.clear();
    appendValidUtf8(valid, text);
    appendEscaped(block, valid);
}

} // namespace

MessagePrinter::MessagePrinter(const boost::program_options::variables_map& options, TextNormalizer& normalizer,
                               ConsoleOutput& output, bool escapeControls)
    : showTimestamp(options.count("tmst") != 0)
    , hideFromLine(options.count("no-from") != 0)
    , hexDump(options.count("hex") != 0)
    , showPriority(options.count("pri") != 0)
    , normalizer(&normalizer)
    , output(&output)
    , escapeControls(escapeControls) {
    if (options.count("term")) terminator = firstCharacters(options["term"].as<std::string>(), maxTerminatorLength);
    normalizer.configure(options.count("enc") ? options["enc"].as<std::string>() : std::string());
}

void MessagePrinter::operator()(syslog::TimePoint, const syslog::InterfaceSource& source, const syslog::AddrPort& peer,
                                std::string_view message) const {
    // Reused by every message of the printing thread, so that printing allocates only for the rare
    // message that outgrows what came before.
    thread_local std::string block;
    block.clear();
    if (showTimestamp) appendTimestampLine(block);
    formatBlock(block, source, peer, message);
    output->write(block);
}

void MessagePrinter::formatBlock(std::string& block, const syslog::InterfaceSource& source,
                                 const syslog::AddrPort& peer, std::string_view message) const {
    if (!hideFromLine) {
        appendFromLine(block, source, peer, message.size());
        if (showPriority) appendPriority(block, message);
    }
    if (hexDump) {
        appendHexDump(block, message);
    } else {
        thread_local std::string work;
        appendText(block, normalizer->clean(message, work), escapeControls);
    }
    block += terminator;
    block += '\n';
}

} // namespace kestrun
