#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace syslog {

// The standard text of a socket endpoint: 192.0.2.7:514, or [2001:db8::1]:514.
template <typename Endpoint> std::string endpointText(const Endpoint& endpoint) {
    std::ostringstream text;
    text << endpoint;
    return text.str();
}

// The label of an interface or session: kind name, "/", endpoint text (UDP/0.0.0.0:514).
template <typename Endpoint> std::string makeLabel(std::string_view kind, const Endpoint& endpoint) {
    std::string label(kind);
    label += '/';
    label += endpointText(endpoint);
    return label;
}

} // namespace syslog
