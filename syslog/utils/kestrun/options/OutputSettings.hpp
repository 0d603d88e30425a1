#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

#include "syslog/core/AddressRange.hpp"
#include "syslog/format/PriorityNames.hpp"
#include "syslog/utils/kestrun/options/KafkaOptions.hpp"

namespace re2 {
class RE2;
}

namespace kestrun {

// How each message is laid out: the block (--tmst, --no-from, --hex, --term, --pri) or, with --json, one
// line of JSON; in both, its text cleaned and, with --enc, converted from a character set.
struct FormatSettings {
    bool json = false;
    bool timestamp = false; // the timestamp line of the block
    bool hideFrom = false;  // no "From" line
    bool hex = false;       // the octets in hexadecimal in place of the text
    bool priority = false;  // the decoded facility.severity at the end of the "From" line
    std::string terminator; // after the text; at most 10 characters
    std::string charset;    // of the messages' text; empty: UTF-8
    // The messages go to a terminal: ESC, the C1 controls and the bidirectional-text controls of a
    // message are shown in visible form instead of reaching it, where a sender could drive it or make
    // its text read otherwise than it is.
    bool escapeControls = false;
};

// Which messages are shown (the filter options); a message is shown when it passes every filter given.
struct FilterSettings {
    std::vector<syslog::AddressRange> peers; // empty: every peer
    std::optional<unsigned> leastSevere;     // the highest severity number shown
    std::optional<syslog::FacilitySet> facilities;
    std::shared_ptr<const re2::RE2> pattern; // null: every text

    bool given() const { return !peers.empty() || leastSevere || facilities || pattern; }
};

// Messages written into files instead of standard output (--output).
struct FileOutputSettings {
    // The path of each message's file, with its fields ({peer}, {host}, {date}, {proto}) still to fill.
    std::string pathPattern;
    std::size_t maxOpenFiles = 512;      // the least recently written file is closed to open another
    std::chrono::seconds idleClose{300}; // a file not written for this long is closed
};

// Everything the output of a run is made from, read from the options once at start.
struct OutputSettings {
    FormatSettings format;
    FilterSettings filter;
    std::optional<FileOutputSettings> files; // nothing: standard output
    std::optional<KafkaSettings> kafka;      // with --kafka, in place of standard output
};

// `standardOutputIsTerminal`: whether the messages that go to standard output reach a terminal.
OutputSettings outputSettings(const boost::program_options::variables_map& options, bool standardOutputIsTerminal);

// The "File output options" group: --output PATH and --output-files N.
boost::program_options::options_description makeFileOutputOptions(unsigned lineLength, unsigned minDescriptionLength);

} // namespace kestrun
