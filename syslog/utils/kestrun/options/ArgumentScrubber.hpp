#pragma once

#include <string>

#include <boost/program_options/parsers.hpp>

namespace kestrun {

// Overwrites, in the process's own argument vector, the characters of every value given to `option`,
// so that other local users cannot read it from the process list (/proc/<pid>/cmdline, ps).
// The parsed options keep their copies; only the argument vector changes.
void hideOptionValue(int argc, char** argv, const boost::program_options::parsed_options& parsed,
                     const std::string& option);

} // namespace kestrun
