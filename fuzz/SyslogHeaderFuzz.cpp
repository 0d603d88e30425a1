// Decodes any bytes as a syslog header and checks what the decoder promises: every field is a view into
// the input, the fields stand in the order of the header and none overlaps the next, the message is the
// input's tail, a legacy host name looks like one, PRI is in range, and the structured data of an RFC 5424 header
// reads to its end without a fault and puts back together into the very text it was read from. The
// reader is run on the raw input too, where it must agree with its own measure of well-formed text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.hpp"
#include "syslog/format/StructuredDataReader.hpp"
#include "syslog/format/SyslogHeader.hpp"

namespace {

bool inside(std::string_view view, std::string_view input) {
    return view.empty() || (view.data() >= input.data() && view.data() + view.size() <= input.data() + input.size());
}

// Letters, digits, ".", "-", "_" and ":", not ending with ":".
bool looksLikeHostname(std::string_view name) {
    const auto hostChar = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_' || c == ':';
    };
    return std::all_of(name.begin(), name.end(), hostChar) && !name.ends_with(':');
}

struct Walk {
    std::string rebuilt; // the elements written back with their raw values
    std::string ids;     // the SD-IDs, each followed by a space
    std::size_t elements = 0;
    bool malformed = false;
};

// Only the SD-IDs, leaving the reader to skip the parameters.
Walk walkIds(std::string_view sd) {
    Walk walk;
    syslog::StructuredDataReader reader(sd);
    std::string_view id;
    while (reader.nextElement(id)) {
        ++walk.elements;
        walk.ids += id;
        walk.ids += ' ';
    }
    walk.malformed = reader.malformed();
    return walk;
}

Walk walk(std::string_view sd) {
    Walk walk;
    syslog::StructuredDataReader reader(sd);
    std::string_view id;
    while (reader.nextElement(id)) {
        fuzz::check(!id.empty() && inside(id, sd), "an SD-ID outside the structured data");
        ++walk.elements;
        walk.ids += id;
        walk.ids += ' ';
        walk.rebuilt += '[';
        walk.rebuilt += id;
        syslog::SdParam param;
        while (reader.nextParam(param)) {
            fuzz::check(!param.name.empty() && inside(param.name, sd) && inside(param.rawValue, sd),
                        "a parameter outside the structured data");
            std::string value;
            syslog::appendUnescapedValue(value, param.rawValue);
            fuzz::check(value.size() <= param.rawValue.size(), "unescaping made a value longer");
            walk.rebuilt += ' ';
            walk.rebuilt += param.name;
            walk.rebuilt += "=\"";
            walk.rebuilt += param.rawValue;
            walk.rebuilt += '"';
        }
        if (!reader.malformed()) walk.rebuilt += ']';
    }
    walk.malformed = reader.malformed();
    return walk;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::discardLogLines();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const auto raw = walk(input);
    const auto skipping = walkIds(input);
    fuzz::check(skipping.ids == raw.ids && skipping.malformed == raw.malformed,
                "skipping the parameters found other elements than reading them");
    const bool wellFormed = syslog::StructuredDataReader::wellFormedLength(input) == input.size();
    fuzz::check(raw.malformed != wellFormed, "the reader and its measure disagree on well-formed text");
    if (wellFormed) fuzz::check(raw.rebuilt == input, "well-formed structured data did not read back whole");

    const auto header = syslog::decodeSyslogHeader(input);
    if (!header) return 0;
    fuzz::check(header->pri <= 191, "PRI out of range");
    fuzz::check(input.size() >= 3 && input.front() == '<', "decoded without a PRI");
    // Each field lies in the input after the end of the one before it, and the message after them all.
    const char* end = input.data();
    for (const auto field : {header->version, header->timestamp, header->hostname, header->appname, header->procid,
                             header->msgid, header->structuredData, header->message}) {
        fuzz::check(inside(field, input), "a field outside the input");
        if (field.empty()) continue;
        fuzz::check(field.data() >= end, "a field out of order, or overlapping the one before it");
        end = field.data() + field.size();
    }
    fuzz::check(header->message.data() >= input.data() &&
                    header->message.data() + header->message.size() == input.data() + input.size(),
                "the message is not the tail of the input");

    using Format = syslog::SyslogHeader::Format;
    if (header->format != Format::Rfc5424)
        fuzz::check(header->version.empty() && header->msgid.empty() && header->structuredData.empty(),
                    "RFC 5424 fields outside an RFC 5424 header");
    // RFC 5424 allows any printable octet in its HOSTNAME; a legacy header only what looks like a name.
    if (header->format == Format::Rfc3164)
        fuzz::check(header->hostname.size() <= 255 && looksLikeHostname(header->hostname),
                    "a legacy host name that does not look like one");
    if (header->format == Format::PriOnly) {
        fuzz::check(header->timestamp.empty() && header->hostname.empty() && header->appname.empty() &&
                        header->procid.empty(),
                    "header fields in a PRI-only header");
        fuzz::check(header->message.data() > input.data() && header->message.data()[-1] == '>',
                    "a PRI-only message does not start right after the PRI");
    }
    if (header->format == Format::Rfc5424) {
        fuzz::check(!header->version.empty(), "an RFC 5424 header without a version");
        const auto sd = walk(header->structuredData);
        fuzz::check(!sd.malformed, "the structured data of a decoded header did not read to its end");
        fuzz::check(sd.rebuilt == header->structuredData, "the structured data did not read back whole");
        fuzz::check(header->structuredData.empty() || sd.elements > 0, "structured data without an element");
    }
    return 0;
}
