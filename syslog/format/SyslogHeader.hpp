#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace syslog {

// The fields of a syslog header, as views into the message it was decoded from. An empty view is a
// field that is absent or nil ("-").
struct SyslogHeader {
    enum class Format { Rfc5424, Rfc3164, PriOnly }; // PriOnly: only PRI and the content are known
    Format format = Format::PriOnly;
    unsigned pri = 0; // 0..191
    unsigned facility() const { return pri / 8; }
    unsigned severity() const { return pri % 8; }
    std::string_view version;   // RFC 5424: "1"
    std::string_view timestamp; // as sent, without a clock mark (RFC 3164: "Mmm dd hh:mm:ss")
    std::string_view hostname;
    std::string_view appname; // RFC 3164: the TAG
    std::string_view procid;  // RFC 3164: the pid inside "[...]"
    std::string_view msgid;
    std::string_view structuredData; // RFC 5424: the raw SD text, empty for "-"
    // The free-form part: RFC 5424 MSG without its UTF-8 BOM; RFC 3164 the content after the TAG's ":"
    // (and one space) or the space that ended it, or after what was read of the header; PriOnly
    // everything after PRI. Always the tail of the decoded message, even when empty.
    std::string_view message;
};

// Decodes the header of `message`. Nothing when it does not start with a valid PRI ("<", 1 to 3
// digits, no leading zero except "<0>", value 0..191, ">"). Never throws, never reads past the end,
// allocates nothing.
//
// RFC 5424 is decoded strictly; when that fails, RFC 3164 leniently, the way devices and relays send it:
// - an optional sequence number ("58: ") and clock mark ("*" or ".") before the timestamp;
// - an optional timestamp: "Mmm dd hh:mm:ss" (the day padded with a space, a zero or not at all), with
//   a year after the day and a fraction of a second or not, or RFC 3339 with or without fraction and
//   offset; a ":" may end it;
// - a HOSTNAME only after a timestamp, and only a word that looks like one (letters, digits, ".", "-",
//   "_", an IPv6 address; no "=", no brackets, not ending with ":");
// - a TAG with an optional "[pid]", ended by ":" (and one space), or after a HOSTNAME also by a space.
// A timestamp with no TAG behind it leaves the rest as the message; neither a timestamp nor a TAG
// leaves PriOnly, the whole text after PRI being the message (a line with no header at all).
std::optional<SyslogHeader> decodeSyslogHeader(std::string_view message) noexcept;

// The PRI alone, by the same rule: what decodeSyslogHeader(message)->pri would be, at the cost of reading
// at most five octets. Never throws, allocates nothing. Inline: a display filter reads it for every
// message, and decodeSyslogHeader reads the PRI with it.
inline std::optional<unsigned> decodePri(std::string_view message) noexcept {
    // A digit's value, or above 9 for any other octet.
    const auto digit = [&](std::size_t at) { return static_cast<unsigned>(message[at] - '0'); };
    if (message.size() < 3 || message[0] != '<') return std::nullopt;
    const unsigned first = digit(1);
    if (first > 9) return std::nullopt;
    if (message[2] == '>') return first;
    if (first == 0 || message.size() < 4) return std::nullopt;
    const unsigned second = digit(2);
    if (second > 9) return std::nullopt;
    if (message[3] == '>') return first * 10 + second;
    if (message.size() < 5) return std::nullopt;
    const unsigned third = digit(3);
    if (third > 9 || message[4] != '>') return std::nullopt;
    const unsigned pri = first * 100 + second * 10 + third;
    if (pri > 191) return std::nullopt;
    return pri;
}

// RFC 5424's names: kern user mail daemon auth syslog lpr news uucp cron authpriv ftp ntp security
// console solaris-cron local0..local7; emerg alert crit err warning notice info debug. Empty for a
// number out of range.
std::string_view facilityName(unsigned facility) noexcept;
std::string_view severityName(unsigned severity) noexcept;

} // namespace syslog
