#pragma once

#include <string>
#include <string_view>

#include <boost/program_options/variables_map.hpp>

#include "syslog/core/AddrPort.hpp"
#include "syslog/core/Handlers.hpp"
#include "syslog/core/WallClock.hpp"
#include "syslog/utils/kestrun/output/MessagePreparer.hpp"

namespace kestrun {

class ConsoleOutput;
class JsonLine;
class TextNormalizer;

// Prints one JSON object per message, one per line, in place of the block: where and when the message
// came from, its text (or, with --hex, its octets in hexadecimal), then the fields of its syslog header
// as far as they could be decoded. Fields that are unknown are left out. The line is ASCII (see
// JsonEscaping). A copyable value, like the block printer: every copy shares the normaliser and the output.
class JsonPrinter {
public:
    JsonPrinter(const boost::program_options::variables_map& options, TextNormalizer& normalizer,
                ConsoleOutput& output);

    // `truncated`: the message is the start of a longer one, which the line says with "truncated":true.
    void operator()(syslog::TimePoint time, const syslog::InterfaceSource& source, const syslog::AddrPort& peer,
                    std::string_view message, bool truncated) const;

    // operator() in two steps, for a handler that looks at the prepared message before it is printed.
    PreparedMessage prepare(syslog::TimePoint time, const syslog::InterfaceSource& source, const syslog::AddrPort& peer,
                            std::string_view message, bool truncated) const;
    void print(const PreparedMessage& message) const;

    // The line that operator() writes, with its LF.
    void formatLine(JsonLine& line, syslog::TimePoint time, const syslog::InterfaceSource& source,
                    const syslog::AddrPort& peer, std::string_view message, bool truncated = false) const;

private:
    void layOut(JsonLine& line, const PreparedMessage& message) const;

    bool hexDump;
    ConsoleOutput* output;
    MessagePreparer preparer;
};

} // namespace kestrun
