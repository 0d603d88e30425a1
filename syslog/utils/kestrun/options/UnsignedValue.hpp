#pragma once

#include <charconv>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/program_options/errors.hpp>
#include <boost/program_options/value_semantic.hpp>

namespace kestrun {

// The value of an option that takes an unsigned number: decimal digits only, no sign and no spaces, and
// within the range of T. Anything else, "-1" or "65536" for a 16-bit port among them, is Boost's
// "the argument ('-1') for option '--port' is invalid" instead of a value that wrapped round. The value is
// stored as a plain T, so it is read back with as<T>() like any other.
template <typename T> class UnsignedValue : public boost::program_options::typed_value<T> {
    static_assert(std::is_unsigned_v<T>);

public:
    UnsignedValue()
        : boost::program_options::typed_value<T>(nullptr) {}

    void xparse(boost::any& store, const std::vector<std::string>& tokens) const override {
        namespace validators = boost::program_options::validators;
        validators::check_first_occurrence(store);
        const std::string& text = validators::get_single_string(tokens);
        T number{};
        const auto end = text.data() + text.size();
        const auto [stop, error] = std::from_chars(text.data(), end, number);
        if (text.empty() || error != std::errc() || stop != end)
            throw boost::program_options::invalid_option_value(text);
        store = number;
    }
};

// Made like boost::program_options::value<T>(): the options description takes ownership.
template <typename T> UnsignedValue<T>* unsignedValue() {
    return new UnsignedValue<T>();
}

} // namespace kestrun
