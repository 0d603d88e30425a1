#pragma once

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

namespace kestrun {

// The option table without the utility options, which the parse adds.
boost::program_options::options_description makeOptionsDescription();

// Parses the command line into the options map. Prints the help and ends the process with status 1
// when help is asked for. Sets up the logger from log-lvl and logs the version line. The value of
// pwd is overwritten in `argv` afterwards, so that the process list does not show the password.
boost::program_options::variables_map parseCommandLine(int argc, char** argv,
                                                       boost::program_options::options_description& description);

void printUsage(const boost::program_options::options_description& description);

} // namespace kestrun
