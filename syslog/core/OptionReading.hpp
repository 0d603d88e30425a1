#pragma once

#include <filesystem>
#include <string>

#include <boost/program_options/errors.hpp>
#include <boost/program_options/variables_map.hpp>

namespace syslog {

// The error of an option whose value fails a check: "the argument for option 'port' is invalid".
boost::program_options::validation_error invalidValue(const std::string& option);

// The same error quoting the value and saying what is wrong with it: "the argument ('tcp://::1:601') for
// option 'listen' is invalid: the address must be ...". With an empty `option`, the option parser names
// the option as it was typed when the error passes through it.
boost::program_options::invalid_option_value invalidValue(const std::string& option, const std::string& value,
                                                          const std::string& reason);

// The canonical absolute path of the existing file or directory that the (wide, path) option names;
// an empty text stays empty. Anything else is an invalid value of the option.
std::filesystem::path resolvePathOption(const boost::program_options::variables_map& options,
                                        const std::string& option);

// The option's text in upper case (classic locale).
std::string upperCaseOption(const boost::program_options::variables_map& options, const std::string& option);

} // namespace syslog
