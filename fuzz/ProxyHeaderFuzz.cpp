// Reads any bytes as the first octets of a connection from a balancer and checks what the reader of
// its PROXY protocol header promises: a header lies within the input (a text one ends with CR LF within
// 107 octets, a binary one has the length its fixed part gives), every refusal has a reason, "need
// more" never comes once the largest header could have arrived, and every shorter start of the input
// either asks for more or already gives the same outcome, so that no cutting into reads changes it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "FuzzSupport.hpp"
#include "syslog/stream/ProxyHeader.hpp"

namespace {

using Outcome = syslog::ProxyHeader::Outcome;

bool same(const syslog::ProxyHeader& a, const syslog::ProxyHeader& b) {
    return a.outcome == b.outcome && a.length == b.length && a.ownAddress == b.ownAddress && a.source == b.source &&
           a.reason == b.reason;
}

void checkHeader(std::string_view input, const syslog::ProxyHeader& header) {
    switch (header.outcome) {
    case Outcome::NeedMore:
        fuzz::check(input.size() < syslog::maxProxyHeaderSize, "asked for more beyond the largest header");
        break;
    case Outcome::NotHeader:
        fuzz::check(!header.reason.empty(), "a refusal without a reason");
        break;
    case Outcome::Header:
        fuzz::check(header.length <= input.size(), "a header longer than the input");
        if (input.front() == 'P') {
            fuzz::check(header.length <= 107, "a text header longer than 107 octets");
            fuzz::check(input.substr(0, header.length).ends_with("\r\n"), "a text header that does not end with CR LF");
            fuzz::check(input.substr(0, header.length).find("\r\n") == header.length - 2,
                        "a text header that goes on past its first CR LF");
        } else {
            const auto body = (static_cast<unsigned char>(input[14]) << 8) | static_cast<unsigned char>(input[15]);
            fuzz::check(header.length == 16 + static_cast<std::size_t>(body),
                        "a binary header whose length is not that of its fixed part");
        }
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::discardLogLines();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto whole = syslog::parseProxyHeader(input);
    checkHeader(input, whole);
    // Each start is copied into a buffer of its own size, so that a read past its end is caught. Every
    // start of a text header's length, and around the other places where the outcome may change: the
    // binary header's fixed part and its end.
    std::vector<std::size_t> lengths;
    for (std::size_t length = 0; length < std::min<std::size_t>(size, 112); ++length)
        lengths.push_back(length);
    for (const std::size_t length : {size / 2, size - 1, whole.length - 1, whole.length})
        if (length < size) lengths.push_back(length);
    for (const std::size_t length : lengths) {
        const auto copy = std::make_unique<char[]>(length);
        std::memcpy(copy.get(), data, length);
        const auto start = syslog::parseProxyHeader(std::string_view(copy.get(), length));
        if (start.outcome == Outcome::NeedMore) continue;
        fuzz::check(same(start, whole), "a start of the input gave another outcome than the whole");
    }
    return 0;
}
