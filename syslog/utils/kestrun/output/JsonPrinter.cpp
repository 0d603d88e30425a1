#include "syslog/utils/kestrun/output/JsonPrinter.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <rapidjson/encodings.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "syslog/format/StructuredDataReader.hpp"
#include "syslog/format/SyslogHeader.hpp"
#include "syslog/utils/kestrun/output/ConsoleOutput.hpp"
#include "syslog/utils/kestrun/output/JsonLine.hpp"
#include "syslog/utils/kestrun/output/TextNormalizer.hpp"
#include "syslog/utils/kestrun/output/ValidUtf8.hpp"

namespace kestrun {
namespace {

using namespace std::string_view_literals;

// UTF-8 in, ASCII out: RapidJSON writes every code point above U+007F as a \u escape.
using Writer = rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::ASCII<>>;

// The line is put together field by field: the names are ours, and so are the separators, since the
// writer puts no space anywhere. Every string value goes through RapidJSON, except one that it would
// copy unchanged between its quotes: octets 20 to 7F without '"' and '\'. Each block of octets is
// checked without a branch, which the compiler turns into vector instructions.
bool needsNoEscape(std::string_view text) {
    constexpr std::size_t blockSize = 64;
    const auto* at = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t left = text.size(); left != 0;) {
        const std::size_t block = std::min(left, blockSize);
        unsigned char escaped = 0;
        for (std::size_t i = 0; i < block; ++i) {
            const unsigned char octet = at[i];
            escaped |= static_cast<unsigned char>((octet < 0x20) | (octet >= 0x80) | (octet == '"') | (octet == '\\'));
        }
        if (escaped != 0) return false;
        at += block;
        left -= block;
    }
    return true;
}

// True when `part` lies inside `checked`, text found to need no escaping: a header field inside the
// message's text needs no second look.
bool within(std::string_view part, std::string_view checked) {
    const std::less_equal<const char*> notAfter;
    return !checked.empty() && notAfter(checked.data(), part.data()) &&
           notAfter(part.data() + part.size(), checked.data() + checked.size());
}

// The names of the fields are written with their separators, as `,"name":` (every field but the
// first, which opens the object).

// Valid UTF-8 text that needs escaping.
void appendEscaped(JsonLine& line, std::string_view text) {
    thread_local rapidjson::StringBuffer buffer;
    buffer.Clear();
    Writer writer(buffer);
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    line.append({buffer.GetString(), buffer.GetSize()});
}

// Text that is valid UTF-8 already.
void appendString(JsonLine& line, std::string_view text) {
    if (needsNoEscape(text))
        line.appendQuoted(text);
    else
        appendEscaped(line, text);
}

// Bytes from the message that are to be UTF-8, ill-formed sequences left out.
void appendValidString(JsonLine& line, std::string_view text) {
    if (needsNoEscape(text)) {
        line.appendQuoted(text);
        return;
    }
    thread_local std::string valid;
    valid.clear();
    appendValidUtf8(valid, text);
    appendEscaped(line, valid);
}

// Text from the peer: cleaned and converted like the text of a block, then freed of ill-formed UTF-8.
// Returns the part of `text` that went out unchanged and needed no escaping, or an empty view.
std::string_view appendPeerText(JsonLine& line, const TextNormalizer& normalizer, std::string_view text,
                                std::string_view checked = {}) {
    thread_local std::string work;
    const auto cleaned = normalizer.clean(text, work);
    if (!cleaned.plainAscii) {
        appendValidString(line, cleaned.text);
        return {};
    }
    // Plain ASCII is valid UTF-8 as it is: at most escaping is needed.
    if (within(cleaned.text, checked) || needsNoEscape(cleaned.text)) {
        line.appendQuoted(cleaned.text);
        return cleaned.text;
    }
    appendEscaped(line, cleaned.text);
    return {};
}

// The free-form part of a message, which runs to the end of the message. When the text went out plain
// as `checked` and the part starts inside it, cleaning the part would trim the same trailing octets
// and find the rest plain: it is the rest of `checked`.
void appendMessagePart(JsonLine& line, const TextNormalizer& normalizer, std::string_view part,
                       std::string_view checked) {
    const char* checkedEnd = checked.data() + checked.size();
    const bool startsInside = within({part.data(), 0}, checked);
    if (startsInside && std::less_equal<const char*>()(checkedEnd, part.data() + part.size()))
        line.appendQuoted({part.data(), static_cast<std::size_t>(checkedEnd - part.data())});
    else
        appendPeerText(line, normalizer, part, checked);
}

// A header field: left out when it is absent or nil.
void appendField(JsonLine& line, std::string_view key, std::string_view value, std::string_view checked) {
    if (value.empty()) return;
    line.append(key);
    if (within(value, checked))
        line.appendQuoted(value);
    else
        appendValidString(line, value);
}

// A name of our own, which needs no escaping.
void appendName(JsonLine& line, std::string_view key, std::string_view name) {
    if (name.empty()) return;
    line.append(key);
    line.appendQuoted(name);
}

// The first field, which opens the object: 2026-12-16T12:06:06.123456Z; the part up to the seconds
// is made once a second by each thread.
void appendTime(JsonLine& line, syslog::TimePoint time) {
    thread_local std::time_t shown = -1;
    thread_local char text[32];
    thread_local std::size_t length = 0;
    const auto ticks = time.time_since_epoch().count();
    const std::time_t seconds = static_cast<std::time_t>(ticks / syslog::ticksPerSecond);
    if (seconds != shown) {
        std::tm utc{};
        gmtime_r(&seconds, &utc);
        length = fmt::format_to_n(text, sizeof text, "\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.", utc.tm_year + 1900,
                                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec)
                     .size;
        shown = seconds;
    }
    const auto microseconds = static_cast<unsigned>((ticks % syslog::ticksPerSecond) / 10);
    char fraction[8];
    for (int digit = 5, rest = static_cast<int>(microseconds); digit >= 0; --digit, rest /= 10)
        fraction[digit] = static_cast<char>('0' + rest % 10);
    fraction[6] = 'Z';
    fraction[7] = '"';
    line.append(R"({"time":)"sv);
    line.append({text, length});
    line.append({fraction, sizeof fraction});
}

// "udp", "tcp" or "tls".
std::string_view protoName(syslog::InterfaceKind kind) {
    switch (kind) {
    case syslog::InterfaceKind::Udp:
        return "udp";
    case syslog::InterfaceKind::Tcp:
        return "tcp";
    case syslog::InterfaceKind::Tls:
        return "tls";
    }
    return {};
}

// The interface, proto, peer and port fields: the same for every message of one peer on one interface,
// and made once for a run of them by each thread.
void appendSource(JsonLine& line, const syslog::InterfaceSource& source, const syslog::AddrPort& peer) {
    thread_local JsonLine fields;
    thread_local std::string fieldsLabel;
    thread_local syslog::AddrPort fieldsPeer{};
    if (fields.view().empty() || peer != fieldsPeer || source.label != fieldsLabel) {
        fields.clear();
        fields.append(R"(,"interface":)"sv);
        appendString(fields, source.label);
        fields.append(R"(,"proto":)"sv);
        appendString(fields, protoName(source.kind));
        fields.append(R"(,"peer":)"sv);
        appendString(fields, peer.addressText());
        fields.append(R"(,"port":)"sv);
        fields.appendNumber(peer.port);
        fieldsLabel.assign(source.label);
        fieldsPeer = peer;
    }
    line.append(fields.view());
}

void appendHex(JsonLine& line, std::string_view message) {
    static constexpr char digits[] = "0123456789abcdef";
    line.append(R"(,"hex":)"sv);
    line.append('"');
    for (const char c : message) {
        const auto octet = static_cast<unsigned char>(c);
        line.append(digits[octet >> 4]);
        line.append(digits[octet & 0x0F]);
    }
    line.append('"');
}

// Structured data is rare and nested: RapidJSON writes the whole object.
void validKey(Writer& writer, std::string_view name) {
    thread_local std::string valid;
    valid.clear();
    appendValidUtf8(valid, name);
    writer.Key(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
}

void parameterValue(Writer& writer, std::string_view rawValue) {
    thread_local std::string value;
    thread_local std::string valid;
    value.clear();
    syslog::appendUnescapedValue(value, rawValue);
    valid.clear();
    appendValidUtf8(valid, value);
    writer.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
}

// Element ID -> { parameter name -> value }; a name given more than once keeps all its values, in an
// array, at the place of its first appearance.
// One element's parameters as an object; a name given twice keeps its values in an array.
void appendElement(Writer& writer, std::span<const syslog::SdParam> params) {
    writer.StartObject();
    for (std::size_t i = 0; i < params.size(); ++i) {
        const auto sameName = [&](const syslog::SdParam& other) { return other.name == params[i].name; };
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

// Element IDs to their parameters. An ID given twice keeps its elements in an array, in order, so that
// no key stands twice in the object.
void appendStructuredData(JsonLine& line, std::string_view data) {
    if (data.empty()) return;
    struct Element {
        std::string_view id;
        std::size_t firstParam;
        std::size_t endParam;
    };
    thread_local std::vector<syslog::SdParam> params;
    thread_local std::vector<Element> elements;
    params.clear();
    elements.clear();
    syslog::StructuredDataReader reader(data);
    for (std::string_view id; reader.nextElement(id);) {
        const auto first = params.size();
        for (syslog::SdParam param; reader.nextParam(param);)
            params.push_back(param);
        elements.push_back({id, first, params.size()});
    }

    thread_local rapidjson::StringBuffer buffer;
    buffer.Clear();
    Writer writer(buffer);
    const auto paramsOf = [&](const Element& element) {
        return std::span<const syslog::SdParam>(params.data() + element.firstParam,
                                                element.endParam - element.firstParam);
    };
    writer.StartObject();
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const auto sameId = [&](const Element& other) { return other.id == elements[i].id; };
        if (std::any_of(elements.begin(), elements.begin() + i, sameId)) continue;
        validKey(writer, elements[i].id);
        if (std::count_if(elements.begin() + i, elements.end(), sameId) == 1) {
            appendElement(writer, paramsOf(elements[i]));
            continue;
        }
        writer.StartArray();
        for (std::size_t j = i; j < elements.size(); ++j)
            if (sameId(elements[j])) appendElement(writer, paramsOf(elements[j]));
        writer.EndArray();
    }
    writer.EndObject();
    line.append(R"(,"structured_data":)"sv);
    line.append({buffer.GetString(), buffer.GetSize()});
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

// The pri, facility, severity and format fields, which take one of a few hundred forms: each is
// written once, when it is first needed, and copied from then on.
std::string_view priorityFields(const syslog::SyslogHeader& header) {
    constexpr std::size_t formats = 3;
    static const std::vector<std::string> table = [] {
        std::vector<std::string> fields(192 * formats);
        for (unsigned pri = 0; pri < 192; ++pri) {
            for (std::size_t format = 0; format < formats; ++format) {
                JsonLine line;
                line.append(R"(,"pri":)"sv);
                line.appendNumber(pri);
                appendName(line, R"(,"facility":)"sv, syslog::facilityName(pri / 8));
                appendName(line, R"(,"severity":)"sv, syslog::severityName(pri % 8));
                appendName(line, R"(,"format":)"sv, formatName(static_cast<syslog::SyslogHeader::Format>(format)));
                fields[pri * formats + format] = line.view();
            }
        }
        return fields;
    }();
    return table[header.pri * formats + static_cast<std::size_t>(header.format)];
}

} // namespace

JsonPrinter::JsonPrinter(const boost::program_options::variables_map& options, TextNormalizer& normalizer,
                         ConsoleOutput& output)
    : hexDump(options.count("hex") != 0)
    , normalizer(&normalizer)
    , output(&output) {
    normalizer.configure(options.count("enc") ? options["enc"].as<std::string>() : std::string());
}

void JsonPrinter::operator()(syslog::TimePoint time, const syslog::InterfaceSource& source,
                             const syslog::AddrPort& peer, std::string_view message, bool truncated) const {
    thread_local JsonLine line;
    line.clear();
    formatLine(line, time, source, peer, message, truncated);
    output->write(line.view());
}

void JsonPrinter::formatLine(JsonLine& line, syslog::TimePoint time, const syslog::InterfaceSource& source,
                             const syslog::AddrPort& peer, std::string_view message, bool truncated) const {
    appendTime(line, time);
    appendSource(line, source, peer);
    line.append(R"(,"octets":)"sv);
    line.appendNumber(message.size());
    if (truncated) line.append(R"(,"truncated":true)"sv);
    // The part of the message that the text field showed as it is: header fields inside it are
    // written without another look.
    std::string_view checked;
    if (hexDump) {
        appendHex(line, message);
    } else {
        line.append(R"(,"text":)"sv);
        checked = appendPeerText(line, *normalizer, message);
    }

    if (const auto header = syslog::decodeSyslogHeader(message)) {
        line.append(priorityFields(*header));
        appendField(line, R"(,"version":)"sv, header->version, checked);
        appendField(line, R"(,"timestamp":)"sv, header->timestamp, checked);
        appendField(line, R"(,"hostname":)"sv, header->hostname, checked);
        appendField(line, R"(,"appname":)"sv, header->appname, checked);
        appendField(line, R"(,"procid":)"sv, header->procid, checked);
        appendField(line, R"(,"msgid":)"sv, header->msgid, checked);
        appendStructuredData(line, header->structuredData);
        if (!header->message.empty()) {
            line.append(R"(,"message":)"sv);
            appendMessagePart(line, *normalizer, header->message, checked);
        }
    }
    line.append("}\n"sv);
}

} // namespace kestrun
