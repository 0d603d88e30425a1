#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace syslog {

// What the accepted messages of one interface were: how many of each severity, and how long. The
// interface counts every message it accepts, under the lock that guards its status; a count is a PRI
// read of at most five octets and three additions, so that the message path barely notices it.
struct MessageMix {
    static constexpr std::size_t noSeverity = 8; // the slot of messages without a valid PRI
    // The size buckets' upper bounds, 64, 128, ..., 65536 octets, each twice the one before; the slot
    // after the last holds the longer messages (none while a message is at most 65535 octets).
    static constexpr std::size_t sizeBounds = 11;
    static constexpr std::uint64_t sizeBound(std::size_t bucket) noexcept { return std::uint64_t{64} << bucket; }

    std::array<std::uint64_t, noSeverity + 1> severities{}; // by severity, 0 (emerg) to 7 (debug), then none
    std::array<std::uint64_t, sizeBounds + 1> sizes{};      // per bucket, not cumulative
    std::uint64_t octets = 0;                               // of all the messages counted

    void count(std::string_view message) noexcept {
        ++severities[severityOf(message)];
        ++sizes[sizeBucket(message.size())];
        octets += message.size();
    }

    std::uint64_t messages() const noexcept {
        std::uint64_t total = 0;
        for (const auto count : sizes)
            total += count;
        return total;
    }

    // The severity that the message's PRI gives, or noSeverity. The PRI is read by the header decoder's
    // rule: "<", one to three digits without a leading zero ("<0>" aside), ">", at most 191. Decoding a
    // header sits below the receiver, so the receiver keeps its own reading of those five octets.
    static std::size_t severityOf(std::string_view message) noexcept {
        // A digit's value, or above 9 for any other octet. Unrolled as the decoder is: this runs for every message.
        const auto digit = [&](std::size_t at) { return static_cast<unsigned>(message[at] - '0'); };
        if (message.size() < 3 || message[0] != '<') return noSeverity;
        const unsigned first = digit(1);
        if (first > 9) return noSeverity;
        if (message[2] == '>') return first % 8;
        if (first == 0 || message.size() < 4) return noSeverity;
        const unsigned second = digit(2);
        if (second > 9) return noSeverity;
        if (message[3] == '>') return (first * 10 + second) % 8;
        if (message.size() < 5) return noSeverity;
        const unsigned third = digit(3);
        if (third > 9 || message[4] != '>') return noSeverity;
        const unsigned pri = first * 100 + second * 10 + third;
        return pri > 191 ? noSeverity : pri % 8;
    }

    // The bucket whose bound is the smallest one at or above `octets`.
    static std::size_t sizeBucket(std::size_t octets) noexcept {
        if (octets <= sizeBound(0)) return 0;
        return std::min<std::size_t>(std::bit_width(octets - 1) - 6, sizeBounds);
    }
};

} // namespace syslog
