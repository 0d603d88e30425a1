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
class TextNormalizer;

// Prints one block per message: an optional timestamp line (the time of reception), the "From" line,
// then the cleaned text or a hex dump, and the terminator. A copyable value: the receiver's handler
// holds a copy, and every copy shares the normaliser and the output.
class MessagePrinter {
public:
    // `escapeControls`: standard output is a terminal, so ESC, the C1 controls and the bidirectional-text
    // controls of a message are shown in visible form instead of reaching the terminal, where a sender
    // could drive it or make its text read otherwise than it is.
    MessagePrinter(const boost::program_options::variables_map& options, TextNormalizer& normalizer,
                   ConsoleOutput& output, bool escapeControls);

    // The reception time is not used: the timestamp line shows the wall clock at the moment of printing.
    void operator()(syslog::TimePoint time, const syslog::InterfaceSource& source, const syslog::AddrPort& peer,
                    std::string_view message) const;

    // operator() in two steps, for a handler that looks at the prepared message before it is printed:
    // prepare() takes the time to show as operator() does, and print() writes the block.
    PreparedMessage prepare(syslog::TimePoint time, const syslog::InterfaceSource& source, const syslog::AddrPort& peer,
                            std::string_view message, bool truncated) const;
    void print(const PreparedMessage& message) const;

    // The block that operator() writes, with `shown` as the time of the timestamp line.
    void formatBlock(std::string& block, syslog::TimePoint shown, const syslog::InterfaceSource& source,
                     const syslog::AddrPort& peer, std::string_view message) const;

private:
    void layOut(std::string& block, const PreparedMessage& message) const;

    bool showTimestamp;
    bool hideFromLine;
    bool hexDump;
    bool showPriority;      // the decoded facility.severity at the end of the "From" line
    std::string terminator; // at most 10 characters
    ConsoleOutput* output;
    bool escapeControls;
    MessagePreparer preparer;
};

} // namespace kestrun
