// Formats one received message as a JSON line, as text under a character encoding or as a hex dump.
// Checks what a reader of the line relies on: it is one line of ASCII without control octets, it
// parses as one JSON object, its octets field is the message's length, it carries pri exactly when
// the message has a valid PRI and then the decoder's value, its message field is the end of its text
// field, its hex field (with --hex) spells the message's octets, and no object in it names a key twice.
//
// Input: the message, then (taken from its end) the character encoding and the hex switch.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/program_options/parsers.hpp>
#include <boost/program_options/variables_map.hpp>
#include <fuzzer/FuzzedDataProvider.h>
#include <rapidjson/document.h>

#include <fcntl.h>

#include "FuzzSupport.hpp"
#include "syslog/core/AddrPort.hpp"
#include "syslog/format/SyslogHeader.hpp"
#include "syslog/utils/kestrun/options/CommandLine.hpp"
#include "syslog/utils/kestrun/options/OutputSettings.hpp"
#include "syslog/utils/kestrun/output/JsonLine.hpp"
#include "syslog/utils/kestrun/output/MessageOutput.hpp"
#include "syslog/utils/kestrun/output/TextNormalizer.hpp"
#include "syslog/utils/kestrun/sinks/StdoutSink.hpp"

namespace po = boost::program_options;

namespace {

// Character encodings a user may name with --enc.
constexpr std::array<const char*, 5> encodings = {"", "UTF-8", "ISO-8859-1", "windows-1251", "KOI8-R"};

// Parsing the options costs more than formatting a message: each combination is made once, with the
// options a user would give.
const kestrun::MessageOutput& outputFor(std::size_t encoding, bool hex, kestrun::Sink& sink) {
    static std::map<std::size_t, std::unique_ptr<kestrun::MessageOutput>> cache;
    auto& output = cache[encoding * 2 + hex];
    if (!output) {
        std::vector<std::string> words;
        if (encodings[encoding][0] != '\0') words.insert(words.end(), {"--enc", encodings[encoding]});
        if (hex) words.emplace_back("--hex");
        po::variables_map options;
        po::store(po::command_line_parser(words).options(kestrun::makeOptionsDescription()).run(), options);
        po::notify(options);
        auto settings = kestrun::outputSettings(options, false);
        settings.format.json = true;
        output = std::make_unique<kestrun::MessageOutput>(settings, sink);
    }
    return *output;
}

std::string hexOf(std::string_view message) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : message) {
        hex += digits[static_cast<unsigned char>(c) >> 4];
        hex += digits[static_cast<unsigned char>(c) & 0x0F];
    }
    return hex;
}

// True when an object in `value`, at any depth, names one key twice: most readers would keep only one.
bool hasDuplicateKey(const rapidjson::Value& value) {
    if (value.IsArray()) {
        for (const auto& item : value.GetArray())
            if (hasDuplicateKey(item)) return true;
        return false;
    }
    if (!value.IsObject()) return false;
    std::set<std::string> keys;
    for (const auto& member : value.GetObject()) {
        if (!keys.emplace(member.name.GetString(), member.name.GetStringLength()).second) return true;
        if (hasDuplicateKey(member.value)) return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::discardLogLines();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Never written to: only the handler writes, and the formatted line is what is checked.
    static kestrun::StdoutSink sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));

    FuzzedDataProvider provider(data, size);
    const auto encoding = provider.ConsumeIntegralInRange<std::size_t>(0, encodings.size() - 1);
    const bool hex = provider.ConsumeBool();
    const auto message = provider.ConsumeRemainingBytesAsString();
    syslog::AddrPort peer{};
    peer.port = 5140;

    const auto line =
        outputFor(encoding, hex, sink)
            .formatted(syslog::TimePoint(), {syslog::InterfaceKind::Tcp, "TCP/127.0.0.1:514"}, peer, message);
    std::string_view text = line;

    fuzz::check(text.ends_with('\n'), "the line does not end with a line end");
    text.remove_suffix(1);
    for (const char c : text)
        fuzz::check(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x80,
                    "the line holds a control octet or one beyond ASCII");

    const std::string copy(text);
    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag>(copy.c_str(), copy.size());
    fuzz::check(!document.HasParseError() && document.IsObject(), "the line is not one JSON object");
    fuzz::check(document.HasMember("octets") && document["octets"].IsUint64() &&
                    document["octets"].GetUint64() == message.size(),
                "the octets field is not the message's length");

    const auto header = syslog::decodeSyslogHeader(message);
    fuzz::check(document.HasMember("pri") == header.has_value(), "pri is there without a PRI, or missing with one");
    if (header) fuzz::check(document["pri"].GetUint() == header->pri, "pri is not the decoded value");

    if (hex) {
        fuzz::check(!document.HasMember("text"), "a hex line has a text field");
        fuzz::check(document.HasMember("hex") && document["hex"].IsString() &&
                        document["hex"].GetString() == hexOf(message),
                    "the hex field does not spell the message");
    } else {
        fuzz::check(document.HasMember("text") && document["text"].IsString(), "a text line has no text field");
        if (document.HasMember("message")) {
            const std::string_view whole(document["text"].GetString(), document["text"].GetStringLength());
            const std::string_view part(document["message"].GetString(), document["message"].GetStringLength());
            fuzz::check(whole.ends_with(part), "the message field is not the end of the text field");
        }
    }
    fuzz::check(!hasDuplicateKey(document), "an object has the same key twice");
    return 0;
}
