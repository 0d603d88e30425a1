#pragma once

#include <string>
#include <vector>

#include <boost/program_options/errors.hpp>
#include <boost/program_options/value_semantic.hpp>

namespace kestrun {

// True when the text converter can read text in the character set `name`.
bool knowsCharset(const std::string& name);

// The value of --enc: a character set the text converter knows, or nothing (UTF-8). A name it does not
// know is Boost's "the argument ('klingon') for option '--enc' is invalid" at start, rather than text
// that every message loses from its first octet to convert. Stored as a plain std::string.
class CharsetValue : public boost::program_options::typed_value<std::string> {
public:
    CharsetValue()
        : boost::program_options::typed_value<std::string>(nullptr) {}

    void xparse(boost::any& store, const std::vector<std::string>& tokens) const override {
        namespace validators = boost::program_options::validators;
        validators::check_first_occurrence(store);
        const std::string& name = validators::get_single_string(tokens);
        if (!name.empty() && !knowsCharset(name)) throw boost::program_options::invalid_option_value(name);
        store = name;
    }
};

// Made like boost::program_options::value<T>(): the options description takes ownership.
inline CharsetValue* charsetValue() {
    return new CharsetValue();
}

} // namespace kestrun
