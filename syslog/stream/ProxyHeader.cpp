/*
 * Decides, from the first octets of a connection, whether they hold a PROXY protocol header, as a
 * version 1 text line or a version 2 binary block, and where it ends. parseProxyHeader sends a
 * leading "P" to the text reader and anything else to the binary one. Each reader checks the
 * octets in order: it returns NeedMore at the first octet not yet arrived and a refusal at the
 * first wrong one, so checks on early octets always come before any wait for later ones. Results
 * are built by needMore, refused, ownAddress and named, and every reason passed to refused is a
 * string literal.
 */
#include "syslog/stream/ProxyHeader.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "syslog/core/IpAddress.hpp"

namespace syslog {
namespace {

using Outcome = ProxyHeader::Outcome;

constexpr std::string_view textSignature = "PROXY ";
// The signature holds a NUL, so its length is given: built from the literal alone it would be only
// four octets long.
constexpr std::string_view binarySignature("\r\n\r\n\0\r\nQUIT\n", 12);
constexpr std::size_t maxLineSize = 107; // the longest version 1 line, CR LF included
// Signature, version and command, family and transport, and the 16-bit body length: 12 + 1 + 1 +
// 2.
constexpr std::size_t binaryFixedSize = 16;

constexpr std::string_view noSignature = "it starts with neither \"PROXY \" nor the binary signature";
constexpr std::string_view noCrLf = "the version 1 line does not end with CR LF";

// A default ProxyHeader is NeedMore with nothing else set.
ProxyHeader needMore() noexcept {
    return {};
}

ProxyHeader refused(std::string_view reason) noexcept {
    ProxyHeader header;
    header.outcome = Outcome::NotHeader;
    header.reason = reason;
    return header;
}

ProxyHeader ownAddress(std::size_t length) noexcept {
    ProxyHeader header;
    header.outcome = Outcome::Header;
    header.length = length;
    header.ownAddress = true;
    return header;
}

ProxyHeader named(std::size_t length, const boost::asio::ip::address& address, std::uint16_t port) noexcept {
    ProxyHeader header;
    header.outcome = Outcome::Header;
    header.length = length;
    header.source = boost::asio::ip::tcp::endpoint(canonicalAddress(address), port);
    return header;
}

// True while the octets seen so far agree with the start of `expected`.
bool agreesWith(std::string_view seen, std::string_view expected) noexcept {
    // Only the shorter length is compared, so a prefix of either agrees: "PRO" agrees with "PROXY
    // ", and so does "PROXY TCP4".
    const auto common = std::min(seen.size(), expected.size());
    return seen.substr(0, common) == expected.substr(0, common);
}

// ---- Version 1 -------------------------------------------------------------------------------------

// One space-separated field of the line, read octet by octet.
struct Field {
    enum class State { Complete, Incomplete, Bad };
    State state = State::Incomplete;
    std::string_view text; // Complete: without its terminator
};

// Reads the field that starts at `at` in `line`: octets for which `allowed` holds, at most `maxSize` of
// them, ended by `terminator`, which `at` is moved past.
template <typename Allowed>
Field readField(std::string_view line, std::size_t& at, Allowed allowed, std::size_t maxSize,
                char terminator) noexcept {
    for (std::size_t size = 0;; ++size) {
        if (at + size >= line.size()) return {Field::State::Incomplete, {}};
        const char octet = line[at + size];
        if (octet == terminator && size != 0) {
            Field field{Field::State::Complete, line.substr(at, size)};
            at += size + 1;
            return field;
        }
        if (size == maxSize || !allowed(octet)) return {Field::State::Bad, {}};
    }
}

bool isDigit(char octet) noexcept {
    return octet >= '0' && octet <= '9';
}

bool isIpv4Octet(char octet) noexcept {
    return isDigit(octet) || octet == '.';
}

bool isIpv6Octet(char octet) noexcept {
    return isDigit(octet) || (octet >= 'a' && octet <= 'f') || (octet >= 'A' && octet <= 'F') || octet == ':' ||
           octet == '.';
}

// The system's parser reads a C string: the field is copied, with its terminating NUL, into a buffer
// on the stack.
bool parseAddress(std::string_view text, bool v6, boost::asio::ip::address& address) noexcept {
    // The buffer is zero-filled and at most 47 octets are copied into it, so the text is always
    // followed by a NUL; 47 is more than the 45 that readAddressLine lets an IPv6 field reach.
    std::array<char, 48> buffer{};
    if (text.size() >= buffer.size()) return false;
    std::memcpy(buffer.data(), text.data(), text.size());
    boost::system::error_code error;
    if (v6) {
        const auto parsed = boost::asio::ip::make_address_v6(buffer.data(), error);
        // An address with a scope id is refused.
        if (error || parsed.scope_id() != 0) return false;
        address = parsed;
    } else {
        const auto parsed = boost::asio::ip::make_address_v4(buffer.data(), error);
        if (error) return false;
        address = parsed;
    }
    return true;
}

// Decimal 0 to 65535, without leading zeros.
bool parsePort(std::string_view text, std::uint16_t& port) noexcept {
    // This is called only on 1 to 5 digits, checked by readField or isPortThenLf, so the sum is at
    // most 99999 and fits in 32 bits.
    if (text.size() > 1 && text.front() == '0') return false;
    std::uint32_t value = 0;
    for (const char digit : text)
        value = value * 10 + static_cast<std::uint32_t>(digit - '0');
    if (value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// True when a valid port and a LF start at `at`: the line has ended with LF alone.
bool isPortThenLf(std::string_view line, std::size_t at) noexcept {
    const auto lf = line.find('\n', at);
    // Up to five digits must stand before the LF; no digits, or no LF at all, is not this case.
    if (lf == std::string_view::npos || lf == at || lf - at > 5) return false;
    const auto digits = line.substr(at, lf - at);
    std::uint16_t port = 0;
    return std::all_of(digits.begin(), digits.end(), &isDigit) && parsePort(digits, port);
}

// "UNKNOWN", then anything up to CR LF: the balancer could not or would not name the client.
ProxyHeader readUnknownLine(std::string_view line, std::size_t at) noexcept {
    // The octet after "UNKNOWN", if it has arrived, must be a space or the CR, so "UNKNOWNX" is
    // refused at once.
    if (at < line.size() && line[at] != ' ' && line[at] != '\r')
        return refused("the version 1 protocol must be TCP4, TCP6 or UNKNOWN");
    const auto end = line.find("\r\n", at);
    if (end == std::string_view::npos) return needMore();
    // The length runs past the CR LF; whatever stands between "UNKNOWN" and the CR LF is not read.
    return ownAddress(end + 2);
}

ProxyHeader readAddressLine(std::string_view line, std::size_t at, bool v6) noexcept {
    const auto allowed = v6 ? &isIpv6Octet : &isIpv4Octet;
    const std::size_t maxAddressSize = v6 ? 45 : 15;
    const std::string_view badAddress =
        v6 ? "a version 1 TCP6 address is not an IPv6 address" : "a version 1 TCP4 address is not an IPv4 address";

    // Source first, then destination; only the source goes into the result, and the destination is
    // only checked for its form.
    boost::asio::ip::address addresses[2];
    for (auto& address : addresses) {
        const auto field = readField(line, at, allowed, maxAddressSize, ' ');
        if (field.state == Field::State::Incomplete) return needMore();
        if (field.state == Field::State::Bad || !parseAddress(field.text, v6, address)) return refused(badAddress);
    }
    std::uint16_t ports[2] = {0, 0};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto start = at;
        const auto field = readField(line, at, &isDigit, 5, i == 0 ? ' ' : '\r');
        if (field.state == Field::State::Incomplete) return needMore();
        // A second port ended by LF alone reads as Bad, because LF is not a digit; this check
        // tells that case apart so the reason names the missing CR.
        if (i == 1 && field.state == Field::State::Bad && isPortThenLf(line, start)) return refused(noCrLf);
        if (field.state == Field::State::Bad || !parsePort(field.text, ports[i]))
            return refused("a version 1 port is not a number from 0 to 65535");
    }
    // readField has consumed the CR; the LF must be the next octet.
    if (at == line.size()) return needMore();
    if (line[at] != '\n') return refused(noCrLf);
    return named(at + 1, addresses[0], ports[0]);
}

ProxyHeader readLine(std::string_view octets) noexcept {
    // Only the longest line is ever looked at, so that what follows it cannot change the outcome.
    const auto line = octets.substr(0, maxLineSize);
    if (!agreesWith(line, textSignature)) return refused(noSignature);
    // Nothing has arrived beyond "PROXY " yet.
    if (line.size() <= textSignature.size()) return needMore();

    const auto protocol = line.substr(textSignature.size());
    ProxyHeader header;
    if (agreesWith(protocol, "UNKNOWN"))
        header = protocol.size() < 7 ? needMore() : readUnknownLine(line, textSignature.size() + 7);
    else if (agreesWith(protocol, "TCP4 ") || agreesWith(protocol, "TCP6 "))
        header = protocol.size() < 5 ? needMore() : readAddressLine(line, textSignature.size() + 5, protocol[3] == '6');
    else
        return refused("the version 1 protocol must be TCP4, TCP6 or UNKNOWN");

    // The line is cut at 107 octets, so a NeedMore at that size can never become a header.
    // Refusing it keeps NeedMore from ever being returned for the longest line or more; for
    // example, 107 octets of a TCP6 line with no LF are refused here.
    if (header.outcome == Outcome::NeedMore && line.size() == maxLineSize)
        return refused("the version 1 line is longer than 107 octets");
    return header;
}

// ---- Version 2 -------------------------------------------------------------------------------------

std::uint16_t bigEndian16(const char* at) noexcept {
    // Each octet is made unsigned before shifting, so an octet above 0x7F does not sign-extend.
    return static_cast<std::uint16_t>((static_cast<unsigned char>(at[0]) << 8) | static_cast<unsigned char>(at[1]));
}

enum class Command { Local, Proxy };

// The addresses of the body, for the PROXY command with an address family.
ProxyHeader readAddresses(std::string_view body, bool v6) noexcept {
    std::size_t at = 0;
    boost::asio::ip::address source;
    // The body holds the source address, the destination address, the source port and the
    // destination port. Setting at = 2 * size skips both addresses to the source port: 8 for IPv4,
    // 32 for IPv6. readBinary has already checked that the body is long enough.
    if (v6) {
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), body.data(), bytes.size());
        source = boost::asio::ip::address_v6(bytes);
        at = 2 * bytes.size();
    } else {
        boost::asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), body.data(), bytes.size());
        source = boost::asio::ip::address_v4(bytes);
        at = 2 * bytes.size();
    }
    // The type-length-value records behind the ports carry nothing kestrun uses.
    return named(binaryFixedSize + body.size(), source, bigEndian16(body.data() + at));
}

ProxyHeader readBinary(std::string_view octets) noexcept {
    if (!agreesWith(octets, binarySignature)) return refused(noSignature);
    // Twelve octets or fewer: the version and command octet has not arrived.
    if (octets.size() <= binarySignature.size()) return needMore();

    const auto versionAndCommand = static_cast<unsigned char>(octets[12]);
    // The high nibble is the version and the low one the command: 0x21 is version 2, PROXY.
    if ((versionAndCommand >> 4) != 2) return refused("the binary header's version is not 2");
    const auto commandCode = versionAndCommand & 0x0F;
    if (commandCode > 1) return refused("the binary header's command is neither LOCAL nor PROXY");
    const auto command = commandCode == 0 ? Command::Local : Command::Proxy;
    if (octets.size() < 14) return needMore();

    // A LOCAL header's address block means nothing and is skipped whatever its family.
    const auto familyAndTransport = static_cast<unsigned char>(octets[13]);
    const auto family = familyAndTransport >> 4;
    const auto transport = familyAndTransport & 0x0F;
    std::size_t addressSize = 0;
    // Family 0 with PROXY, like any LOCAL header, leaves addressSize at 0 and keeps the
    // connection's own address.
    if (command == Command::Proxy && family != 0) {
        if (family != 1 && family != 2) return refused("the binary header's address family is not AF_INET or AF_INET6");
        if (transport != 1) return refused("the binary header's transport is not STREAM");
        // 12 is two 4-octet addresses and two 2-octet ports; 36 is two 16-octet addresses and two
        // ports.
        addressSize = family == 1 ? 12 : 36;
    }
    if (octets.size() < binaryFixedSize) return needMore();

    const std::size_t bodySize = bigEndian16(octets.data() + 14);
    // This is checked before waiting for the body, so a length above 4096 is refused at the 16th
    // octet instead of filling the buffer.
    if (bodySize > maxProxyHeaderBody) return refused("the binary header is longer than 4 KiB");
    if (bodySize < addressSize) return refused("the binary header is too short for its addresses");
    if (octets.size() < binaryFixedSize + bodySize) return needMore();

    const auto body = octets.substr(binaryFixedSize, bodySize);
    // With no address to read, the body is skipped whole, whatever it holds.
    if (addressSize == 0) return ownAddress(binaryFixedSize + bodySize);
    return readAddresses(body, family == 2);
}

} // namespace

ProxyHeader parseProxyHeader(std::string_view octets) noexcept {
    if (octets.empty()) return needMore();
    // Only a text header can start with "P"; any other first octet goes to the binary reader,
    // which refuses everything except the signature's CR.
    if (octets.front() == textSignature.front()) return readLine(octets);
    return readBinary(octets);
}

} // namespace syslog
