/*
 * Turns an --output pattern into a list of literal pieces and fields once, then expands that list
 * into a file path for each message. The constructor records which fields the pattern uses. pathOf
 * compares only those fields with the thread's LastPath and calls expand only when one differs,
 * bumping `expansions` so that callers can tell that a new path began. The date text is cached per
 * thread for each UTC day, and {host} goes through appendSafeHostName, falling back to the peer's
 * address.
 */
#include "syslog/utils/kestrun/output/OutputPath.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>

namespace kestrun {
namespace {

constexpr std::size_t maxHostNameLength = 64;

bool isSafeHostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

constexpr syslog::WallClock::rep ticksPerDay = syslog::ticksPerSecond * 86400;

// The number of the UTC day of `time`. Floor division: a time before 1970 still falls on the day it is in.
std::int64_t dayOf(syslog::TimePoint time) {
    const auto ticks = time.time_since_epoch().count();
    // Integer division truncates toward zero, so a negative remainder steps back one day: one tick
    // before the epoch gives 0 - 1 = -1, the last day of 1969.
    return ticks / ticksPerDay - (ticks % ticksPerDay < 0 ? 1 : 0);
}

// The UTC day of `time` as YYYY-MM-DD. A thread makes the text once per day: messages of one day, the
// usual case, only compare the day number.
std::string_view dateText(syslog::TimePoint time) {
    struct Day {
        syslog::WallClock::rep number = -1;
        std::array<char, 16> text{};
        std::size_t length = 0;
    };
    thread_local Day cached;
    const auto day = dayOf(time);
    // The initial number -1 is itself a real day, so an empty text (length 0) also forces
    // formatting on the thread's first call.
    if (day != cached.number || cached.length == 0) {
        const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{day}}};
        const auto end =
            fmt::format_to_n(cached.text.data(), cached.text.size(), "{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                             static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
        // format_to_n reports the full length it wanted, which may exceed what it wrote, so the
        // kept length is capped at the buffer.
        cached.length = std::min(end.size, cached.text.size());
        cached.number = day;
    }
    return {cached.text.data(), cached.length};
}

} // namespace

OutputPath::OutputPath(std::string_view pattern) {
    static std::atomic<std::uint64_t> patterns{0};
    // Ids start at 1 because 0 in LastPath::pattern means that no path has been written yet; the
    // counter advances even when the pattern is rejected below.
    id = patterns.fetch_add(1, std::memory_order_relaxed) + 1;
    if (pattern.empty()) throw std::invalid_argument("The output path is empty.");
    std::size_t position = 0;
    while (position < pattern.size()) {
        const auto open = pattern.find('{', position);
        if (open == std::string_view::npos) {
            addLiteral(pattern.substr(position));
            break;
        }
        addLiteral(pattern.substr(position, open - position));
        // The search for "}" starts at the "{", so in "{a{b}" the name is "a{b" and is reported as
        // an unknown field.
        const auto close = pattern.find('}', open);
        if (close == std::string_view::npos)
            throw std::invalid_argument(
                fmt::format("The output path \"{}\" has a \"{{\" that is not closed.", pattern));
        const auto name = pattern.substr(open + 1, close - open - 1);
        if (name == "peer")
            pieces.push_back({Field::Peer, {}});
        else if (name == "host")
            pieces.push_back({Field::Host, {}});
        else if (name == "date")
            pieces.push_back({Field::Date, {}});
        else if (name == "proto")
            pieces.push_back({Field::Proto, {}});
        else
            throw std::invalid_argument(
                fmt::format("The output path \"{}\" has an unknown field {{{}}}: the fields are "
                            "{{peer}}, {{host}}, {{date}} and {{proto}}.",
                            pattern, name));
        // {host} falls back to the peer's address, so a change of peer can change its path too.
        peerNeeded = peerNeeded || name == "peer" || name == "host";
        hostNeeded = hostNeeded || name == "host";
        dateNeeded = dateNeeded || name == "date";
        protoNeeded = protoNeeded || name == "proto";
        position = close + 1;
    }
}

void OutputPath::addLiteral(std::string_view text) {
    if (!text.empty()) pieces.push_back({Field::Literal, std::string(text)});
}

void OutputPath::expand(const PreparedMessage& message, std::string& path) const {
    path.clear();
    for (const auto& piece : pieces) {
        switch (piece.field) {
        case Field::Literal:
            path += piece.text;
            break;
        case Field::Peer:
            message.peer.appendAddressText(path);
            break;
        case Field::Host:
            // A message with no decoded header, or whose host name leaves nothing usable, gets the
            // sender's address instead.
            if (!message.header || !appendSafeHostName(message.header->hostname, path))
                message.peer.appendAddressText(path);
            break;
        case Field::Date:
            path += dateText(message.received);
            break;
        case Field::Proto:
            path += syslog::protoName(message.source.kind);
            break;
        }
    }
}

std::string_view OutputPath::pathOf(const PreparedMessage& message, LastPath& last) const {
    // Checking the id keeps a path made by another OutputPath on this thread from being returned
    // for this pattern.
    if (last.pattern == id && sameFields(message, last)) return last.path;
    expand(message, last.path);
    last.pattern = id;
    last.peer = message.peer.address;
    last.kind = message.source.kind;
    last.day = dayOf(message.received);
    last.host.assign(hostOf(message));
    ++last.expansions;
    return last.path;
}

bool OutputPath::sameFields(const PreparedMessage& message, const LastPath& last) const {
    // The cheapest first; a field the pattern does not use never makes a new path.
    if (peerNeeded && last.peer != message.peer.address) return false;
    if (protoNeeded && last.kind != message.source.kind) return false;
    if (dateNeeded && last.day != dayOf(message.received)) return false;
    // The raw host text is compared before cleaning; with no header it is empty, so two headerless
    // messages from one peer match.
    return !hostNeeded || last.host == hostOf(message);
}

std::string_view OutputPath::hostOf(const PreparedMessage& message) const {
    return hostNeeded && message.header ? message.header->hostname : std::string_view();
}

bool appendSafeHostName(std::string_view host, std::string& out) {
    const auto start = out.size();
    for (const char c : host) {
        // The limit counts kept characters, not input octets: dropped characters do not use up the
        // 64.
        if (out.size() - start == maxHostNameLength) break;
        if (isSafeHostCharacter(c)) out += c;
    }
    const std::string_view kept(out.data() + start, out.size() - start);
    // Undoes the partial append, leaving `out` as the caller gave it, so that the caller's
    // fallback starts from a clean end.
    if (kept.empty() || kept == "." || kept == ".." || kept == "-") {
        out.resize(start);
        return false;
    }
    return true;
}

} // namespace kestrun
