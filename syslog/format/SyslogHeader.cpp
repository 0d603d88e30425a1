#include "syslog/format/SyslogHeader.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "syslog/format/StructuredDataReader.hpp"

namespace syslog {

namespace {

// Every reader below takes the text and the position of its next octet, and moves the position past
// what it read. On failure the position is left anywhere: callers that go on work on a copy.

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isPrintUsAscii(char c) {
    const auto octet = static_cast<unsigned char>(c);
    return octet >= 33 && octet <= 126;
}

bool take(std::string_view text, std::size_t& at, char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
}

// Exactly `count` digits whose value is within [low, high].
bool readNumber(std::string_view text, std::size_t& at, std::size_t count, unsigned low, unsigned high) {
    if (text.size() - at < count) return false;
    unsigned value = 0;
    for (const auto end = at + count; at < end; ++at) {
        if (!isDigit(text[at])) return false;
        value = value * 10 + static_cast<unsigned>(text[at] - '0');
    }
    return value >= low && value <= high;
}

// "<" PRIVAL ">": 1 to 3 digits without a leading zero ("<0>" aside), at most 191 (see decodePri).
bool readPri(std::string_view text, std::size_t& at, unsigned& pri) {
    const auto decoded = decodePri(text.substr(at));
    if (!decoded) return false;
    pri = *decoded;
    at += pri < 10 ? 3 : pri < 100 ? 4 : 5; // no leading zero: the digits are those of the value
    return true;
}

// RFC 3339 as RFC 5424 narrows it: full-date "T" partial-time, at most six fraction digits, and "Z"
// or a numeric offset; upper case only.
bool readRfc3339Timestamp(std::string_view text, std::size_t& at) {
    if (!(readNumber(text, at, 4, 0, 9999) && take(text, at, '-') && readNumber(text, at, 2, 1, 12) &&
          take(text, at, '-') && readNumber(text, at, 2, 1, 31) && take(text, at, 'T') &&
          readNumber(text, at, 2, 0, 23) && take(text, at, ':') && readNumber(text, at, 2, 0, 59) &&
          take(text, at, ':') && readNumber(text, at, 2, 0, 60)))
        return false;
    if (take(text, at, '.')) {
        const auto start = at;
        while (at < text.size() && isDigit(text[at]) && at - start <= 6)
            ++at;
        if (at == start || at - start > 6) return false;
    }
    if (take(text, at, 'Z')) return true;
    if (!take(text, at, '+') && !take(text, at, '-')) return false;
    return readNumber(text, at, 2, 0, 23) && take(text, at, ':') && readNumber(text, at, 2, 0, 59);
}

// A header field of 1 to `maxLength` PRINTUSASCII octets, or "-" which leaves `field` empty, then SP.
bool readField(std::string_view text, std::size_t& at, std::size_t maxLength, std::string_view& field) {
    const auto start = at;
    while (at < text.size() && isPrintUsAscii(text[at]) && at - start <= maxLength)
        ++at;
    const auto length = at - start;
    if (length == 0 || length > maxLength || !take(text, at, ' ')) return false;
    if (length != 1 || text[start] != '-') field = text.substr(start, length);
    return true;
}

bool decodeRfc5424(std::string_view text, std::size_t at, SyslogHeader& header) {
    // VERSION: a nonzero digit and at most two more.
    const auto versionStart = at;
    if (at >= text.size() || text[at] < '1' || text[at] > '9') return false;
    ++at;
    while (at < text.size() && isDigit(text[at]) && at - versionStart < 3)
        ++at;
    header.version = text.substr(versionStart, at - versionStart);
    if (!take(text, at, ' ')) return false;

    const auto timestampStart = at;
    if (!take(text, at, '-')) {
        if (!readRfc3339Timestamp(text, at)) return false;
        header.timestamp = text.substr(timestampStart, at - timestampStart);
    }
    if (!take(text, at, ' ')) return false;

    if (!readField(text, at, 255, header.hostname) || !readField(text, at, 48, header.appname) ||
        !readField(text, at, 128, header.procid) || !readField(text, at, 32, header.msgid))
        return false;

    if (!take(text, at, '-')) {
        const auto length = StructuredDataReader::wellFormedLength(text.substr(at));
        if (length == 0) return false;
        header.structuredData = text.substr(at, length);
        at += length;
    }

    if (at < text.size() && !take(text, at, ' ')) return false;
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (text.substr(at, bom.size()) == bom) at += bom.size();
    header.message = text.substr(at);
    header.format = SyslogHeader::Format::Rfc5424;
    return true;
}

constexpr std::array<std::string_view, 12> monthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A fraction of a second after the time: "." and 1 to `maxDigits` digits. True when there is none.
bool readOptionalFraction(std::string_view text, std::size_t& at, std::size_t maxDigits) {
    if (!take(text, at, '.')) return true;
    const auto start = at;
    while (at < text.size() && isDigit(text[at]) && at - start <= maxDigits)
        ++at;
    return at > start && at - start <= maxDigits;
}

// "hh:mm:ss".
bool readTimeOfDay(std::string_view text, std::size_t& at) {
    return readNumber(text, at, 2, 0, 23) && take(text, at, ':') && readNumber(text, at, 2, 0, 59) &&
           take(text, at, ':') && readNumber(text, at, 2, 0, 60);
}

// "Mmm dd hh:mm:ss" with the day padded with a space, or with a zero, or not at all; as devices also send
// it, with a year after the day ("Mmm dd yyyy hh:mm:ss") and a fraction of a second ("hh:mm:ss.mmm").
bool readBsdTimestamp(std::string_view text, std::size_t& at) {
    const auto month = text.substr(at, 3);
    // Three octets compared in place: a call to memcmp for each name would cost more than the rest.
    const auto isMonth = [&](std::string_view name) {
        return month.size() == 3 && month[0] == name[0] && month[1] == name[1] && month[2] == name[2];
    };
    if (std::none_of(monthNames.begin(), monthNames.end(), isMonth)) return false;
    at += 3;
    if (!take(text, at, ' ')) return false;
    if (take(text, at, ' ')) {
        if (!readNumber(text, at, 1, 1, 9)) return false;
    } else if (at + 1 < text.size() && isDigit(text[at + 1])) {
        if (!readNumber(text, at, 2, 1, 31)) return false;
    } else if (!readNumber(text, at, 1, 1, 9)) {
        return false;
    }
    if (!take(text, at, ' ')) return false;
    // A year is four digits and a space; a time has its colon after two digits.
    if (text.size() - at > 4 && text[at + 4] == ' ' && !(readNumber(text, at, 4, 0, 9999) && take(text, at, ' ')))
        return false;
    return readTimeOfDay(text, at) && readOptionalFraction(text, at, 6);
}

// A timestamp where a legacy header has one: the legacy form, or RFC 3339 as relays write it there
// (the offset optional, up to nine fraction digits).
bool readLegacyTimestamp(std::string_view text, std::size_t& at) {
    if (at < text.size() && !isDigit(text[at])) return readBsdTimestamp(text, at);
    if (!(readNumber(text, at, 4, 0, 9999) && take(text, at, '-') && readNumber(text, at, 2, 1, 12) &&
          take(text, at, '-') && readNumber(text, at, 2, 1, 31) && take(text, at, 'T') && readTimeOfDay(text, at) &&
          readOptionalFraction(text, at, 9)))
        return false;
    if (take(text, at, 'Z')) return true;
    if (!take(text, at, '+') && !take(text, at, '-')) return true;
    return readNumber(text, at, 2, 0, 23) && take(text, at, ':') && readNumber(text, at, 2, 0, 59);
}

// One look-up per octet: the tag and the host name are read octet by octet, in every legacy message.
enum CharClass : unsigned char { tagChar = 1, hostChar = 2, addressChar = 4, colonChar = 8 };
constexpr std::array<unsigned char, 256> charClasses = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; ++c) {
        const bool digit = c >= '0' && c <= '9';
        const bool alnum = digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool hex = digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        table[c] = static_cast<unsigned char>(
            ((alnum || c == '-' || c == '_' || c == '.' || c == '/' || c == '@' || c == '+') ? tagChar : 0) |
            ((alnum || c == '-' || c == '_' || c == '.' || c == ':') ? hostChar : 0) |
            ((hex || c == ':' || c == '.') ? addressChar : 0) | (c == ':' ? colonChar : 0));
    }
    return table;
}();

unsigned char classOf(char c) {
    return charClasses[static_cast<unsigned char>(c)];
}

// How a tag ends: with ":" (and the one space that usually follows it), or, after a host name, with a
// space or the end of the message as relays write a tag that had no colon.
enum class TagEnd { Colon, ColonOrSpace };

// TAG (1 to 48 octets) and an optional "[pid]", ended as `end` allows.
bool readTag(std::string_view text, std::size_t& at, TagEnd end, std::string_view& tag, std::string_view& pid) {
    const auto start = at;
    const auto limit = std::min(text.size(), start + 49);
    while (at < limit && (classOf(text[at]) & tagChar) != 0)
        ++at;
    const auto length = at - start;
    if (length == 0 || length > 48) return false;
    tag = text.substr(start, length);
    pid = {};
    if (take(text, at, '[')) {
        const auto pidStart = at;
        while (at < text.size() && isPrintUsAscii(text[at]) && text[at] != '[' && text[at] != ']' &&
               at - pidStart <= 128)
            ++at;
        const auto pidLength = at - pidStart;
        if (pidLength == 0 || pidLength > 128 || !take(text, at, ']')) return false;
        pid = text.substr(pidStart, pidLength);
    }
    if (take(text, at, ':')) {
        take(text, at, ' ');
        return true;
    }
    return end == TagEnd::ColonOrSpace && (at == text.size() || take(text, at, ' '));
}

// A HOSTNAME: 1 to 255 letters, digits, ".", "-", "_", or an IPv6 address (hex digits, "." and at least
// two colons), then a space or the end. A word that ends with ":" is a tag, and one with a colon inside
// that is no address is a tag and its message ("kernel:x").
bool readHostname(std::string_view text, std::size_t& at, std::string_view& hostname) {
    const auto start = at;
    const auto limit = std::min(text.size(), start + 256);
    unsigned char all = 0xFF; // the classes every octet is of
    unsigned char any = 0;    // the classes some octet is of
    for (unsigned char octet; at < limit && ((octet = classOf(text[at])) & hostChar) != 0; ++at) {
        all &= octet;
        any |= octet;
    }
    const auto length = at - start;
    if (length == 0 || length > 255 || text[at - 1] == ':') return false;
    if ((any & colonChar) != 0 &&
        ((all & addressChar) == 0 || std::count(text.begin() + start, text.begin() + at, ':') < 2))
        return false;
    if (at < text.size() && !take(text, at, ' ')) return false;
    hostname = text.substr(start, length);
    return true;
}

// What routers put before their timestamp: a sequence number ("58: "), then a mark of a clock that is not
// synchronised ("*", or "." for one that was).
void skipSequenceNumber(std::string_view text, std::size_t& at) {
    auto end = at;
    while (end < text.size() && isDigit(text[end]) && end - at < 10)
        ++end;
    if (end > at && take(text, end, ':') && take(text, end, ' ')) at = end;
}

bool readMarkedTimestamp(std::string_view text, std::size_t& at, std::string_view& timestamp) {
    auto start = at;
    if (start < text.size() && (text[start] == '*' || text[start] == '.')) ++start;
    auto end = start;
    if (!readLegacyTimestamp(text, end)) return false;
    timestamp = text.substr(start, end - start);
    at = end;
    return true;
}

// The legacy header as devices and relays send it:
//   [sequence ": "] [["*" | "."] timestamp [":"] (" " | end)] [HOSTNAME (" " | end)] [TAG ["[" pid "]"] ":" [" "]]
// A HOSTNAME only after a timestamp, and then a TAG behind it may also end with a space. Without a
// timestamp only a TAG with its colon makes a header.
bool decodeRfc3164(std::string_view text, std::size_t at, SyslogHeader& header) {
    skipSequenceNumber(text, at);
    const bool timed = readMarkedTimestamp(text, at, header.timestamp);
    if (timed) {
        take(text, at, ':');
        if (at < text.size() && !take(text, at, ' ')) return false;
    }

    std::string_view tag, pid;
    auto tagEnd = at;
    bool tagged = false;
    if (timed && readHostname(text, tagEnd, header.hostname)) {
        at = tagEnd;
        tagged = readTag(text, tagEnd, TagEnd::ColonOrSpace, tag, pid);
    } else {
        tagEnd = at;
        tagged = readTag(text, tagEnd, TagEnd::Colon, tag, pid);
    }
    if (!tagged && !timed) return false;
    if (tagged) {
        header.appname = tag;
        header.procid = pid;
        at = tagEnd;
    }
    header.message = text.substr(at);
    header.format = SyslogHeader::Format::Rfc3164;
    return true;
}

// What a decoder that failed may have left in `header`: every field but the PRI. Field by field, as the
// compiler turns clearing the whole header into a string instruction whose start costs more than this.
void clearFields(SyslogHeader& header) {
    header.format = SyslogHeader::Format::PriOnly;
    header.version = {};
    header.timestamp = {};
    header.hostname = {};
    header.appname = {};
    header.procid = {};
    header.msgid = {};
    header.structuredData = {};
    header.message = {};
}

} // namespace

std::optional<SyslogHeader> decodeSyslogHeader(std::string_view message) noexcept {
    // One header, filled and returned in place: a copy of it cost more than the decoding, as the copy
    // reads whole what was just written field by field.
    std::optional<SyslogHeader> decoded;
    std::size_t at = 0;
    unsigned pri = 0;
    if (!readPri(message, at, pri)) return decoded;
    SyslogHeader& header = decoded.emplace();
    header.pri = pri;
    if (decodeRfc5424(message, at, header)) return decoded;
    clearFields(header);
    if (decodeRfc3164(message, at, header)) return decoded;
    clearFields(header);
    header.message = message.substr(at);
    return decoded;
}

std::string_view facilityName(unsigned facility) noexcept {
    static constexpr std::array<std::string_view, 24> names = {
        "kern",   "user",   "mail",     "daemon", "auth",   "syslog",   "lpr",     "news",
        "uucp",   "cron",   "authpriv", "ftp",    "ntp",    "security", "console", "solaris-cron",
        "local0", "local1", "local2",   "local3", "local4", "local5",   "local6",  "local7"};
    return facility < names.size() ? names[facility] : std::string_view{};
}

std::string_view severityName(unsigned severity) noexcept {
    static constexpr std::array<std::string_view, 8> names = {"emerg",   "alert",  "crit", "err",
                                                              "warning", "notice", "info", "debug"};
    return severity < names.size() ? names[severity] : std::string_view{};
}

} // namespace syslog
