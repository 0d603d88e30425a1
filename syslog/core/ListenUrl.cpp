#include "syslog/core/ListenUrl.hpp"

#include <algorithm>
#include <charconv>
#include <locale>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>

namespace syslog {
namespace {

constexpr std::string_view separator = "://";

ListenProtocol parseScheme(std::string_view text) {
    std::string scheme(text);
    const auto& classic = std::locale::classic();
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [&](char c) { return std::tolower(c, classic); });
    if (scheme == "udp") return ListenProtocol::Udp;
    if (scheme == "tcp") return ListenProtocol::Tcp;
    if (scheme == "tls") return ListenProtocol::Tls;
    throw std::invalid_argument("the scheme must be udp://, tcp:// or tls://");
}

// IPv4 bare, IPv6 in brackets: the colons of an IPv6 address would otherwise be taken for the port's.
std::string parseHost(std::string_view host) {
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    const std::string address(bracketed ? host.substr(1, host.size() - 2) : host);
    const auto notAddress = [] {
        return std::invalid_argument("the address must be an IPv4 address or an IPv6 address in brackets");
    };
    // The parsers read C strings, and a zone index would make the address one of a link only.
    if (address.find_first_of(std::string_view("%\0", 2)) != std::string::npos) throw notAddress();
    boost::system::error_code error;
    if (bracketed) {
        const auto v6 = boost::asio::ip::make_address_v6(address, error);
        if (error) throw notAddress();
        return v6.to_string();
    }
    const auto v4 = boost::asio::ip::make_address_v4(address, error);
    if (error) throw notAddress();
    return v4.to_string();
}

std::uint16_t parsePort(std::string_view digits) {
    std::uint16_t port = 0;
    const auto end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, port);
    if (digits.empty() || error != std::errc() || stop != end || port == 0)
        throw std::invalid_argument("the port must be 1 to 65535");
    return port;
}

} // namespace

std::string ListenUrl::text() const {
    std::string url = protocol == ListenProtocol::Udp   ? "udp://"
                      : protocol == ListenProtocol::Tcp ? "tcp://"
                                                        : "tls://";
    url += address.find(':') == std::string::npos ? address : '[' + address + ']';
    return url + ':' + std::to_string(port) + (proxy ? "?proxy" : "");
}

ListenUrl parseListenUrl(std::string_view text) {
    const auto schemeEnd = text.find(separator);
    if (schemeEnd == std::string_view::npos) throw std::invalid_argument("the scheme must be udp://, tcp:// or tls://");
    ListenUrl url;
    url.protocol = parseScheme(text.substr(0, schemeEnd));
    auto authority = text.substr(schemeEnd + separator.size());
    // No address or port holds a question mark: what follows the first one is the query.
    if (const auto query = authority.find('?'); query != std::string_view::npos) {
        if (authority.substr(query + 1) != "proxy") throw std::invalid_argument("the only query is ?proxy");
        if (url.protocol == ListenProtocol::Udp)
            throw std::invalid_argument("?proxy applies to tcp:// and tls:// only: UDP has no header to carry it");
        url.proxy = true;
        authority = authority.substr(0, query);
    }
    // The port follows the last colon: inside the brackets of an IPv6 address there is none after it.
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos || authority.find(']', colon) != std::string_view::npos)
        throw std::invalid_argument("the port is missing: ADDR:PORT");
    url.address = parseHost(authority.substr(0, colon));
    url.port = parsePort(authority.substr(colon + 1));
    return url;
}

} // namespace syslog
