#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "syslog/core/AddrPort.hpp"
#include "syslog/core/Handlers.hpp"
#include "syslog/utils/kestrun/options/OutputSettings.hpp"
#include "syslog/utils/kestrun/output/MessageOutput.hpp"
#include "syslog/utils/kestrun/sinks/Sink.hpp"

namespace {

// Keeps every call it is given: the route, the messages, and whether they came in one call.
class RecordingSink : public kestrun::Sink {
public:
    struct Call {
        std::string route;
        std::vector<std::string> messages;
        bool together = false; // handed over by writeBlocks()

        bool operator==(const Call&) const = default;
    };

    void setScheduler(Scheduler) override {}
    void write(std::string_view route, std::string_view message) override {
        calls.push_back({std::string(route), {std::string(message)}});
    }
    void writeBlocks(std::string_view route, std::string_view blocks, std::span<const std::size_t> ends) override {
        Call call{std::string(route), {}, true};
        std::size_t begin = 0;
        for (const auto end : ends) {
            call.messages.emplace_back(blocks.substr(begin, end - begin));
            begin = end;
        }
        EXPECT_EQ(begin, blocks.size());
        calls.push_back(std::move(call));
    }
    void flush() override {}
    void abandon() override {}
    kestrun::SinkFigures figures() const override { return {}; }

    std::vector<Call> calls;
};

const syslog::InterfaceSource source{syslog::InterfaceKind::Tcp, "TCP/127.0.0.1:514", syslog::InterfaceId(1)};
const syslog::AddrPort peer{};
const syslog::TimePoint received(syslog::WallClock::duration(std::int64_t{1'700'000'000} * syslog::ticksPerSecond));

// Severities warning, notice and error (the last cut short), and a message without a PRI; two hosts.
const syslog::StreamMessage read[] = {
    {"<12>Dec 17 21:00:00 alpha app: disk full", false},
    {"<13>Dec 17 21:00:01 beta app: disk ok", false},
    {"<11>Dec 17 21:00:02 alpha app: cpu hot", true},
    {"plain text", false},
};

struct Outcome {
    std::vector<RecordingSink::Call> calls;
    std::vector<std::string> tapped;
    std::uint64_t hidden = 0;
};

// The handler of a run with `settings`, given the read whole (`together`) or its messages one by one.
Outcome run(const kestrun::OutputSettings& settings, bool together,
            std::span<const syslog::StreamMessage> messages = read) {
    Outcome outcome;
    RecordingSink sink;
    const kestrun::MessageOutput output(settings, sink);
    const auto handler = output.handler([&](const syslog::InterfaceSource&, const syslog::AddrPort&,
                                            std::string_view message) { outcome.tapped.emplace_back(message); });
    if (together) {
        handler(received, source, peer, messages);
    } else {
        for (const auto& message : messages)
            handler(received, source, peer, message.text, message.truncated);
    }
    outcome.calls = sink.calls;
    if (const auto* hidden = output.hiddenCounts()) outcome.hidden = hidden->hiddenCount(source.id);
    return outcome;
}

std::vector<std::string> messagesOf(const std::vector<RecordingSink::Call>& calls) {
    std::vector<std::string> messages;
    for (const auto& call : calls)
        messages.insert(messages.end(), call.messages.begin(), call.messages.end());
    return messages;
}

// Each message with the route it was written to.
std::vector<std::pair<std::string, std::string>> routedMessagesOf(const std::vector<RecordingSink::Call>& calls) {
    std::vector<std::pair<std::string, std::string>> routed;
    for (const auto& call : calls)
        for (const auto& message : call.messages)
            routed.emplace_back(call.route, message);
    return routed;
}

// With one destination, a read's messages reach the sink in one call: the same outputs, in the same order,
// as when they come one by one; what the filter hides is counted and neither written nor tapped.
TEST(OutputChain, WritesTheMessagesOfOneReadInOneCall) {
    struct Case {
        std::string name;
        kestrun::OutputSettings settings;
        std::size_t shown;
    };
    std::vector<Case> cases(5);
    cases[0] = {"block", {}, 4};
    cases[1].name = "JSON, which shows the cut";
    cases[1].settings.format.json = true;
    cases[1].shown = 4;
    cases[2].name = "JSON by severity";
    cases[2].settings.format.json = true;
    cases[2].settings.filter.leastSevere = 4;
    cases[2].shown = 2;
    cases[3].name = "hex block by text";
    cases[3].settings.format.hex = true;
    cases[3].settings.filter.pattern = std::make_shared<re2::RE2>("disk");
    cases[3].shown = 2;
    cases[4].name = "everything hidden";
    cases[4].settings.filter.pattern = std::make_shared<re2::RE2>("nowhere");
    cases[4].shown = 0;

    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto oneByOne = run(test.settings, false);
        const auto together = run(test.settings, true);
        ASSERT_EQ(messagesOf(oneByOne.calls).size(), test.shown);
        EXPECT_EQ(oneByOne.calls.size(), test.shown);
        if (test.shown == 0) {
            EXPECT_TRUE(together.calls.empty());
        } else {
            ASSERT_EQ(together.calls.size(), 1u);
            EXPECT_TRUE(together.calls[0].together);
            EXPECT_EQ(together.calls[0].route, "");
        }
        EXPECT_EQ(messagesOf(together.calls), messagesOf(oneByOne.calls));
        EXPECT_EQ(together.tapped, oneByOne.tapped);
        EXPECT_EQ(together.tapped.size(), test.shown);
        EXPECT_EQ(together.hidden, std::size(read) - test.shown);
        EXPECT_EQ(together.hidden, oneByOne.hidden);
    }
}

// Into files, the messages of a read in a row that go to one file reach the sink in one call; every
// message goes to the file it would go to alone, in the same order.
TEST(OutputChain, HandsARunOfMessagesForOneFileOverInOneCall) {
    // Two messages from host alpha, one from beta, one from alpha again.
    const syslog::StreamMessage relay[] = {
        {"<12>Dec 17 21:00:00 alpha app: disk full", false},
        {"<13>Dec 17 21:00:01 alpha app: disk ok", false},
        {"<13>Dec 17 21:00:01 beta app: disk ok", false},
        {"<11>Dec 17 21:00:02 alpha app: cpu hot", true},
    };
    struct Case {
        std::string pattern;
        std::vector<std::string> runs; // the route of each call
    };
    const Case cases[] = {
        {"{host}.log", {"alpha.log", "beta.log", "alpha.log"}},
        {"{peer}.log", {"::.log"}},
        {"all.log", {"all.log"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.pattern);
        kestrun::OutputSettings settings;
        settings.files = kestrun::FileOutputSettings{test.pattern};
        const auto oneByOne = run(settings, false, relay);
        const auto together = run(settings, true, relay);
        std::vector<std::string> routes;
        for (const auto& call : together.calls) {
            routes.push_back(call.route);
            EXPECT_TRUE(call.together);
        }
        EXPECT_EQ(routes, test.runs);
        EXPECT_EQ(routedMessagesOf(together.calls), routedMessagesOf(oneByOne.calls));
        EXPECT_EQ(together.tapped.size(), std::size(relay));
    }
}

} // namespace
