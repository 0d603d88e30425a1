/*
 * Each shape in the table goes, as one UDP datagram, both to an rsyslog whose template writes its
 * decoded properties as JSON and to kestrun --json; both outputs are parsed line by line, turned
 * into the same `Decoded` form and compared field by field. kestrun is started and must print its
 * ready line first; rsyslog is then probed until a probe comes out, since a datagram sent before
 * its input is bound would be lost. Only then are all shapes sent, and lines are matched to shapes
 * by their index, which the rawmsg and octet checks confirm. The `differs` mask of a shape turns
 * the comparison of a field from equal into not equal.
 */
#include <signal.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "e2e/ChildProcess.hpp"
#include "interop/RsyslogDaemon.hpp"
#include "interop/ScratchDirectory.hpp"
#include "support/WaitUntil.hpp"

// The same headers, in the shapes that senders write, go to rsyslog (its UDP input, a template that
// writes what it decoded as JSON) and to kestrun --json; what the two decoded is compared field by
// field. Where kestrun decodes otherwise on purpose, the table says which fields and why; every other
// difference fails, and so does an intended difference that is no longer one.

namespace {

using namespace std::chrono_literals;
using e2e::ChildProcess;
using interop::RsyslogDaemon;
namespace fs = std::filesystem;

constexpr auto startTimeout = std::chrono::milliseconds(30s);
constexpr auto deliveryTimeout = std::chrono::milliseconds(30s);

// The fields that both decode, by the names of kestrun's JSON.
enum Field : unsigned { timestamp = 1, hostname = 2, appname = 4, procid = 8, message = 16 };
// Each `Field` is one bit, listed here in the order of its bit position, so that `fields[i]` and
// `Decoded::values[i]` name the same field; a new field needs the next power of two, a place at
// the end and a larger size.
constexpr std::array<std::pair<Field, const char*>, 5> fields = {
    {{timestamp, "timestamp"}, {hostname, "hostname"}, {appname, "appname"}, {procid, "procid"}, {message, "message"}}};

struct Shape {
    std::string_view name;
    // Sent byte for byte as one datagram; its size is also what kestrun must report as `octets`.
    std::string text;
    unsigned differs = 0;         // the fields kestrun decodes otherwise on purpose
    std::string_view reason = {}; // and why
};

#define BOM "\xEF\xBB\xBF"

// The reasons are only printed when a listed difference has turned into agreement, to say which
// behaviour the test expected to differ.
constexpr std::string_view bomReason = "RFC 5424 makes the BOM a mark of the encoding that leads MSG: kestrun leaves "
                                       "it out of the message, rsyslog keeps it";
constexpr std::string_view sequenceReason = "a router's sequence number is no program, and its clock, marked as "
                                            "unsynchronised or not, is the message's time: rsyslog takes the number "
                                            "for the tag and leaves the time in the message";
constexpr std::string_view keyValueReason = "a word with \"=\" is no tag: the key-value pairs stay the message "
                                            "whole; rsyslog takes the first pair for the tag";
constexpr std::string_view commaReason = "a comma is no character of a tag: the comma-separated fields stay the "
                                         "message whole; rsyslog ends the tag at the next space or \"/\"";

// Written from the formats' public descriptions; the names and values are made up.
const std::vector<Shape> shapes = {
    // RFC 5424
    {"5424 example 1: no SD, a BOM",
     "<34>1 2003-10-11T22:14:15.003Z mymachine.example.com su - ID47 - " BOM
     "'su root' failed for lonvick on /dev/pts/8",
     message, bomReason},
    {"5424 example 2: six fraction digits, an offset",
     "<165>1 2003-08-24T05:14:15.000003-07:00 192.0.2.1 myproc 8710 - - %% It's time to make the do-nuts."},
    {"5424 example 3: SD and a BOM",
     "<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 [exampleSDID@32473 iut=\"3\" "
     "eventSource=\"Application\" eventID=\"1011\"] " BOM "An application event log entry...",
     message, bomReason},
    {"5424 example 4: two SD elements, no MSG",
     "<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 [exampleSDID@32473 iut=\"3\" "
     "eventSource=\"Application\" eventID=\"1011\"][examplePriority@32473 class=\"high\"]"},
    {"5424 with time quality", "<13>1 2026-12-16T18:53:56.190625+00:00 vm root - - [timeQuality tzKnown=\"1\" "
                               "isSynced=\"0\"] hello"},
    {"5424 without a time", "<13>1 - vm root - - - hi"},
    {"5424 with every field nil", "<13>1 - - - - - - "},
    {"5424 with UTF-8 and no BOM", "<14>1 2026-12-17T13:16:41Z host app 42 - - café Ελληνικά"},
    {"5424 with a MSGID and one fraction digit",
     "<86>1 2026-12-17T13:16:41.5+01:00 web-01 httpd 2201 access - GET /index.html 200"},
    {"5424 from a router, with an enterprise's SD",
     "<165>1 2026-12-17T13:16:41.123Z router1 mgd 3046 UI_COMMIT [ent@2636.1.1.1.2.18 username=\"admin\"] User "
     "admin requested commit"},

    // The textbook legacy header
    {"3164 example 1", "<34>Oct 11 22:14:15 mymachine su: 'su root' failed for lonvick on /dev/pts/8"},
    {"3164 example 2", "<13>Feb  5 17:32:18 10.0.0.99 Use the BFG!"},
    {"legacy with a pid", "<13>Dec 16 18:53:56 vm myapp[12074]: hello"},
    {"legacy without a host name", "<13>Dec 16 18:55:18 myapp[13436]: hello"},
    {"a day not padded", "<13>Mar 1 00:00:00 host app: x"},
    {"a day padded with a zero", "<13>Mar 01 00:00:00 host app: x"},
    {"no space after the colon", "<13>Mar  1 00:00:00 kernel:x"},
    {"spaces after the colon", "<13>Dec 17 13:16:41 vm app:   x"},
    {"a tag and no time", "<13>app[7]: hi"},
    {"a kernel line", "<4>Dec 17 13:16:41 host kernel: [12345.678901] eth0: link up"},
    {"a tag of 35 octets",
     "<14>Dec 17 13:16:41 WIN-SRV01 Microsoft-Windows-Security-Auditing[4624]: An account was successfully logged on."},
    {"an access point", "<13>Dec 17 13:16:41 ap1 hostapd: wlan0: STA 00:11:22:33:44:55 IEEE 802.11: associated"},
    {"a load balancer's log line", "<134>Dec 17 13:16:41 lb1 balancer[1234]: 10.0.0.1:5555 "
                                   "[17/Dec/2026:13:16:41.123] fe be/srv 0/0/1/2/3 200 512"},

    // What relays write
    {"a relay's RFC 3339 time", "<38>2026-12-17T13:16:57+00:00 vm sshd[99]: x"},
    {"RFC 3339 with microseconds and an offset", "<30>2026-12-17T13:16:57.123456+01:00 vm systemd[1]: Started."},
    {"RFC 3339 in UTC", "<13>2026-12-17T13:16:57Z vm app: x"},
    {"RFC 3339 and no host name", "<13>2026-12-17T13:16:57+00:00 sshd[99]: x"},
    {"RFC 3339 from a hypervisor", "<166>2026-12-17T13:16:41.123Z esx01.example.com Hostd: info hostd[2099] "
                                   "[Originator@6876 sub=Vimsvc] Task completed"},
    {"RFC 3339 without an offset", "<13>2026-12-17T13:16:57 vm app: x", timestamp | hostname | appname | message,
     "a time without its offset is still a time (the receiver's zone is meant); rsyslog reads no time and takes "
     "the date and hour for the tag"},
    {"a tag that had no colon", "<13>Dec 17 13:16:41 vm app msg two"},
    {"a tag with a pid that had no colon", "<13>Dec 17 13:16:41 vm app[7] msg"},
    {"a year after the day", "<13>Dec 17 2026 13:16:41 edge1 app: x"},
    {"milliseconds", "<13>Dec 17 13:16:41.123 edge2 app: x"},
    {"a year and microseconds", "<13>Dec  7 2026 13:16:41.123456 edge3 app[5]: x"},
    {"a host name and nothing else", "<13>Dec 17 13:16:41 vm"},
    {"a host name and a tag and nothing else", "<13>Dec 17 13:16:41 vm app"},
    {"a switch's number for a tag", "<190>Dec 17 13:16:41 10.0.0.2 00025 ports: port 1 is now on-line"},

    // Routers and firewalls
    {"a router's sequence number and unsynchronised clock",
     "<187>58: *Mar  1 00:04:32.355: %LINK-3-UPDOWN: Interface GigabitEthernet0/1, changed state to up",
     timestamp | appname | message, sequenceReason},
    {"a router's sequence number and a clock that was synchronised",
     "<189>1024: .Dec 17 13:16:41.123: %SYS-5-CONFIG_I: Configured from console by admin on vty0",
     timestamp | appname | message, sequenceReason},
    {"a router's unsynchronised clock without a sequence number",
     "<189>*Mar  1 00:00:12: %SYS-5-RESTART: System restarted", timestamp | appname | message,
     "a clock mark before the time leaves the time a time: rsyslog takes the mark and month for the tag"},
    {"a router's sequence number without a time", "<189>58: %SYS-5-CONFIG_I: Configured from console",
     appname | message, "a router's sequence number is no program: rsyslog takes it for the tag"},
    {"a firewall's key-value line without a header",
     "<189>date=2026-12-17 time=13:16:41 devname=\"fw1\" devid=\"FW0001\" logid=\"0000000013\" type=\"traffic\" "
     "subtype=\"forward\" level=\"notice\"",
     appname | message, keyValueReason},
    {"key-value pairs after a host name", "<189>Dec 17 13:16:41 fw1 date=2026-12-17 time=13:16:41 devname=\"fw1\"",
     appname | message, keyValueReason},
    {"a firewall's comma-separated line",
     "<14>Dec 17 13:16:41 fw-edge 1,2026/12/17 13:16:41,001122334455,TRAFFIC,end,2561,2026/12/17 13:16:41",
     appname | message, commaReason},
    {"a router's topics for a tag", "<30>Dec 17 13:16:41 gw1 system,info user admin logged in", appname | message,
     commaReason},

    // Where kestrun reads less or more than rsyslog
    {"an IPv6 host name", "<13>Dec 17 13:16:41 2001:db8::7 app: x", hostname | appname | message,
     "an IPv6 address is a host name: rsyslog takes its first group for the tag"},
    {"a word in brackets", "<13>Dec 17 13:16:41 [vm] app: x", procid | message,
     "a word in brackets is neither host name nor tag, so the message keeps it: rsyslog reads it as an empty tag "
     "with its pid"},
    {"two words and no time", "<13>hello world", hostname | appname | message,
     "without a time no host name is looked for, and a tag needs its colon: otherwise \"<13>Warning disk full\" "
     "would lose two words; rsyslog takes them for host name and tag"},
};

// What one decoder made of a message, field by field; an absent field is empty.
struct Decoded {
    // Indexed by the bit position of the field, not by the field's value.
    std::array<std::string, fields.size()> values;
    // A field's value is a single bit, and its count of trailing zeros is its index: message (16)
    // gives 4, the fifth entry. Only single-bit fields are meant here; a mask of several would
    // read the lowest one.
    const std::string& operator[](Field field) const { return values[std::countr_zero(static_cast<unsigned>(field))]; }
    std::string& operator[](Field field) { return values[std::countr_zero(static_cast<unsigned>(field))]; }
};

// A missing member and a member that is not a string both give an empty string, so a field that
// kestrun omits or writes as null compares equal to an absent one. The length is taken from the
// value, not from a terminating zero.
std::string member(const rapidjson::Value& object, const char* name) {
    const auto found = object.FindMember(name);
    if (found == object.MemberEnd() || !found->value.IsString()) return {};
    return {found->value.GetString(), found->value.GetStringLength()};
}

// Position plus one is the month's number for a legacy time.
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A time as "YYYY-MM-DDTHH:MM:SS[.fraction]", the year "----" when the text has none; the zone is left
// out, since rsyslog gives a legacy time the receiver's. `text` is RFC 3339 (as sent or as rsyslog writes
// it) or the legacy "Mmm dd [yyyy ]hh:mm:ss[.fraction]"; empty for anything else.
std::string comparableTime(const std::string& text) {
    // The year stays "----" for a legacy time that carries none, so that both sides can hide the
    // year rsyslog supplies.
    std::string year = "----", month, day, time;
    // RFC 3339 is recognised by '-' at 4 and 'T' at 10. For "2003-08-24T05:14:15.000003-07:00" the
    // zone is searched from position 19, past the date's own dashes, finds '-' at 26 and leaves
    // "05:14:15.000003". With no zone the search gives npos, and substr keeps the rest:
    // "13:16:57".
    if (text.size() >= 19 && text[4] == '-' && text[10] == 'T') {
        year = text.substr(0, 4);
        month = text.substr(5, 2);
        day = text.substr(8, 2);
        time = text.substr(11, text.find_first_of("Z+-", 19) - 11);
    } else {
        // Anything that does not start with a month's abbreviation is no time this function reads,
        // and gives an empty string.
        const auto name = std::find(months.begin(), months.end(), text.substr(0, 3));
        if (name == months.end()) return {};
        std::istringstream words(text.substr(3));
        std::string word;
        // The word after the day is a year when it has four characters, since "hh:mm:ss" has at
        // least eight. "Dec  7 2026 13:16:41.123456" gives day "7", year "2026", and ends as
        // "2026-12-07T13:16:41.123456".
        words >> day >> word;
        if (word.size() == 4) {
            year = word;
            words >> word;
        }
        time = word;
        const auto number = name - months.begin() + 1;
        month = (number < 10 ? "0" : "") + std::to_string(number);
        // "Mar 1" and "Mar 01" both become day "01", as in the RFC 3339 text that rsyslog writes.
        if (day.size() < 2) day.insert(0, "0");
    }
    return year + "-" + month + "-" + day + "T" + time;
}

// Reads each field by its JSON name; only the time is reshaped, and an absent time stays empty.
Decoded kestrunDecoded(const rapidjson::Value& line) {
    Decoded decoded;
    for (const auto& [field, name] : fields)
        decoded[field] = member(line, name);
    if (!decoded[timestamp].empty()) decoded[timestamp] = comparableTime(decoded[timestamp]);
    return decoded;
}

// rsyslog's properties in kestrun's terms, for `sent`: its host name when absent is the sender's address,
// its time when absent the time of reception, a nil field "-". Its msg keeps the space that ends a
// legacy header (rsyslog's users cut it with %msg:2:$%).
Decoded rsyslogDecoded(const rapidjson::Value& line, std::string_view sent, const std::string& kestrunTime) {
    Decoded decoded;
    const auto nilless = [](std::string value) { return value == "-" ? std::string() : value; };
    const auto reported = member(line, "timereported");
    // rsyslog fills in the time of reception when a message has none, so a reported time equal to
    // the generated one counts as no time and leaves the field empty.
    if (reported != member(line, "timegenerated")) {
        decoded[timestamp] = comparableTime(reported);
        // rsyslog gives a yearless legacy time a year; where kestrun's time has "----", the year
        // is hidden so that only month, day and time are compared.
        if (kestrunTime.starts_with("----")) decoded[timestamp].replace(0, 4, "----");
    }
    const auto host = member(line, "hostname");
    // A host name equal to the sender's address is taken as the one rsyslog supplied, not one it
    // decoded.
    decoded[hostname] = host == member(line, "fromhost") ? std::string() : nilless(host);
    decoded[appname] = nilless(member(line, "programname"));
    decoded[procid] = nilless(member(line, "procid"));
    decoded[message] = member(line, "msg");
    // RFC 5424 is told by "1 " right after the priority, as in "<13>1 - vm root - - - hi"; only
    // legacy messages lose their leading space.
    const bool rfc5424 = sent.substr(sent.find('>') + 1).starts_with("1 ");
    if (!rfc5424 && decoded[message].starts_with(' ')) decoded[message].erase(0, 1);
    return decoded;
}

// A file that does not exist yet reads as empty, which the probe loop needs before rsyslog's first
// write.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The JSON objects of the complete lines of `text`; a line that is no JSON object fails the test.
std::vector<rapidjson::Document> jsonLines(const std::string& text) {
    std::vector<rapidjson::Document> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // A line that fails to parse still takes its place, so the count of lines is kept and the
        // failure is reported by the expectation.
        lines.emplace_back();
        lines.back().Parse(line.c_str(), line.size());
        EXPECT_TRUE(!lines.back().HasParseError() && lines.back().IsObject()) << line;
    }
    return lines;
}

// A legacy line that rsyslog decodes like any other; its exact rawmsg is what lets its copies be
// filtered out.
constexpr const char* probe = "<13>Dec 17 13:16:41 probe probe: ready";

// rsyslog's UDP input on `port`, and a ruleset that writes what it decoded of each message, as one JSON
// object a line, into `output`.
std::string decodingRules(unsigned short port, const fs::path& output) {
    std::string properties;
    // rawmsg is written so that each line can be matched to the shape that was sent, and the
    // probes told apart.
    for (const std::string name :
         {"timereported", "timegenerated", "hostname", "fromhost", "programname", "procid", "msg", "rawmsg"}) {
        // The properties are joined by a comma constant between the braces of the template, making
        // each line one JSON object.
        if (!properties.empty()) properties += "  constant(value=\",\")\n";
        // The time properties are written as RFC 3339, one of the two forms comparableTime reads.
        const auto format = name.starts_with("time") ? " dateFormat=\"rfc3339\"" : "";
        properties += "  property(outname=\"" + name + "\" name=\"" + name + "\" format=\"jsonf\"" + format + ")\n";
    }
    // The UDP input listens on loopback only, and its ruleset writes every message it receives to
    // the output file through the JSON template.
    return "module(load=\"imudp\")\n"
           "template(name=\"decoded\" type=\"list\") {\n"
           "  constant(value=\"{\")\n" +
           properties +
           "  constant(value=\"}\\n\")\n"
           "}\n"
           "ruleset(name=\"decode\") {\n"
           "    action(type=\"omfile\" file=\"" +
           output.string() +
           "\" template=\"decoded\")\n"
           "}\n"
           "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" +
           std::to_string(port) + "\" ruleset=\"decode\")\n";
}

TEST(HeaderDecoding, KestrunDecodesAsRsyslogDoesSaveTheListedDifferences) {
    ASSERT_TRUE(fs::exists(RsyslogDaemon::program))
        << RsyslogDaemon::program << " is missing: scripts/setup.sh installs rsyslog for builds with the tests";
    interop::ScratchDirectory scratch("header-decoding");
    const auto rsyslogPort = e2e::freePort(false);
    const auto kestrunPort = e2e::freePort(false);
    const auto decodedFile = scratch.path / "decoded.json";

    // Debug level and JSON output, one JSON line per message on standard output.
    ChildProcess kestrun(KESTRUN_BINARY, {"--proto", "udp", "--intf", "127.0.0.1", "--port",
                                          std::to_string(kestrunPort), "--json", "--log-lvl", "1"});
    // The ready line comes on standard error; nothing is sent to kestrun before it.
    ASSERT_TRUE(kestrun.waitForError("[Utility] Press Ctrl+C to stop.\n", startTimeout)) << kestrun.error();
    RsyslogDaemon rsyslog(scratch.path / "rsyslog", decodingRules(rsyslogPort, decodedFile));
    // Its UDP input says nothing when it is ready: a probe is sent until one comes out.
    ASSERT_TRUE(testing_support::waitUntil(
        [&] {
            // The probe is sent again on every attempt, because a datagram that reaches the port
            // before rsyslog binds it is lost; the short sleep gives rsyslog time to write.
            e2e::sendDatagram("127.0.0.1", rsyslogPort, probe);
            std::this_thread::sleep_for(10ms);
            return readFile(decodedFile).find("probe: ready") != std::string::npos;
        },
        startTimeout))
        << rsyslog.diagnostics();

    // Both receivers get the shapes in the same order, which the comparison by index depends on.
    for (const auto& shape : shapes) {
        ASSERT_TRUE(e2e::sendDatagram("127.0.0.1", rsyslogPort, shape.text));
        ASSERT_TRUE(e2e::sendDatagram("127.0.0.1", kestrunPort, shape.text));
    }
    // The probes that came out before the shapes' lines are left out.
    const auto rsyslogLines = [&] {
        auto lines = jsonLines(readFile(decodedFile));
        // Several probes may have come out, one per attempt of the probe loop; all are dropped by
        // their exact text.
        std::erase_if(lines, [](const rapidjson::Document& line) { return member(line, "rawmsg") == probe; });
        return lines;
    };
    ASSERT_TRUE(testing_support::waitUntil([&] { return rsyslogLines().size() >= shapes.size(); }, deliveryTimeout))
        << rsyslog.diagnostics();
    // Waits for one newline per shape in kestrun's output.
    ASSERT_TRUE(testing_support::waitUntil([&] { return e2e::occurrences(kestrun.output(), "\n") >= shapes.size(); },
                                           deliveryTimeout))
        << kestrun.output();
    const auto fromRsyslog = rsyslogLines();
    const auto fromKestrun = jsonLines(kestrun.output());
    // Exact counts: a line more or less than the shapes on either side makes the pairing by index
    // meaningless.
    ASSERT_EQ(fromRsyslog.size(), shapes.size());
    ASSERT_EQ(fromKestrun.size(), shapes.size());

    for (std::size_t i = 0; i < shapes.size(); ++i) {
        const auto& shape = shapes[i];
        SCOPED_TRACE(std::string(shape.name) + ": " + shape.text);
        // Datagrams on loopback arrive in the order they were sent; this makes sure.
        ASSERT_EQ(member(fromRsyslog[i], "rawmsg"), shape.text);
        // kestrun's i-th line must report the i-th shape's length, which shows it saw that whole
        // datagram.
        ASSERT_EQ(fromKestrun[i]["octets"].GetUint64(), shape.text.size());

        const auto ours = kestrunDecoded(fromKestrun[i]);
        // kestrun's time is decoded first, since whether rsyslog's year is hidden depends on it.
        const auto theirs = rsyslogDecoded(fromRsyslog[i], shape.text, ours[timestamp]);
        for (const auto& [field, name] : fields) {
            // A listed field must still differ, so a difference that has disappeared fails as well
            // as one that was never listed.
            if (shape.differs & field)
                EXPECT_NE(ours[field], theirs[field])
                    << name << " is listed as decoded otherwise (" << shape.reason << "), but is the same";
            else
                EXPECT_EQ(ours[field], theirs[field]) << name << " (kestrun, then rsyslog)";
        }
    }

    // kestrun is expected to stop with status zero on SIGINT, and rsyslog to stop within the start
    // timeout.
    kestrun.signal(SIGINT);
    EXPECT_EQ(kestrun.waitForExit(startTimeout), 0) << kestrun.error();
    EXPECT_TRUE(rsyslog.stop(startTimeout)) << rsyslog.diagnostics();
}

} // namespace
