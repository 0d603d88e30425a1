#pragma once

#include <cstdint>

namespace syslog {

// Names one interface for as long as the process runs: the figures of the report, the metrics and the
// live view, and the counts kept on the message path, are joined by it rather than by the label's text.
// Never reused, so that a count of an interface since removed is never taken for a new one's at the same
// address. None: a record of a failed creation.
enum class InterfaceId : std::uint32_t { None = 0 };

// A new id, distinct from every one given before. Safe from any thread.
InterfaceId nextInterfaceId();

} // namespace syslog
