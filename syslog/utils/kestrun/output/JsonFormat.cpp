#include "syslog/utils/kestrun/output/JsonFormat.hpp"

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "syslog/format/StructuredDataReader.hpp"
#include "syslog/format/SyslogHeader.hpp"
#include "syslog/utils/kestrun/output/JsonEscaping.hpp"
#include "syslog/utils/kestrun/output/JsonLine.hpp"
#include "syslog/utils/kestrun/output/ValidUtf8.hpp"

namespace kestrun {
namespace {

using namespace std::string_view_literals;

// The line is put together field by field: the names are ours, and so are the separators, since
// RapidJSON's writer puts no space anywhere. The names of the fields are written with their
// separators, as `,"name":` (every field but the first, which opens the object).

// "2026-12-16T12:06:06. in UTC: the time field up to its fraction of a second.
std::size_t utcSeconds(std::time_t seconds, std::span<char, MessagePreparer::maxSecondsText> text) {
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return fmt::format_to_n(text.data(), text.size(), "\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.", utc.tm_year + 1900,
                            utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec)
        .size;
}

// The first field, which opens the object: 2026-12-16T12:06:06.123456Z.
void appendTime(JsonLine& line, const PreparedMessage& message) {
    const auto ticks = message.time.time_since_epoch().count();
    const auto microseconds = static_cast<unsigned>((ticks % syslog::ticksPerSecond) / 10);
    char fraction[8];
    for (int digit = 5, rest = static_cast<int>(microseconds); digit >= 0; --digit, rest /= 10)
        fraction[digit] = static_cast<char>('0' + rest % 10);
    fraction[6] = 'Z';
    fraction[7] = '"';
    line.append(R"({"time":)"sv);
    line.append(message.secondsText);
    line.append({fraction, sizeof fraction});
}

// The interface, proto, peer and port fields.
void sourceFields(std::string& text, const syslog::InterfaceSource& source, const syslog::AddrPort& peer) {
    JsonLine fields;
    fields.append(R"(,"interface":)"sv);
    appendJsonString(fields, source.label);
    fields.append(R"(,"proto":)"sv);
    appendJsonString(fields, syslog::protoName(source.kind));
    fields.append(R"(,"peer":)"sv);
    appendJsonString(fields, peer.addressText());
    fields.append(R"(,"port":)"sv);
    fields.appendNumber(peer.port);
    text.assign(fields.view());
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

// A header field: left out when it is absent or nil. `unchanged`: the field went out unchanged as
// part of the text already, and needs no second look. Inlined, as the appends it makes are: a line has
// six of these, most of them a copy of a few octets.
[[gnu::always_inline]] inline void appendField(JsonLine& line, std::string_view key, std::string_view value,
                                               bool unchanged) {
    if (value.empty()) return;
    line.append(key);
    if (unchanged)
        line.appendQuoted(value);
    else
        appendJsonStringOfOctets(line, value);
}

// A name of our own, which needs no escaping.
void appendName(JsonLine& line, std::string_view key, std::string_view name) {
    if (name.empty()) return;
    line.append(key);
    line.appendQuoted(name);
}

// Structured data is rare and nested: RapidJSON writes the whole object.
void validKey(JsonWriter& writer, std::string_view name) {
    thread_local std::string valid;
    valid.clear();
    appendValidUtf8(valid, name);
    writer.Key(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
}

void parameterValue(JsonWriter& writer, std::string_view rawValue) {
    thread_local std::string value;
    thread_local std::string valid;
    value.clear();
    syslog::appendUnescapedValue(value, rawValue);
    valid.clear();
    appendValidUtf8(valid, value);
    writer.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
}

// One element's parameters as an object; a name given twice keeps its values in an array.
void appendElement(JsonWriter& writer, std::span<const syslog::SdParam> params) {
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
    JsonWriter writer(buffer);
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

JsonFormat::JsonFormat(const FormatSettings& settings)
    : hexDump(settings.hex) {}

MessagePreparer::Needs JsonFormat::needs() const {
    return {
        .seconds = &utcSeconds, .source = &sourceFields, .text = !hexDump, .header = true, .headerMessageText = true};
}

void JsonFormat::layOut(JsonLine& line, const PreparedMessage& message) const {
    appendTime(line, message);
    line.append(message.sourceText);
    line.append(R"(,"octets":)"sv);
    line.appendNumber(message.octets.size());
    if (message.truncated) line.append(R"(,"truncated":true)"sv);
    // The text went out as the plain start of the message: every header field inside it, and the
    // free-form part, which is then a part of the text, need no second look.
    bool unchangedText = false;
    if (hexDump) {
        appendHex(line, message.octets);
    } else {
        line.append(R"(,"text":)"sv);
        unchangedText = appendJsonString(line, message.text) && message.plainText;
    }

    if (const auto& header = message.header) {
        line.append(priorityFields(*header));
        const auto unchanged = [&](std::string_view field) { return unchangedText && message.inPlainText(field); };
        appendField(line, R"(,"version":)"sv, header->version, unchanged(header->version));
        appendField(line, R"(,"timestamp":)"sv, header->timestamp, unchanged(header->timestamp));
        appendField(line, R"(,"hostname":)"sv, header->hostname, unchanged(header->hostname));
        appendField(line, R"(,"appname":)"sv, header->appname, unchanged(header->appname));
        appendField(line, R"(,"procid":)"sv, header->procid, unchanged(header->procid));
        appendField(line, R"(,"msgid":)"sv, header->msgid, unchanged(header->msgid));
        appendStructuredData(line, header->structuredData);
        if (!header->message.empty()) {
            line.append(R"(,"message":)"sv);
            if (unchangedText)
                line.appendQuoted(message.headerMessageText);
            else
                appendJsonString(line, message.headerMessageText);
        }
    }
    line.append("}\n"sv);
}

} // namespace kestrun
