#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "syslog/core/Handlers.hpp"

namespace {

const syslog::InterfaceSource source{syslog::InterfaceKind::Tcp, "TCP/127.0.0.1:514"};
const syslog::AddrPort peer{};
const syslog::StreamMessage read[] = {{"first", false}, {"second", true}, {"", false}};

struct Seen {
    std::vector<std::string> messages; // each with "+" behind it when it was cut
    int reads = 0;                     // calls with a whole read
};

std::string shown(std::string_view message, bool truncated) {
    return std::string(message) + (truncated ? "+" : "");
}

// A callable that takes one message at a time is called once per message of a read, in order, in every
// form that a handler may take.
TEST(MessageHandler, ReadReachesAOneMessageCallableOncePerMessage) {
    Seen full, withoutTruncation, byLabel;
    const syslog::MessageHandler handlers[] = {
        [&](syslog::TimePoint, const syslog::InterfaceSource& from, const syslog::AddrPort&, std::string_view message,
            bool truncated) {
            EXPECT_EQ(from.label, source.label);
            full.messages.push_back(shown(message, truncated));
        },
        [&](syslog::TimePoint, const syslog::InterfaceSource&, const syslog::AddrPort&, std::string_view message) {
            withoutTruncation.messages.push_back(shown(message, false));
        },
        [&](syslog::TimePoint, std::string_view label, const syslog::AddrPort&, std::string_view message,
            bool truncated) {
            EXPECT_EQ(label, source.label);
            byLabel.messages.push_back(shown(message, truncated));
        },
    };
    for (const auto& handler : handlers)
        handler(syslog::TimePoint(), source, peer, std::span<const syslog::StreamMessage>(read));
    EXPECT_EQ(full.messages, (std::vector<std::string>{"first", "second+", ""}));
    EXPECT_EQ(withoutTruncation.messages, (std::vector<std::string>{"first", "second", ""}));
    EXPECT_EQ(byLabel.messages, (std::vector<std::string>{"first", "second+", ""}));
}

// A callable that also takes a whole read is given it in one call; a single message still reaches its
// one-message form.
struct BothForms {
    Seen* seen;
    void operator()(syslog::TimePoint, const syslog::InterfaceSource&, const syslog::AddrPort&,
                    std::string_view message, bool truncated) const {
        seen->messages.push_back(shown(message, truncated));
    }
    void operator()(syslog::TimePoint, const syslog::InterfaceSource&, const syslog::AddrPort&,
                    std::span<const syslog::StreamMessage> messages) const {
        ++seen->reads;
        for (const auto& message : messages)
            seen->messages.push_back("read:" + shown(message.text, message.truncated));
    }
};

TEST(MessageHandler, ReadReachesAReadCallableInOneCall) {
    Seen seen;
    const syslog::MessageHandler handler(BothForms{&seen});
    handler(syslog::TimePoint(), source, peer, std::span<const syslog::StreamMessage>(read));
    handler(syslog::TimePoint(), source, peer, "alone", true);
    EXPECT_EQ(seen.reads, 1);
    EXPECT_EQ(seen.messages, (std::vector<std::string>{"read:first", "read:second+", "read:", "alone+"}));
}

} // namespace
