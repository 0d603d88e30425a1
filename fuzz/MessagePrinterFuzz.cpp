// Formats one received message as the printer's blocks: text with and without the escaping of terminal
// controls, and the hex dump. Checks that text blocks are always well-formed UTF-8, that escaping leaves
// no ESC and no C1 control in the message and changes nothing else, and that the hex dump has one token
// per octet.
//
// Input: the message, then (taken from its end) the character encoding, the terminator, the "From"
// line's presence and the peer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/program_options/parsers.hpp>
#include <boost/program_options/variables_map.hpp>
#include <fuzzer/FuzzedDataProvider.h>

#include <fcntl.h>

#include "FuzzSupport.hpp"
#include "syslog/core/AddrPort.hpp"
#include "syslog/utils/kestrun/options/CommandLine.hpp"
#include "syslog/utils/kestrun/options/OutputSettings.hpp"
#include "syslog/utils/kestrun/output/MessageOutput.hpp"
#include "syslog/utils/kestrun/output/TextNormalizer.hpp"
#include "syslog/utils/kestrun/sinks/StdoutSink.hpp"

namespace po = boost::program_options;

namespace {

// Character encodings a user may name with --enc.
constexpr std::array<const char*, 7> encodings = {"",          "UTF-8",    "ISO-8859-1", "windows-1251",
                                                  "Shift_JIS", "UTF-16LE", "KOI8-R"};

// A --term value and what the printer keeps of it: its first 10 characters.
struct Terminator {
    const char* given;
    std::string_view kept;
};
#define E_ACUTE "\xC3\xA9"
constexpr std::array<Terminator, 5> terminators = {{
    {"", ""},
    {"\\n|", "\\n|"},
    {"<end-of-message>", "<end-of-me"},
    {"\xC2\xA7\xE2\x80\xA6", "\xC2\xA7\xE2\x80\xA6"},
    {E_ACUTE E_ACUTE E_ACUTE E_ACUTE E_ACUTE E_ACUTE E_ACUTE E_ACUTE E_ACUTE E_ACUTE E_ACUTE E_ACUTE,
     E_ACUTE E_ACUTE E_ACUTE E_ACUTE E_ACUTE E_ACUTE E_ACUTE E_ACUTE E_ACUTE E_ACUTE},
}};
#undef E_ACUTE

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no sequence cut short.
bool isWellFormedUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF; // range of the second octet
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto octet = static_cast<unsigned char>(text[i + k]);
            const bool inRange = k == 1 ? octet >= low && octet <= high : octet >= 0x80 && octet <= 0xBF;
            if (!inRange) return false;
        }
        i += length;
    }
    return true;
}

// What the escaping must make of well-formed text: ESC as "^[", U+0080..U+009F as "\u00XX".
// 3 when `text` starts with the UTF-8 form of a bidirectional-text control, else 0.
std::size_t bidiControlLength(std::string_view text) {
    if (text.size() < 3 || static_cast<unsigned char>(text[0]) != 0xE2) return 0;
    const auto second = static_cast<unsigned char>(text[1]);
    const auto third = static_cast<unsigned char>(text[2]);
    const bool embeddingOrOverride = second == 0x80 && third >= 0xAA && third <= 0xAE;
    const bool isolate = second == 0x81 && third >= 0xA6 && third <= 0xA9;
    return embeddingOrOverride || isolate ? 3 : 0;
}

std::string escapeControls(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string escaped;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto octet = static_cast<unsigned char>(text[i]);
        if (octet == 0x1B) {
            escaped += "^[";
        } else if (octet == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            const auto code = static_cast<unsigned char>(text[++i]);
            escaped += "\\u00";
            escaped += digits[code >> 4];
            escaped += digits[code & 0x0F];
        } else if (bidiControlLength(text.substr(i)) != 0) {
            // U+202A to U+202E and U+2066 to U+2069: E2 80 AA..AE and E2 81 A6..A9.
            const auto code = 0x2000u | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                              (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
            escaped += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4)
                escaped += digits[(code >> shift) & 0x0F];
            i += 2;
        } else {
            escaped += text[i];
        }
    }
    return escaped;
}

bool hasC1Control(std::string_view text) {
    for (std::size_t i = 0; i + 1 < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
    return false;
}

bool hasBidiControl(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (bidiControlLength(text.substr(i)) != 0) return true;
    return false;
}

std::string hexToken(unsigned char octet) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    if (octet >= 0x10) token += digits[octet >> 4];
    token += digits[octet & 0x0F];
    return token;
}

// The options a user would give on the command line, parsed with the product's own option table.
po::variables_map makeOptions(std::size_t encoding, std::size_t terminator, bool hideFrom, bool hex) {
    std::vector<std::string> words;
    if (encodings[encoding][0] != '\0') words.insert(words.end(), {"--enc", encodings[encoding]});
    if (terminators[terminator].given[0] != '\0') words.insert(words.end(), {"--term", terminators[terminator].given});
    if (hideFrom) words.emplace_back("--no-from");
    if (hex) words.emplace_back("--hex");
    po::variables_map options;
    po::store(po::command_line_parser(words).options(kestrun::makeOptionsDescription()).run(), options);
    po::notify(options);
    return options;
}

// Parsing the options costs more than formatting a message: each combination is parsed once.
const po::variables_map& cachedOptions(std::size_t encoding, std::size_t terminator, bool hideFrom, bool hex) {
    static std::map<std::size_t, po::variables_map> cache;
    const std::size_t index = ((encoding * terminators.size() + terminator) * 2 + hideFrom) * 2 + hex;
    auto found = cache.find(index);
    if (found == cache.end()) found = cache.emplace(index, makeOptions(encoding, terminator, hideFrom, hex)).first;
    return found->second;
}

// Splits a block into the message part and checks the frame around it: the "From" line with the
// message's length, then the message, the terminator and a line end.
std::string_view messagePart(std::string_view block, bool hideFrom, std::string_view terminator, std::size_t length) {
    if (!hideFrom) {
        const auto lineEnd = block.find('\n');
        fuzz::check(lineEnd != std::string_view::npos, "the From line has no end");
        const auto from = block.substr(0, lineEnd);
        fuzz::check(from.starts_with("From TCP/"), "the From line lost its start");
        fuzz::check(from.ends_with(" (" + std::to_string(length) + " octets)"), "the From line has a wrong length");
        block.remove_prefix(lineEnd + 1);
    }
    const std::string end = std::string(terminator) + '\n';
    fuzz::check(block.ends_with(end), "the block does not end with the terminator and a line end");
    block.remove_suffix(end.size());
    return block;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::discardLogLines();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Never written to: only the handler writes, and the formatted block is what is checked.
    static kestrun::StdoutSink output(::open("/dev/null", O_WRONLY | O_CLOEXEC));

    FuzzedDataProvider provider(data, size);
    const auto encoding = provider.ConsumeIntegralInRange<std::size_t>(0, encodings.size() - 1);
    const auto terminator = provider.ConsumeIntegralInRange<std::size_t>(0, terminators.size() - 1);
    const bool hideFrom = provider.ConsumeBool();
    syslog::AddrPort peer;
    peer.address.low = provider.ConsumeIntegral<std::uint64_t>();
    peer.address.high = provider.ConsumeBool() ? provider.ConsumeIntegral<std::uint64_t>() : 0;
    peer.port = provider.ConsumeIntegral<std::uint16_t>();
    const auto message = provider.ConsumeRemainingBytesAsString();
    const auto kept = terminators[terminator].kept;

    const syslog::InterfaceSource source{syslog::InterfaceKind::Tcp, "TCP/127.0.0.1:514"};
    const auto& textOptions = cachedOptions(encoding, terminator, hideFrom, false);
    const auto blockOf = [&](const po::variables_map& options, bool terminal) {
        return kestrun::MessageOutput(kestrun::outputSettings(options, terminal), output)
            .formatted({}, source, peer, message);
    };
    const auto plain = blockOf(textOptions, false);
    const auto escaped = blockOf(textOptions, true);
    const auto hex = blockOf(cachedOptions(encoding, terminator, hideFrom, true), false);

    fuzz::check(isWellFormedUtf8(plain), "a text block is not well-formed UTF-8");
    fuzz::check(isWellFormedUtf8(escaped), "an escaped text block is not well-formed UTF-8");

    const auto plainText = messagePart(plain, hideFrom, kept, message.size());
    const auto escapedText = messagePart(escaped, hideFrom, kept, message.size());
    fuzz::check(plainText.find('\0') == std::string_view::npos, "a NUL octet reached the text");
    fuzz::check(escapedText.find('\x1B') == std::string_view::npos, "an ESC octet survived the escaping");
    fuzz::check(!hasC1Control(escapedText), "a C1 control survived the escaping");
    fuzz::check(!hasBidiControl(escapedText), "a bidirectional-text control survived the escaping");
    fuzz::check(escapedText == escapeControls(plainText), "escaping changed more than the controls");

    const auto hexText = messagePart(hex, hideFrom, kept, message.size());
    std::size_t tokens = 0;
    std::size_t at = 0;
    for (; tokens < message.size(); ++tokens) {
        if (tokens > 0) {
            fuzz::check(at < hexText.size() && hexText[at] == ' ', "hex tokens are not separated by one space");
            ++at;
        }
        const auto expected = hexToken(static_cast<unsigned char>(message[tokens]));
        fuzz::check(hexText.substr(at, expected.size()) == expected, "a hex token differs from its octet");
        at += expected.size();
    }
    fuzz::check(at == hexText.size(), "the hex dump has more tokens than the message has octets");
    return 0;
}
