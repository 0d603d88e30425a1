/*
 * Table-driven tests for decoding a syslog header and for reading its structured data. Each header
 * case passes its input to decodeSyslogHeader and turns the result into a Fields value, so a
 * failure prints every decoded field at once. A case with no expected value must fail to decode,
 * and decodePri must agree with the decoder on the PRI. The structured-data tests walk a
 * StructuredDataReader with nextElement and an inner nextParam loop, unescape each raw value with
 * appendUnescapedValue, and check the malformed flag once the walk has ended.
 */
#include "syslog/format/SyslogHeader.hpp"
#include "syslog/format/StructuredDataReader.hpp"

#include <climits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using syslog::SyslogHeader;
using Format = SyslogHeader::Format;

// The decoded fields as text, so that a failing case prints them all.
struct Fields {
    // The defaults are PriOnly, pri 0 and empty strings, so priOnly only needs to set the two
    // fields that differ.
    Format format = Format::PriOnly;
    unsigned pri = 0;
    // An empty string stands for a field that is nil or absent. The cases show that "-" in an RFC
    // 5424 header decodes to the same empty field as no field at all.
    std::string version, timestamp, hostname, appname, procid, msgid, structuredData, message;
    // The defaulted comparison goes member by member, which EXPECT_EQ uses for whole expected
    // records.
    bool operator==(const Fields&) const = default;
};

// GoogleTest prints compared values through operator<< when one exists. Each field is put in
// brackets so that empty fields and spaces at either end are visible.
std::ostream& operator<<(std::ostream& out, const Fields& f) {
    // Any format that is not one of the two named prints as PriOnly.
    const char* format = f.format == Format::Rfc5424 ? "Rfc5424" : f.format == Format::Rfc3164 ? "Rfc3164" : "PriOnly";
    return out << format << " pri " << f.pri << " version [" << f.version << "] timestamp [" << f.timestamp
               << "] hostname [" << f.hostname << "] appname [" << f.appname << "] procid [" << f.procid << "] msgid ["
               << f.msgid << "] sd [" << f.structuredData << "] message [" << f.message << "]";
}

Fields fieldsOf(const SyslogHeader& h) {
    // Aggregate initialisation is positional, so these values must follow the member order of
    // Fields. Each view is copied into an owned string.
    return {h.format,
            h.pri,
            std::string(h.version),
            std::string(h.timestamp),
            std::string(h.hostname),
            std::string(h.appname),
            std::string(h.procid),
            std::string(h.msgid),
            std::string(h.structuredData),
            std::string(h.message)};
}

// This is the expected result when the PRI is valid but no header follows it: everything after the
// PRI is the message.
Fields priOnly(unsigned pri, std::string message) {
    Fields f;
    f.pri = pri;
    f.message = std::move(message);
    return f;
}

Fields rfc3164(unsigned pri, std::string timestamp, std::string hostname, std::string tag, std::string pid,
               std::string message) {
    // The legacy format has no VERSION, MSGID or SD, so those stay empty. The TAG is expected in
    // appname and the pid in procid, the members that fieldsOf reads.
    return {Format::Rfc3164, pri, "", std::move(timestamp), std::move(hostname), std::move(tag),
            std::move(pid),  "",  "", std::move(message)};
}

// This is spliced by literal concatenation into the first and third RFC 5424 inputs. Their
// expected messages leave it out, so the decoder must drop it from the start of MSG.
#define BOM "\xEF\xBB\xBF"

// The four examples of RFC 5424 section 6.5, the four of RFC 3164 section 5.4, what logger sends, a
// router's sequence-numbered line, and headers that are malformed in every part.
TEST(SyslogHeader, DecodesEachFormatAndFallsBackWhereTheHeaderDoesNotFit) {
    struct Case {
        std::string_view name;
        std::string input;
        std::optional<Fields> expected; // nothing: no valid PRI
    };
    // 48 octets is the longest APP-NAME or TAG that is accepted, and 49 is the first that is
    // refused. The formats differ on a refusal: an RFC 5424 header then falls back to PRI only,
    // while a legacy line just loses its TAG and the text becomes the message.
    const std::string longName(48, 'a');
    const std::string tooLongName(49, 'a');
    const std::string appname48 = "<13>1 - host " + longName + " - - - m";
    const std::string appname49 = "<13>1 - host " + tooLongName + " - - - m";
    const std::string tag49 = "<13>Mar  1 00:00:00 host " + tooLongName + ": m";
    // A MSGID of 33 octets must be refused, which makes the whole RFC 5424 header fall back.
    const std::string msgid33 = "<13>1 - host app - " + std::string(33, 'm') + " - m";
    // A 256-octet HOSTNAME is refused in both formats. The legacy group below shows that 255
    // octets are still accepted.
    const std::string hostname256 = "<13>1 - " + std::string(256, 'h') + " app - - - m";

    // Wherever an RFC 5424 header breaks, the whole header is rejected and the message is the
    // input after the PRI. For example, "<13>0 - h a - - - m" gives PRI 13 and the message "0 - h
    // a - - - m". A legacy line instead keeps what it has read so far, and drops back to PRI only
    // when no timestamp can be read.
    const Case cases[] = {
        // RFC 5424
        {"5424 example 1: no SD, MSG with a BOM",
         "<34>1 2003-10-11T22:14:15.003Z mymachine.example.com su - ID47 - " BOM
         "'su root' failed for lonvick on /dev/pts/8",
         Fields{Format::Rfc5424, 34, "1", "2003-10-11T22:14:15.003Z", "mymachine.example.com", "su", "", "ID47", "",
                "'su root' failed for lonvick on /dev/pts/8"}},
        {"5424 example 2: six fraction digits, an offset, MSG without BOM",
         "<165>1 2003-08-24T05:14:15.000003-07:00 192.0.2.1 myproc 8710 - - %% It's time to make the do-nuts.",
         Fields{Format::Rfc5424, 165, "1", "2003-08-24T05:14:15.000003-07:00", "192.0.2.1", "myproc", "8710", "", "",
                "%% It's time to make the do-nuts."}},
        {"5424 example 3: SD and a MSG",
         "<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 [exampleSDID@32473 iut=\"3\" "
         "eventSource=\"Application\" eventID=\"1011\"] " BOM "An application event log entry...",
         Fields{Format::Rfc5424, 165, "1", "2003-10-11T22:14:15.003Z", "mymachine.example.com", "evntslog", "", "ID47",
                "[exampleSDID@32473 iut=\"3\" eventSource=\"Application\" eventID=\"1011\"]",
                "An application event log entry..."}},
        {"5424 example 4: two SD elements, no MSG",
         "<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 [exampleSDID@32473 iut=\"3\" "
         "eventSource=\"Application\" eventID=\"1011\"][examplePriority@32473 class=\"high\"]",
         Fields{Format::Rfc5424, 165, "1", "2003-10-11T22:14:15.003Z", "mymachine.example.com", "evntslog", "", "ID47",
                "[exampleSDID@32473 iut=\"3\" eventSource=\"Application\" eventID=\"1011\"][examplePriority@32473 "
                "class=\"high\"]",
                ""}},
        {"logger --rfc5424 --sd-id zoo@123 --sd-param tiger=\"hungry\"",
         "<13>1 2026-12-16T18:53:56.190625+00:00 vm root - - [timeQuality tzKnown=\"1\" isSynced=\"0\"][zoo@123 "
         "tiger=\"hungry\"] hello",
         Fields{Format::Rfc5424, 13, "1", "2026-12-16T18:53:56.190625+00:00", "vm", "root", "", "",
                "[timeQuality tzKnown=\"1\" isSynced=\"0\"][zoo@123 tiger=\"hungry\"]", "hello"}},
        {"logger --rfc5424=notq,notime", "<13>1 - vm root - - - hi",
         Fields{Format::Rfc5424, 13, "1", "", "vm", "root", "", "", "", "hi"}},
        {"every field nil, SP and an empty MSG", "<13>1 - - - - - - ",
         Fields{Format::Rfc5424, 13, "1", "", "", "", "", "", "", ""}},
        {"escaped quote, backslash and bracket in a value, and a lone backslash",
         R"(<13>1 - h a - - [id v="q\"b\\s\]e\n"] m)",
         Fields{Format::Rfc5424, 13, "1", "", "h", "a", "", "", R"([id v="q\"b\\s\]e\n"])", "m"}},
        {"a field that is a dash and more is not nil", "<13>1 - -h -a - - - m",
         Fields{Format::Rfc5424, 13, "1", "", "-h", "-a", "", "", "", "m"}},
        {"APP-NAME of 48 octets", appname48, Fields{Format::Rfc5424, 13, "1", "", "host", longName, "", "", "", "m"}},
        {"leap second, lower bounds of the date", "<13>1 0000-01-01T23:59:60+23:59 - - - - - m",
         Fields{Format::Rfc5424, 13, "1", "0000-01-01T23:59:60+23:59", "", "", "", "", "", "m"}},

        // RFC 3164 and what devices send as it
        {"3164 example 1", "<34>Oct 11 22:14:15 mymachine su: 'su root' failed for lonvick on /dev/pts/8",
         rfc3164(34, "Oct 11 22:14:15", "mymachine", "su", "", "'su root' failed for lonvick on /dev/pts/8")},
        {"3164 example 2: a TAG ended by a space after the HOSTNAME", "<13>Feb  5 17:32:18 10.0.0.99 Use the BFG!",
         rfc3164(13, "Feb  5 17:32:18", "10.0.0.99", "Use", "", "the BFG!")},
        {"3164 example 3: a zone and a year after the timestamp read as HOSTNAME and TAG",
         "<165>Aug 24 05:34:00 CST 1987 mymachine myproc[10]: %% It's time to make the do-nuts.  %%  Ingredients: "
         "Mix=OK, Jelly=OK # Devices: Mixer=OK, Jelly_Injector=OK, Frier=OK # Transport: Conveyer1=OK, Conveyer2=OK # "
         "%%",
         rfc3164(165, "Aug 24 05:34:00", "CST", "1987", "",
                 "mymachine myproc[10]: %% It's time to make the do-nuts.  %%  Ingredients: Mix=OK, Jelly=OK "
                 "# Devices: Mixer=OK, Jelly_Injector=OK, Frier=OK # Transport: Conveyer1=OK, Conveyer2=OK # %%")},
        {"3164 example 4: a year first is no timestamp, and no TAG follows the PRI",
         "<0>1990 Oct 22 10:52:01 TZ-6 scapegoat.dmz.example.org 10.1.2.3 sched[0]: That's too early for breakfast.",
         priOnly(0, "1990 Oct 22 10:52:01 TZ-6 scapegoat.dmz.example.org 10.1.2.3 sched[0]: That's too early for "
                    "breakfast.")},
        {"logger --rfc3164 over the network", "<13>Dec 16 18:53:56 vm root: hello",
         rfc3164(13, "Dec 16 18:53:56", "vm", "root", "", "hello")},
        {"logger -i to the local socket: a TAG with a pid and no HOSTNAME", "<13>Dec 16 18:55:18 myapp[13436]: hello",
         rfc3164(13, "Dec 16 18:55:18", "", "myapp", "13436", "hello")},
        {"HOSTNAME, TAG with pid", "<13>Dec 16 18:53:56 vm myapp[12074]: hello",
         rfc3164(13, "Dec 16 18:53:56", "vm", "myapp", "12074", "hello")},
        {"day not padded", "<13>Mar 1 00:00:00 host app: x", rfc3164(13, "Mar 1 00:00:00", "host", "app", "", "x")},
        {"day padded with a zero", "<13>Mar 01 00:00:00 host app: x",
         rfc3164(13, "Mar 01 00:00:00", "host", "app", "", "x")},
        {"only one space after the colon is skipped", "<13>Mar  1 00:00:00 app:   x",
         rfc3164(13, "Mar  1 00:00:00", "", "app", "", "  x")},
        {"no space after the colon", "<13>Mar  1 00:00:00 kernel:x",
         rfc3164(13, "Mar  1 00:00:00", "", "kernel", "", "x")},
        {"a timestamp and nothing else", "<13>Mar  1 00:00:00", rfc3164(13, "Mar  1 00:00:00", "", "", "", "")},
        {"a TAG without a timestamp", "<13>app[7]: hi", rfc3164(13, "", "", "app", "7", "hi")},
        {"TAG of 49 octets is no TAG: the rest is the message", tag49,
         rfc3164(13, "Mar  1 00:00:00", "host", "", "", tooLongName + ": m")},
        {"an empty pid is no TAG", "<13>Mar  1 00:00:00 app[]: x",
         rfc3164(13, "Mar  1 00:00:00", "", "", "", "app[]: x")},
        {"no HOSTNAME is looked for without a timestamp", "<13>Warning disk: full", priOnly(13, "Warning disk: full")},
        {"unknown month", "<13>Mai  1 00:00:00 host app: x", priOnly(13, "Mai  1 00:00:00 host app: x")},
        {"a two-digit day padded with a space", "<13>Mar  11 00:00:00 app: x", priOnly(13, "Mar  11 00:00:00 app: x")},
        {"hour 24", "<13>Mar  1 24:00:00 app: x", priOnly(13, "Mar  1 24:00:00 app: x")},
        {"a timestamp glued to what follows: nothing of the legacy header stays", "<13>Mar  1 00:00:00x app: x",
         priOnly(13, "Mar  1 00:00:00x app: x")},

        // The legacy header as relays and devices send it in practice
        {"a relay's RFC 3339 time where the legacy one stands", "<38>2026-12-17T13:16:57+00:00 vm sshd[99]: x",
         rfc3164(38, "2026-12-17T13:16:57+00:00", "vm", "sshd", "99", "x")},
        {"RFC 3339 with six fraction digits and Z", "<13>2026-12-17T13:16:57.123456Z vm app: x",
         rfc3164(13, "2026-12-17T13:16:57.123456Z", "vm", "app", "", "x")},
        {"RFC 3339 with nine fraction digits and no offset", "<13>2026-12-17T13:16:57.123456789 vm app: x",
         rfc3164(13, "2026-12-17T13:16:57.123456789", "vm", "app", "", "x")},
        {"RFC 3339 without fraction and offset, no HOSTNAME", "<13>2026-12-17T13:16:57 app[1]: x",
         rfc3164(13, "2026-12-17T13:16:57", "", "app", "1", "x")},
        {"a year after the day", "<13>Dec 17 2026 13:16:41 edge1 app: x",
         rfc3164(13, "Dec 17 2026 13:16:41", "edge1", "app", "", "x")},
        {"milliseconds", "<13>Dec 17 13:16:41.123 edge2 app: x",
         rfc3164(13, "Dec 17 13:16:41.123", "edge2", "app", "", "x")},
        {"a year and microseconds, the day padded", "<13>Dec  7 2026 13:16:41.123456 edge3 app[5]: x",
         rfc3164(13, "Dec  7 2026 13:16:41.123456", "edge3", "app", "5", "x")},
        {"seven fraction digits are no legacy time", "<13>Dec 17 13:16:41.1234567 vm app: x",
         priOnly(13, "Dec 17 13:16:41.1234567 vm app: x")},
        {"a year of three digits is no year", "<13>Dec 17 202 13:16:41 vm app: x",
         priOnly(13, "Dec 17 202 13:16:41 vm app: x")},
        {"a relay's TAG that had no colon", "<13>Dec 17 13:16:41 vm app msg two",
         rfc3164(13, "Dec 17 13:16:41", "vm", "app", "", "msg two")},
        {"a TAG with a pid and no colon", "<13>Dec 17 13:16:41 vm app[7] msg",
         rfc3164(13, "Dec 17 13:16:41", "vm", "app", "7", "msg")},
        {"HOSTNAME and TAG and nothing else", "<13>Dec 17 13:16:41 vm app",
         rfc3164(13, "Dec 17 13:16:41", "vm", "app", "", "")},
        {"HOSTNAME and nothing else", "<13>Dec 17 13:16:41 vm", rfc3164(13, "Dec 17 13:16:41", "vm", "", "", "")},
        {"a HOSTNAME with no TAG behind it", "<13>Dec 17 13:16:41 vm %x: y",
         rfc3164(13, "Dec 17 13:16:41", "vm", "", "", "%x: y")},
        {"IPv6 HOSTNAME", "<13>Dec 17 13:16:41 2001:db8::7 app: x",
         rfc3164(13, "Dec 17 13:16:41", "2001:db8::7", "app", "", "x")},
        {"one colon inside a word makes a TAG, not an address", "<13>Dec 17 13:16:41 dead:beef x",
         rfc3164(13, "Dec 17 13:16:41", "", "dead", "", "beef x")},
        {"a word in brackets is no HOSTNAME", "<13>Dec 17 13:16:41 [vm] app: x",
         rfc3164(13, "Dec 17 13:16:41", "", "", "", "[vm] app: x")},
        {"a word with = is no HOSTNAME", "<13>Dec 17 13:16:41 a=b app: x",
         rfc3164(13, "Dec 17 13:16:41", "", "", "", "a=b app: x")},
        {"HOSTNAME of 256 octets", "<13>Dec 17 13:16:41 " + std::string(256, 'h') + " app: x",
         rfc3164(13, "Dec 17 13:16:41", "", "", "", std::string(256, 'h') + " app: x")},
        {"HOSTNAME of 255 octets", "<13>Dec 17 13:16:41 " + std::string(255, 'h') + " app: x",
         rfc3164(13, "Dec 17 13:16:41", std::string(255, 'h'), "app", "", "x")},
        {"a router's sequence number and unsynchronised clock",
         "<187>58: *Mar  1 00:04:32.355: %LINK-3-UPDOWN: Interface GigabitEthernet0/1, changed state to up",
         rfc3164(187, "Mar  1 00:04:32.355", "", "", "",
                 "%LINK-3-UPDOWN: Interface GigabitEthernet0/1, changed state to up")},
        {"a clock that was synchronised, no sequence number", "<189>.Mar  1 00:04:32: %SYS-5-CONFIG_I: Configured",
         rfc3164(189, "Mar  1 00:04:32", "", "", "", "%SYS-5-CONFIG_I: Configured")},
        {"a sequence number and no time: no header", "<189>58: %SYS-5-CONFIG_I: Configured",
         priOnly(189, "58: %SYS-5-CONFIG_I: Configured")},
        {"a mark without a time is no mark", "<13>*app: x", priOnly(13, "*app: x")},
        {"a firewall's line without a header", "<189>date=2026-12-17 time=13:16:41 devname=\"fw1\" type=\"traffic\"",
         priOnly(189, "date=2026-12-17 time=13:16:41 devname=\"fw1\" type=\"traffic\"")},
        {"key-value text after a HOSTNAME", "<189>Dec 17 13:16:41 fw1 date=2026-12-17 time=13:16:41",
         rfc3164(189, "Dec 17 13:16:41", "fw1", "", "", "date=2026-12-17 time=13:16:41")},

        // PRI
        {"PRI 192", "<192>1 - - - - - -", std::nullopt},
        {"empty PRI", "<>hello", std::nullopt},
        {"leading zero", "<013>hello", std::nullopt},
        {"four digits", "<0013>hello", std::nullopt},
        {"no closing bracket", "<1", std::nullopt},
        {"no PRI", "hello", std::nullopt},
        {"empty message", "", std::nullopt},
        {"PRI 0 and nothing else", "<0>", priOnly(0, "")},
        {"PRI 191, text that is no header", "<191>hello world", priOnly(191, "hello world")},

        // RFC 5424 headers that are not: what follows the PRI is the message
        {"truncated SD", "<13>1 - host app - - [id a=\"b", priOnly(13, "1 - host app - - [id a=\"b")},
        {"SD element without its bracket", "<13>1 - host app - - [id a=\"b\"",
         priOnly(13, "1 - host app - - [id a=\"b\"")},
        {"unescaped ] in a value", "<13>1 - host app - - [id a=\"b]c\"] m",
         priOnly(13, "1 - host app - - [id a=\"b]c\"] m")},
        {"empty SD-ID", "<13>1 - h a - - [] m", priOnly(13, "1 - h a - - [] m")},
        {"= in an SD-ID", "<13>1 - h a - - [a=b] m", priOnly(13, "1 - h a - - [a=b] m")},
        {"space before ] in SD", "<13>1 - h a - - [a ] m", priOnly(13, "1 - h a - - [a ] m")},
        {"unquoted value", "<13>1 - h a - - [a b=c] m", priOnly(13, "1 - h a - - [a b=c] m")},
        {"no SP between SD and MSG", "<13>1 - h a - - -m", priOnly(13, "1 - h a - - -m")},
        {"no SD at all", "<13>1 - h a - -", priOnly(13, "1 - h a - -")},
        {"APP-NAME of 49 octets", appname49, priOnly(13, appname49.substr(4))},
        {"MSGID of 33 octets", msgid33, priOnly(13, msgid33.substr(4))},
        {"HOSTNAME of 256 octets", hostname256, priOnly(13, hostname256.substr(4))},
        {"a tab in the HOSTNAME", "<13>1 - ho\tst a - - - m", priOnly(13, "1 - ho\tst a - - - m")},
        {"version 0", "<13>0 - h a - - - m", priOnly(13, "0 - h a - - - m")},
        {"seven fraction digits", "<13>1 2003-10-11T22:14:15.0000003Z h a - - - m",
         priOnly(13, "1 2003-10-11T22:14:15.0000003Z h a - - - m")},
        {"lower-case t", "<13>1 2003-10-11t22:14:15Z h a - - - m", priOnly(13, "1 2003-10-11t22:14:15Z h a - - - m")},
        {"no time offset", "<13>1 2003-10-11T22:14:15 h a - - - m", priOnly(13, "1 2003-10-11T22:14:15 h a - - - m")},
        {"month 13", "<13>1 2003-13-11T22:14:15Z h a - - - m", priOnly(13, "1 2003-13-11T22:14:15Z h a - - - m")},
        {"empty fraction", "<13>1 2003-10-11T22:14:15.Z h a - - - m",
         priOnly(13, "1 2003-10-11T22:14:15.Z h a - - - m")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The result is empty only when the PRI is invalid. PRI 192, a leading zero, four digits,
        // a missing bracket and empty input all give nothing, while 0 and 191 are accepted.
        const auto header = syslog::decodeSyslogHeader(c.input);
        // If one decoding succeeds where it should not, the check stops there instead of reading
        // an empty optional below.
        ASSERT_EQ(header.has_value(), c.expected.has_value());
        // The PRI alone is read by the same rule.
        EXPECT_EQ(syslog::decodePri(c.input), header ? std::optional(header->pri) : std::nullopt);
        if (!header) continue;
        EXPECT_EQ(fieldsOf(*header), *c.expected);
        // The message must end exactly where the input ends, pointer for pointer, so it is a view
        // into the input and never a copy. This also holds for an empty message, as with "<0>".
        EXPECT_EQ(header->message.data() + header->message.size(), c.input.data() + c.input.size())
            << "the message is not the tail of the input";
    }
}

TEST(SyslogHeader, FacilityAndSeverityNamesAndTheirEnds) {
    struct Case {
        unsigned number;
        std::string_view facility, severity;
    };
    // The same number is passed to both name functions. Facility names run from 0 to 23 and
    // severity names from 0 to 7, and every number past those ends, up to UINT_MAX, gives an empty
    // name.
    const Case cases[] = {
        {0, "kern", "emerg"},     {3, "daemon", "err"}, {4, "auth", "warning"}, {7, "news", "debug"},
        {8, "uucp", ""},          {10, "authpriv", ""}, {13, "security", ""},   {14, "console", ""},
        {15, "solaris-cron", ""}, {16, "local0", ""},   {23, "local7", ""},     {24, "", ""},
        {UINT_MAX, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(syslog::facilityName(c.number), c.facility);
        EXPECT_EQ(syslog::severityName(c.number), c.severity);
    }
    // PRI 165 splits into 20 × 8 + 5: facility 20 is four past local0 at 16, so local4, and
    // severity 5 is notice.
    const auto header = syslog::decodeSyslogHeader("<165>x");
    ASSERT_TRUE(header);
    EXPECT_EQ(syslog::facilityName(header->facility()), "local4");
    EXPECT_EQ(syslog::severityName(header->severity()), "notice");
}

// What a reader of the structured data finds: each element with its parameters, values unescaped.
struct Element {
    std::string id;
    // A vector and not a map, so that parameters keep their order and a repeated name appears
    // twice.
    std::vector<std::pair<std::string, std::string>> params;
    bool operator==(const Element&) const = default;
};

// Values are printed in parentheses so that an empty value still shows.
std::ostream& operator<<(std::ostream& out, const Element& e) {
    out << "[" << e.id;
    for (const auto& [name, value] : e.params)
        out << " " << name << "=(" << value << ")";
    return out << "]";
}

TEST(StructuredData, ReadsElementsAndParamsInOrderWithTheirEscapesResolved) {
    struct Case {
        std::string_view name;
        std::string_view sd;
        std::vector<Element> elements;
        // This is the reader's flag read after the walk has ended. Elements read before the fault
        // are still expected.
        bool malformed;
    };
    // Text after the last element counts as malformed. The reader therefore expects its input to
    // be nothing but elements, so the header's SD field must be passed to it without the message.
    const Case cases[] = {
        {"nothing", "", {}, false},
        {"an element without params", "[a]", {{"a", {}}}, false},
        {"several elements, several params",
         R"([exampleSDID@32473 iut="3" eventSource="Application" eventID="1011"][examplePriority@32473 class="high"])",
         {{"exampleSDID@32473", {{"iut", "3"}, {"eventSource", "Application"}, {"eventID", "1011"}}},
          {"examplePriority@32473", {{"class", "high"}}}},
         false},
        {"escapes, and a backslash before another octet is kept",
         R"([x v="q\"b\\s\]e\n"])",
         {{"x", {{"v", R"(q"b\s]e\n)"}}}},
         false},
        {"a repeated name is read twice, in order", R"([x k="1" k="2"])", {{"x", {{"k", "1"}, {"k", "2"}}}}, false},
        {"an empty value", R"([x k=""][y])", {{"x", {{"k", ""}}}, {"y", {}}}, false},
        {"cut short: what came before it is read", R"([x k="1" j="2)", {{"x", {{"k", "1"}}}}, true},
        {"text after the last element", R"([x k="1"] m)", {{"x", {{"k", "1"}}}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The views in these cases refer to string literals, so the ids and names handed out stay
        // valid for the whole loop.
        syslog::StructuredDataReader reader(c.sd);
        std::vector<Element> elements;
        std::string_view id;
        // nextElement returns false at the end of the input and at the first malformed octet. The
        // id it sets is a view into the input.
        while (reader.nextElement(id)) {
            elements.push_back({std::string(id), {}});
            // The same param is reused for each call. nextParam returns false once the current
            // element has no more parameters.
            syslog::SdParam param;
            while (reader.nextParam(param)) {
                std::string value;
                // The function appends, so each parameter gets a new empty string to append into.
                syslog::appendUnescapedValue(value, param.rawValue);
                elements.back().params.emplace_back(std::string(param.name), value);
            }
        }
        EXPECT_EQ(elements, c.elements);
        EXPECT_EQ(reader.malformed(), c.malformed);
        // Once the walk has ended, a further call must still return false and must not start
        // reading again.
        EXPECT_FALSE(reader.nextElement(id)) << "the end is not sticky";
    }
}

TEST(StructuredData, SkipsTheUnreadParamsOfAnElement) {
    // The escaped bracket and quote in the skipped value must not end the element early.
    syslog::StructuredDataReader reader(R"([a p="x\]y\"z" q="1"][b r="2"][c])");
    std::string_view id;
    syslog::SdParam param;
    // The parameters of a are never read, so this call must skip p and q to reach b. The escaped
    // bracket and quote inside p's value must not be taken as the end of the element or of the
    // value.
    ASSERT_TRUE(reader.nextElement(id));
    EXPECT_EQ(id, "a");
    ASSERT_TRUE(reader.nextElement(id));
    EXPECT_EQ(id, "b");
    ASSERT_TRUE(reader.nextParam(param));
    EXPECT_EQ(param.name, "r");
    // The raw value comes without its surrounding quotes and with its escapes not yet resolved.
    EXPECT_EQ(param.rawValue, "2");
    ASSERT_TRUE(reader.nextElement(id));
    EXPECT_EQ(id, "c");
    // An element without parameters ends its parameter loop on the first call.
    EXPECT_FALSE(reader.nextParam(param));
    EXPECT_FALSE(reader.nextElement(id));
    // Leaving parameters unread does not count as malformed.
    EXPECT_FALSE(reader.malformed());
}

TEST(StructuredData, UnescapingAppendsAndResolvesOnlyTheThreeEscapes) {
    struct Case {
        std::string_view raw, expected;
    };
    const Case cases[] = {
        {"", "x"},       {"plain", "xplain"},     {R"(a\"b)", R"(xa"b)"},  {R"(\\)", R"(x\)"},   {R"(\\\")", R"(x\")"},
        {R"(\])", "x]"}, {R"(\n\t)", R"(x\n\t)"}, {R"(end\)", R"(xend\)"}, {R"(\\\)", R"(x\\)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        // Starting from "x" shows that the value is appended and nothing is overwritten. An empty
        // raw value leaves just "x".
        std::string out = "x";
        syslog::appendUnescapedValue(out, c.raw);
        EXPECT_EQ(out, c.expected);
    }
}

} // namespace
