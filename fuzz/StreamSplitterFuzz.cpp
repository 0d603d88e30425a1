// Feeds one client stream through a stream splitter the way a session reads it, cut into reads in three
// different ways, and checks that how the stream happened to be cut changes neither the messages nor
// whether the session ends on a truncated message. When the rest of an oversized frame is skipped
// instead, it also checks that no message delivered after a cut holds an octet of the cut frame, whose
// end it finds by itself: behind the length that the frame's header gives, or behind the first
// delimiter after the cut.
//
// Input: the stream, then (taken from its end) the splitter settings and the seed of the third cutting.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzSupport.hpp"
#include "syslog/stream/StreamSplitter.hpp"

namespace {

// What the message handler saw: every message up to the first truncated one that ends the session.
// What a session's last pass makes of the rest after such a truncation depends on how much of the
// stream was already read, so it is not compared. A message whose frame is cut and skipped ends
// nothing: the messages after it must not depend on the reads either.
//
// Without the skipping, a message of the largest size ends the comparison too. A delimiter-framed
// message that has reached the largest size is then complete at once, even while more may follow; only
// when the octet behind it came in the same read is it seen as too long instead, cut, and the session
// ended. So from such a message on, the read boundaries decide by design. With the skipping, such a
// message waits for the octet behind it, and the read boundaries decide nothing.
struct Delivered {
    enum class End { Stream, Truncated, LargestSize };

    std::vector<std::string> messages;
    std::vector<bool> cut; // per message: truncated, and the rest of its frame skipped
    End end = End::Stream;
    bool operator==(const Delivered&) const = default;
};

// The size the next read asks for; the read gets at most what the buffer has free and the stream holds.
using ReadSizes = std::function<std::size_t()>;

class SessionModel {
public:
    SessionModel(const syslog::StreamSplitter& splitter, bool skipsOversized)
        : splitter(splitter)
        , skipsOversized(skipsOversized)
        // As the session sizes it: room for the length field and space (a six-digit one when the rest of
        // an oversized frame is skipped), or for one delimiter.
        , buffer(std::size_t{splitter.maxSize} + (splitter.detectOctetCounting ? (skipsOversized ? 7 : 6) : 1), '\0') {}

    // Mirrors StreamSession::onReadComplete: the unconsumed rest moves to the front of the buffer,
    // a full buffer with no frame in it, a truncation or the end of the stream end the session with a
    // last pass over what is buffered.
    Delivered receive(std::string_view wholeStream, const ReadSizes& nextReadSize) {
        Delivered delivered;
        stream = wholeStream;
        rest = {};
        skipUntil = 0;
        std::size_t fill = 0;
        // Every round reads at least one octet or ends the session, so the loop is bounded by the stream.
        for (std::size_t at = 0; at < stream.size();) {
            const std::size_t octets = std::min({nextReadSize(), buffer.size() - fill, stream.size() - at});
            std::string_view view(buffer.data(), fill + octets);
            base = at - fill;
            if (octets == 0) {
                fuzz::check(!skipsOversized, "a full buffer holds no frame although oversized frames are skipped");
                processMessages(view, false, delivered);
                return delivered;
            }
            std::memcpy(buffer.data() + fill, stream.data() + at, octets);
            at += octets;
            if (!processMessages(view, true, delivered)) {
                processMessages(view, false, delivered);
                return delivered;
            }
            fill = view.size();
            if (fill > 0) std::memmove(buffer.data(), view.data(), fill);
        }
        std::string_view left(buffer.data(), fill);
        base = stream.size() - fill;
        processMessages(left, false, delivered);
        return delivered;
    }

private:
    // Mirrors StreamSession::processMessages; false when a message was truncated and not skipped.
    bool processMessages(std::string_view& view, bool moreMayFollow, Delivered& delivered) {
        while (!view.empty()) {
            if (!rest.empty()) {
                const auto before = view.size();
                splitter.skip(view, rest);
                fuzz::check(view.size() < before, "skip consumed nothing of a frame still to be skipped");
                continue;
            }
            bool truncated = false;
            syslog::FrameRest frameRest;
            const auto before = view.size();
            const auto firstOctet = view.data() + leadingDelimiters(view);
            const auto message = splitter.split(view, moreMayFollow, truncated, frameRest);
            fuzz::check(view.size() <= before, "split grew its input");
            if (message.empty()) return true;
            fuzz::check(view.size() < before, "a message was framed without consuming input");
            fuzz::check(message.size() <= splitter.maxSize, "a message is longer than the maximum size");
            fuzz::check(message.data() >= buffer.data() && message.data() + message.size() <= view.data(),
                        "a message lies outside the consumed part of the buffer");
            const std::size_t start = base + static_cast<std::size_t>(message.data() - buffer.data());
            fuzz::check(start >= skipUntil, "a message holds octets of a frame that was cut and skipped");
            const bool skipped = truncated && skipsOversized && !frameRest.empty();
            if (delivered.end == Delivered::End::Stream) {
                delivered.messages.emplace_back(message);
                delivered.cut.push_back(skipped);
                if (message.size() == splitter.maxSize && !skipsOversized)
                    delivered.end = Delivered::End::LargestSize;
                else if (truncated && !skipped)
                    delivered.end = Delivered::End::Truncated;
            }
            if (skipped) {
                // A counted message starts behind its header; a delimited one at the first octet.
                skipUntil = message.data() == firstOctet ? delimitedFrameEnd(start + message.size())
                                                         : start + lengthField(firstOctet, message.data());
                rest = frameRest;
                continue;
            }
            if (truncated) return false;
        }
        return true;
    }

    bool isDelimiter(char octet) const {
        return octet == '\0' || (splitter.splitOnCrLf && (octet == '\r' || octet == '\n'));
    }

    std::size_t leadingDelimiters(std::string_view view) const {
        std::size_t count = 0;
        while (count < view.size() && isDelimiter(view[count]))
            ++count;
        return count;
    }

    // The stream offset behind the first delimiter from `from` on, or the stream's end.
    std::size_t delimitedFrameEnd(std::size_t from) const {
        for (std::size_t at = from; at < stream.size(); ++at)
            if (isDelimiter(stream[at])) return at + 1;
        return stream.size();
    }

    // The frame length written from `field` up to the space in front of `message`.
    static std::size_t lengthField(const char* field, const char* message) {
        std::size_t length = 0;
        for (const char* digit = field; digit + 1 < message; ++digit) {
            fuzz::check(*digit >= '0' && *digit <= '9', "a counted message is not preceded by its length");
            length = length * 10 + static_cast<std::size_t>(*digit - '0');
        }
        fuzz::check(message[-1] == ' ', "a counted message is not preceded by a space");
        return length;
    }

    const syslog::StreamSplitter& splitter;
    bool skipsOversized;
    std::vector<char> buffer;
    std::string_view stream;   // the whole stream of the current receive()
    std::size_t base = 0;      // the stream offset of the buffer's first octet
    syslog::FrameRest rest;    // still to be skipped of a cut frame
    std::size_t skipUntil = 0; // the stream offset behind the last cut frame, found independently
};

// A small xorshift generator: the same seed gives the same cutting, so a finding replays.
class ReadSizeSequence {
public:
    ReadSizeSequence(std::uint32_t seed, std::size_t largest)
        : state(seed | 1)
        , largest(largest) {}

    std::size_t operator()() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Mostly short reads, which cut frames in the middle, now and then one as large as the buffer.
        const std::size_t bound = (state & 7) == 0 ? largest : 8;
        return 1 + (state >> 3) % bound;
    }

private:
    std::uint32_t state;
    std::size_t largest;
};

// For the report of a finding: the messages in C string notation.
void print(const char* cutting, const Delivered& delivered) {
    const char* end = delivered.end == Delivered::End::Truncated     ? ", the last one truncated"
                      : delivered.end == Delivered::End::LargestSize ? ", the last one of the largest size"
                                                                     : "";
    std::fprintf(stderr, "%s: %zu message(s)%s\n", cutting, delivered.messages.size(), end);
    for (const auto& message : delivered.messages) {
        std::string text;
        for (const char c : message) {
            const auto octet = static_cast<unsigned char>(c);
            if (octet >= 0x20 && octet < 0x7F && c != '\\' && c != '"') {
                text += c;
            } else {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02x", octet);
                text += escaped;
            }
        }
        std::fprintf(stderr, "  \"%s\"\n", text.c_str());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::discardLogLines();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    const auto settings = provider.ConsumeIntegral<std::uint8_t>();
    syslog::StreamSplitter splitter;
    splitter.detectOctetCounting = (settings & 1) != 0;
    splitter.splitOnCrLf = (settings & 2) != 0;
    // The option's whole range now and then; mostly small sizes, where truncation is easy to reach.
    splitter.maxSize = (settings & 4) != 0 ? provider.ConsumeIntegralInRange<std::uint32_t>(3, 65515)
                                           : provider.ConsumeIntegralInRange<std::uint32_t>(3, 40);
    const bool skipsOversized = (settings & 8) != 0;
    splitter.holdAtLargestSize = skipsOversized;
    const auto seed = provider.ConsumeIntegral<std::uint32_t>();
    const auto stream = provider.ConsumeRemainingBytesAsString();

    SessionModel session(splitter, skipsOversized);
    const auto whole = session.receive(stream, [] { return std::numeric_limits<std::size_t>::max(); });
    const auto octetByOctet = session.receive(stream, [] { return std::size_t{1}; });
    const auto varied = session.receive(stream, ReadSizeSequence(seed, std::size_t{splitter.maxSize} + 7));

    if (octetByOctet == whole && varied == whole) return 0;
    std::fprintf(stderr, "max size %u, octet counting %d, CR/LF %d, oversized frames skipped %d\n", splitter.maxSize,
                 splitter.detectOctetCounting, splitter.splitOnCrLf, skipsOversized);
    print("read whole", whole);
    print("read octet by octet", octetByOctet);
    print("read in varied sizes", varied);
    fuzz::fail("how the stream was cut into reads changed the messages");
    return 0;
}
