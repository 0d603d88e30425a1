/*
 * Builds the program_options errors that report a bad option value, and reads option text in two
 * ways. One resolves a wide path to its canonical form, and one upper-cases text in the classic
 * locale. A path that cannot be resolved is thrown as the option's invalid-value error.
 */
#include "syslog/core/OptionReading.hpp"

#include <algorithm>
#include <locale>
#include <system_error>

#include <boost/locale/encoding_utf.hpp>

namespace po = boost::program_options;

namespace syslog {

po::validation_error invalidValue(const std::string& option) {
    return po::validation_error(po::validation_error::invalid_option_value, option, "", 0);
}

po::invalid_option_value invalidValue(const std::string& option, const std::string& value, const std::string& reason) {
    po::invalid_option_value error(value);
    // The reason is appended to the template itself, so the parser still fills in the value and
    // option placeholders that come before it.
    error.m_error_template += ": " + reason;
    if (!option.empty()) error.add_context(option, "", 0);
    return error;
}

std::filesystem::path resolvePathOption(const po::variables_map& options, const std::string& option) {
    const auto& wide = options[option].as<std::wstring>();
    if (wide.empty()) return {};
    const std::filesystem::path typed(boost::locale::conv::utf_to_utf<char>(wide));
    std::error_code error;
    // This error_code overload reports a missing file instead of throwing filesystem_error, so the
    // failure surfaces under the option's name.
    auto resolved = std::filesystem::canonical(typed, error);
    if (error) throw invalidValue(option);
    return resolved;
}

std::string upperCaseOption(const po::variables_map& options, const std::string& option) {
    auto text = options[option].as<std::string>();
    // The classic locale keeps the result the same under any user locale: "udp" becomes "UDP".
    const auto& classic = std::locale::classic();
    std::transform(text.begin(), text.end(), text.begin(), [&](char c) { return std::toupper(c, classic); });
    return text;
}

} // namespace syslog
