/*
 * Parses an access rule's range text into inclusive key ranges and tests keys against a list of
 * them. parseAddressRange tries the keywords first, then '/', then '-', then a single address.
 * Each form reads addresses through parseAddress and converts them with makeAddressKey, so IPv4
 * lands in the ::ffff:0:0/96 block. loopbackRanges builds its list through the same parser.
 */
#include "syslog/core/AddressRange.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "syslog/core/IpAddress.hpp"

namespace syslog {
namespace {

constexpr std::uint64_t allBits = std::numeric_limits<std::uint64_t>::max();
constexpr AddressKey firstIPv4 = AddressKey::fromIPv4(0);
constexpr AddressKey lastIPv4 = AddressKey::fromIPv4(0xFFFFFFFF);

// A key with its lowest `bits` bits set (0 to 128): the host part of a prefix.
AddressKey lowBits(unsigned bits) {
    AddressKey mask;
    // E.g. bits 72 (an IPv6 /56): low is all ones and high is (1<<8)-1 = 0xFF. 128 is handled
    // apart because shifting a 64-bit value by 64 is undefined.
    if (bits >= 64) {
        mask.low = allBits;
        mask.high = bits == 128 ? allBits : (1ull << (bits - 64)) - 1;
    } else if (bits > 0) {
        mask.low = (1ull << bits) - 1;
    }
    return mask;
}

AddressKey keyAfter(AddressKey key) {
    // Increments the 128-bit key, carrying into high when low wraps.
    if (++key.low == 0) ++key.high;
    return key;
}

AddressKey keyBefore(AddressKey key) {
    // Decrements the 128-bit key, borrowing from high when low was 0.
    if (key.low-- == 0) --key.high;
    return key;
}

boost::asio::ip::address parseAddress(std::string_view text) {
    // The parsers read C strings, and a zone index names a link, not an address.
    if (text.empty() || text.find_first_of(std::string_view("%\0", 2)) != std::string_view::npos)
        throw std::invalid_argument("'" + std::string(text) + "' is not an IP address");
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(std::string(text), error);
    // The error_code overload reports failure instead of throwing; it is turned into
    // invalid_argument naming the text.
    if (error) throw std::invalid_argument("'" + std::string(text) + "' is not an IP address");
    return address;
}

AddressRange prefixRange(std::string_view addressText, std::string_view prefixText) {
    const auto address = parseAddress(addressText);
    const unsigned width = address.is_v4() ? 32 : 128;
    unsigned prefix = 0;
    const auto end = prefixText.data() + prefixText.size();
    const auto [stop, error] = std::from_chars(prefixText.data(), end, prefix);
    if (prefixText.empty() || error != std::errc() || stop != end || prefix > width)
        throw std::invalid_argument("the prefix length must be 0 to " + std::to_string(width));
    const auto key = makeAddressKey(address);
    const auto host = lowBits(width - prefix);
    return {{key.low & ~host.low, key.high & ~host.high}, {key.low | host.low, key.high | host.high}};
}

AddressRange spanRange(std::string_view lowText, std::string_view highText) {
    const auto low = parseAddress(lowText);
    const auto high = parseAddress(highText);
    // A mapped address is the IPv4 address it maps, so 10.0.0.1-::ffff:10.0.0.9 is of one family.
    if (canonicalAddress(low).is_v4() != canonicalAddress(high).is_v4())
        throw std::invalid_argument("both addresses must be of one family");
    const AddressRange range{makeAddressKey(low), makeAddressKey(high)};
    if (range.high < range.low) throw std::invalid_argument("the first address is above the second");
    return range;
}

} // namespace

std::vector<AddressRange> parseAddressRange(std::string_view text) {
    constexpr AddressKey lastKey{allBits, allBits};
    if (text == "any") return {{AddressKey{}, lastKey}};
    if (text == "any4") return {{firstIPv4, lastIPv4}};
    // Stepping one key outside each IPv4 end leaves the IPv4 block out of both ranges.
    if (text == "any6") return {{AddressKey{}, keyBefore(firstIPv4)}, {keyAfter(lastIPv4), lastKey}};
    if (const auto slash = text.find('/'); slash != std::string_view::npos)
        return {prefixRange(text.substr(0, slash), text.substr(slash + 1))};
    // No IP address text holds a dash.
    if (const auto dash = text.find('-'); dash != std::string_view::npos)
        return {spanRange(text.substr(0, dash), text.substr(dash + 1))};
    // A bare address is a range of one key.
    const auto key = makeAddressKey(parseAddress(text));
    return {{key, key}};
}

} // namespace syslog

namespace syslog {

std::vector<AddressRange> loopbackRanges() {
    std::vector<AddressRange> ranges;
    // Each of these texts yields exactly one range.
    for (const auto* text : {"127.0.0.0/8", "::1", "::ffff:127.0.0.0/104"})
        for (const auto& range : parseAddressRange(text))
            ranges.push_back(range);
    return ranges;
}

bool inRanges(const std::vector<AddressRange>& ranges, const AddressKey& key) {
    for (const auto& range : ranges)
        if (range.low <= key && key <= range.high) return true;
    return false;
}

} // namespace syslog
