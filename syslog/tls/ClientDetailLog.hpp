#pragma once

#include <string>

#include "syslog/core/AddressKey.hpp"
#include "syslog/core/LogThrottle.hpp"
#include "syslog/core/RepeatFilter.hpp"

namespace syslog {

// Where the detail lines about a TLS client's certificate go through, both owned by the interface,
// which outlives its sessions. Either may be null: then that limit does not apply.
struct ClientDetailLog {
    LogThrottle* throttle = nullptr; // the interface's limit of lines a second
    RepeatFilter* repeats = nullptr; // one line per peer and text every 10 s

    // True when one more warning or error about the interface's clients may be logged now.
    bool admit() const { return throttle == nullptr || throttle->admit(); }

    // Logs "[Receiver] (Client {label}) {text}" at warn level, with the number of repeats counted for
    // this peer since its last such line, unless it is a repeat itself or the interface's limit is reached.
    void warn(const AddressKey& peer, const std::string& label, const std::string& text) const;
};

} // namespace syslog
