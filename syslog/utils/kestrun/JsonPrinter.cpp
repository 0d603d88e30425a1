/*
 * Renders each received message as one JSON line on the console output: time, interface, protocol,
 * peer, port and octet count, then the cleaned text or a hex dump, then the decoded syslog header
 * fields and structured data when a header decodes. Output is ASCII, with non-ASCII code points
 * escaped by RapidJSON, and every string from the message is stripped of ill-formed UTF-8 first.
 * Scratch strings and the StringBuffer are thread_local, so concurrent printers never share them
 * and later lines reuse their capacity.
 */
#include "syslog/utils/kestrun/JsonPrinter.hpp"

#include <algorithm>
#include <ctime>
#include <vector>

#include <fmt/format.h>
#include <rapidjson/encodings.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "syslog/core/StructuredDataReader.hpp"
#include "syslog/core/SyslogHeader.hpp"
#include "syslog/utils/kestrun/ConsoleOutput.hpp"
#include "syslog/utils/kestrun/TextNormalizer.hpp"
#include "syslog/utils/kestrun/ValidUtf8.hpp"

namespace kestrun {
namespace {

// UTF-8 in, ASCII out: RapidJSON writes every code point above U+007F as a \u escape.
using Writer = rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::ASCII<>>;

void key(Writer& writer, std::string_view name) {
    writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
}

// Text that is valid UTF-8 already (kept to what RapidJSON can take in one string).
void string(Writer& writer, std::string_view text) {
    // The length is passed explicitly, so embedded NUL octets are written too rather than ending
    // the string.
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// Bytes from the message that are to be UTF-8, ill-formed sequences left out.
void validString(Writer& writer, std::string_view text) {
    // Each helper has its own thread_local scratch, so validString can be given peerText's cleaned
    // buffer without the two overwriting each other.
    thread_local std::string valid;
    valid.clear();
    appendValidUtf8(valid, text);
    string(writer, valid);
}

// Text from the peer: cleaned and converted like the text of a block, then freed of ill-formed UTF-8.
void peerText(Writer& writer, TextNormalizer& normalizer, std::string_view text) {
    thread_local std::string cleaned;
    // The normalizer cleans in place, so the peer's bytes are copied first and the message view
    // itself is left unchanged.
    cleaned.assign(text);
    normalizer.clean(cleaned);
    validString(writer, cleaned);
}

void validKey(Writer& writer, std::string_view name) {
    thread_local std::string valid;
    valid.clear();
    appendValidUtf8(valid, name);
    key(writer, valid);
}

// A header field: left out when it is absent or nil.
void field(Writer& writer, std::string_view name, std::string_view value) {
    // An empty value drops the key too; e.g. formatName gives nothing for PriOnly, so no "format"
    // key is written.
    if (value.empty()) return;
    key(writer, name);
    validString(writer, value);
}

// 2026-12-16T12:06:06.123456Z
void timeField(Writer& writer, syslog::TimePoint time) {
    const auto ticks = time.time_since_epoch().count();
    const std::time_t seconds = static_cast<std::time_t>(ticks / syslog::ticksPerSecond);
    // Whole seconds go to gmtime_r, and the sub-second remainder divided by 10 fills the six-digit
    // fraction.
    const auto microseconds = (ticks % syslog::ticksPerSecond) / 10;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    const auto end =
        fmt::format_to_n(text, sizeof text, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
                         utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, microseconds);
    key(writer, "time");
    string(writer, std::string_view(text, end.size));
}

// "udp", "tcp" or "tls": the kind at the head of the label, in lower case.
void protoField(Writer& writer, std::string_view label) {
    char kind[8];
    std::size_t length = 0;
    // Stops at the first '/', the end of the label or 8 characters; e.g. "TLS/[::]:6514" gives
    // "tls", and a label without '/' gives at most its first 8 characters, lower-cased.
    for (; length < label.size() && length < sizeof kind && label[length] != '/'; ++length) {
        const char c = label[length];
        kind[length] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    key(writer, "proto");
    string(writer, std::string_view(kind, length));
}

void hexField(Writer& writer, std::string_view message) {
    static constexpr char digits[] = "0123456789abcdef";
    thread_local std::string hex;
    hex.clear();
    // Two lower-case digits per octet, high nibble first: 0xA7 becomes "a7", so the field is twice
    // the message length.
    for (const char c : message) {
        const auto octet = static_cast<unsigned char>(c);
        hex += digits[octet >> 4];
        hex += digits[octet & 0x0F];
    }
    key(writer, "hex");
    string(writer, hex);
}

void parameterValue(Writer& writer, std::string_view rawValue) {
    thread_local std::string value;
    value.clear();
    syslog::appendUnescapedValue(value, rawValue);
    validString(writer, value);
}

// Element ID -> { parameter name -> value }; a name given more than once keeps all its values, in an
// array, at the place of its first appearance.
void structuredData(Writer& writer, std::string_view data) {
    // A message without structured data gets no key at all.
    if (data.empty()) return;
    key(writer, "structured_data");
    writer.StartObject();
    syslog::StructuredDataReader reader(data);
    thread_local std::vector<syslog::SdParam> params;
    std::string_view id;
    while (reader.nextElement(id)) {
        // Cleared for each element, so names are grouped only within one element.
        params.clear();
        for (syslog::SdParam param; reader.nextParam(param);)
            params.push_back(param);
        validKey(writer, id);
        writer.StartObject();
        for (std::size_t i = 0; i < params.size(); ++i) {
            const auto sameName = [&](const syslog::SdParam& other) { return other.name == params[i].name; };
            // A name already seen at an earlier index is skipped, since its first occurrence
            // writes all its values; e.g. a=1 b=2 a=3 becomes {"a":["1","3"],"b":"2"}, a lone
            // value staying a plain string.
            if (std::any_of(params.begin(), params.begin() + i, sameName)) continue;
            validKey(writer, params[i].name);
            if (std::count_if(params.begin() + i, params.end(), sameName) == 1) {
                parameterValue(writer, params[i].rawValue);
                continue;
            }
            writer.StartArray();
            for (std::size_t j = i; j < params.size(); ++j)
                if (sameName(params[j])) parameterValue(writer, params[j].rawValue);
            writer.EndArray();
        }
        writer.EndObject();
    }
    writer.EndObject();
}

std::string_view formatName(syslog::SyslogHeader::Format format) {
    switch (format) {
    case syslog::SyslogHeader::Format::Rfc5424:
        return "rfc5424";
    case syslog::SyslogHeader::Format::Rfc3164:
        return "rfc3164";
    case syslog::SyslogHeader::Format::PriOnly:
        break;
    }
    return {};
}

} // namespace

JsonPrinter::JsonPrinter(const boost::program_options::variables_map& options, TextNormalizer& normalizer,
                         ConsoleOutput& output)
    : hexDump(options.count("hex") != 0)
    , normalizer(&normalizer)
    , output(&output) {
    // Configured once here from the enc option, or with an empty string when enc is not given.
    normalizer.configure(options.count("enc") ? options["enc"].as<std::string>() : std::string());
}

void JsonPrinter::operator()(syslog::TimePoint time, std::string_view label, const syslog::AddrPort& peer,
                             std::string_view message) const {
    // The line is built whole and passed to ConsoleOutput::write in one call, so it cannot
    // interleave with other printers' output.
    thread_local std::string line;
    line.clear();
    formatLine(line, time, label, peer, message);
    output->write(line);
}

void JsonPrinter::formatLine(std::string& line, syslog::TimePoint time, std::string_view label,
                             const syslog::AddrPort& peer, std::string_view message) const {
    // Reused by every message of the printing thread, so that a line allocates only when it outgrows
    // the ones before it.
    thread_local rapidjson::StringBuffer buffer;
    buffer.Clear();
    Writer writer(buffer);
    writer.StartObject();
    timeField(writer, time);
    key(writer, "interface");
    string(writer, label);
    protoField(writer, label);
    key(writer, "peer");
    string(writer, peer.addressText());
    key(writer, "port");
    writer.Uint(peer.port);
    key(writer, "octets");
    // The size of the raw message, before any cleaning or UTF-8 filtering.
    writer.Uint64(message.size());
    if (hexDump) {
        hexField(writer, message);
    } else {
        key(writer, "text");
        peerText(writer, *normalizer, message);
    }

    // Header fields are added only when decodeSyslogHeader yields a value; otherwise the object
    // ends after the text or hex.
    if (const auto header = syslog::decodeSyslogHeader(message)) {
        key(writer, "pri");
        writer.Uint(header->pri);
        field(writer, "facility", syslog::facilityName(header->facility()));
        field(writer, "severity", syslog::severityName(header->severity()));
        field(writer, "format", formatName(header->format));
        field(writer, "version", header->version);
        field(writer, "timestamp", header->timestamp);
        field(writer, "hostname", header->hostname);
        field(writer, "appname", header->appname);
        field(writer, "procid", header->procid);
        field(writer, "msgid", header->msgid);
        structuredData(writer, header->structuredData);
        // The message body gets the same cleaning as the text field and is left out when empty.
        if (!header->message.empty()) {
            key(writer, "message");
            peerText(writer, *normalizer, header->message);
        }
    }
    writer.EndObject();
    line.append(buffer.GetString(), buffer.GetSize());
    // The newline ends each object, so the output holds exactly one JSON object per line.
    line += '\n';
}

} // namespace kestrun
