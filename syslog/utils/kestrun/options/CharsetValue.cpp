#include "syslog/utils/kestrun/options/CharsetValue.hpp"

#include <boost/locale/encoding.hpp>

namespace kestrun {

bool knowsCharset(const std::string& name) {
    // The converter opens the character set for each conversion: converting one octet is the check.
    try {
        boost::locale::conv::to_utf<char>("a", name, boost::locale::conv::skip);
        return true;
    } catch (const boost::locale::conv::invalid_charset_error&) {
        return false;
    }
}

} // namespace kestrun
