/*
 * Checks the JSON line that MessageOutput::formatted builds for one message: the octet count, the
 * truncated flag, the cleaned text, and the fields parsed from an RFC 5424 header and its
 * structured data. lineOf formats with JSON on and keeps the line from its "octets" field to the
 * end, so the time, interface and peer fields before it play no part. Each case looks for its
 * expected fragment anywhere in that tail.
 */
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "syslog/core/AddrPort.hpp"
#include "syslog/utils/kestrun/options/OutputSettings.hpp"
#include "syslog/utils/kestrun/output/MessageOutput.hpp"
#include "syslog/utils/kestrun/sinks/StdoutSink.hpp"

namespace {

using namespace std::string_view_literals;

// The fields of the line from "octets" on: what the message and its flag decide.
std::string lineOf(std::string_view message, bool truncated) {
    // MessageOutput needs a sink. This one writes to /dev/null and, being static, is opened once
    // and shared by every call.
    static kestrun::StdoutSink sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    kestrun::OutputSettings settings;
    settings.format.json = true;
    const kestrun::MessageOutput output(settings, sink);
    const syslog::AddrPort peer{syslog::makeAddressKey(boost::asio::ip::make_address("192.0.2.7")), 514};
    // The reception time is the zero TimePoint. If the line has no "octets" field, find returns
    // npos and substr throws std::out_of_range, which fails the test.
    const auto text = output.formatted(syslog::TimePoint(), {syslog::InterfaceKind::Tcp, "TCP/0.0.0.0:514"}, peer,
                                       message, truncated);
    return text.substr(text.find(R"("octets":)"));
}

TEST(JsonFormat, FieldsOfTheMessage) {
    struct Case {
        std::string_view name;
        std::string_view message;
        bool truncated;
        std::string_view expected; // a part of the line
    };
    // The octets are the raw message length, for example "<13>cut" is 7. A parameter named twice
    // becomes an array of values. An element ID given twice becomes an array of objects, while the
    // other elements stay single objects. Line ends at the end of the free-form part are left out
    // of both the text and the message.
    const Case cases[] = {
        {"a cut message says so", "<13>cut", true, R"("octets":7,"truncated":true,"text":"<13>cut")"},
        {"a whole one says nothing", "<13>whole", false, R"("octets":9,"text":"<13>whole")"},
        {"one element", R"(<13>1 - host app - - [ex@1 a="1"] msg)", false,
         R"("structured_data":{"ex@1":{"a":"1"}},"message":"msg"})"},
        {"a parameter named twice", R"(<13>1 - host app - - [ex@1 a="1" a="2"] msg)", false,
         R"("structured_data":{"ex@1":{"a":["1","2"]}})"},
        {"an element ID given twice", R"(<13>1 - host app - - [ex@1 a="1"][other b="x"][ex@1 b="2"] msg)", false,
         R"("structured_data":{"ex@1":[{"a":"1"},{"b":"2"}],"other":{"b":"x"}})"},
        // The free-form part is cleaned like the text: from the text itself when that is plain ASCII.
        {"plain text ending in a line end", "<13>1 - host app - - - msg\r\n", false,
         R"("text":"<13>1 - host app - - - msg","pri":13,"facility":"user","severity":"notice","format":"rfc5424",)"
         R"("version":"1","hostname":"host","appname":"app","message":"msg"})"},
        {"plain text that needs escaping", R"(<13>1 - ho"st app - - - say "hi")", false,
         R"("hostname":"ho\"st","appname":"app","message":"say \"hi\""})"},
        {"a free-form part of line ends only", "<13>1 - host app - - - \n\n", false,
         R"("appname":"app","message":""})"},
        {"text beyond ASCII", "<13>1 - host app - - - caf\xC3\xA9 \xC0!\n", false,
         R"("hostname":"host","appname":"app","message":"caf\u00E9 !"})"},
        {"a NUL makes the text a copy", "<13>1 - host app - - - a\0b\n"sv, false, R"("message":"ab"})"},
        // The text drops the first BOM, which leads MSG; the message is still the end of the text.
        {"a second BOM in MSG",
         "<13>1 - host app - - - \xEF\xBB\xBF"
         "a\xEF\xBB\xBF"
         "b",
         false,
         R"("text":"<13>1 - host app - - - a\uFEFFb",)"
         R"("pri":13,"facility":"user","severity":"notice","format":"rfc5424","version":"1","hostname":"host",)"
         R"("appname":"app","message":"a\uFEFFb"})"},
        {"a BOM in the structured data is the text's first",
         "<13>1 - h a - - [x@1 v=\"\xEF\xBB\xBF\"] a\xEF\xBB\xBF"
         "b",
         false, R"("text":"<13>1 - h a - - [x@1 v=\"\"] a\uFEFFb",)"},
        {"... and stays in the message",
         "<13>1 - h a - - [x@1 v=\"\xEF\xBB\xBF\"] a\xEF\xBB\xBF"
         "b",
         false, R"("message":"a\uFEFFb"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto line = lineOf(c.message, c.truncated);
        EXPECT_NE(line.find(c.expected), std::string::npos) << line;
        // For a whole message the flag must be absent, not false. That is why no line may contain
        // "truncated" at all, and why no case text contains that word.
        if (!c.truncated) {
            EXPECT_EQ(line.find("truncated"), std::string::npos) << line;
        }
    }
}

} // namespace
