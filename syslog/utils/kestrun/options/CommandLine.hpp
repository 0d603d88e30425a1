#pragma once

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

namespace kestrun {

// The option table of the original groups; the parse adds the utility, output and receiver options.
boost::program_options::options_description makeOptionsDescription();

// Parses the command line into the options map. Prints the help and ends the process with status 1
// when help is asked for; prints the version line and ends it with status 0 when version is. Leaves
// the access rules in the map as one ordered list (syslog::accessRulesEntry). Sets up the logger from
// log-lvl and logs the version line. The value of pwd is overwritten in `argv` afterwards, so that the
// process list does not show the password.
boost::program_options::variables_map parseCommandLine(int argc, char** argv,
                                                       boost::program_options::options_description& description);

// The first line of the help: the program, its version and the maker's notice.
void printVersion();

void printUsage(const boost::program_options::options_description& description);

} // namespace kestrun
