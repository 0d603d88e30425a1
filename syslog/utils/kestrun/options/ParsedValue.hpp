#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/any.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/program_options/value_semantic.hpp>

#include "syslog/core/OptionReading.hpp"

namespace kestrun {

// The value of an option with a syntax of its own (a listener URL, an access rule, a limit): `parse`
// turns the text into the value the option holds, or throws std::invalid_argument saying what is wrong,
// which becomes Boost's "the argument ('x') for option '--allow' is invalid: <what is wrong>".
// A repeatable option holds a std::vector<Item>, one element per occurrence in the order given; any other
// may be given once. It is read back with as<Item>() or as<std::vector<Item>>().
//
// Boost's typed_value would need the item to be readable from a stream, which these are not, so this
// is a value semantic of its own: one token per occurrence, no default.
template <typename Item, bool repeatable>
class ParsedValue : public boost::program_options::value_semantic_codecvt_helper<char> {
public:
    using Parser = Item (*)(std::string_view);

    ParsedValue(Parser parser, std::string valueName)
        : parse(parser)
        , valueName(std::move(valueName)) {}

    std::string name() const override { return valueName; }
    unsigned min_tokens() const override { return 1; }
    unsigned max_tokens() const override { return 1; }
    bool is_composing() const override { return false; }
    bool is_required() const override { return false; }
    bool apply_default(boost::any&) const override { return false; }
    void notify(const boost::any&) const override {}

protected:
    void xparse(boost::any& store, const std::vector<std::string>& tokens) const override {
        namespace validators = boost::program_options::validators;
        if constexpr (!repeatable) validators::check_first_occurrence(store);
        const std::string& text = validators::get_single_string(tokens);
        Item item = parseOrExplain(text);
        if constexpr (repeatable) {
            if (store.empty()) store = std::vector<Item>();
            boost::any_cast<std::vector<Item>&>(store).push_back(std::move(item));
        } else {
            store = std::move(item);
        }
    }

private:
    Item parseOrExplain(const std::string& text) const {
        try {
            return parse(text);
        } catch (const std::invalid_argument& problem) {
            throw syslog::invalidValue("", text, problem.what());
        }
    }

    Parser parse;
    std::string valueName; // what the help shows after the option's name
};

// Made like boost::program_options::value<T>(): the options description takes ownership.
template <typename Item>
ParsedValue<Item, false>* parsedValue(Item (*parser)(std::string_view), const std::string& valueName) {
    return new ParsedValue<Item, false>(parser, valueName);
}

template <typename Item>
ParsedValue<Item, true>* parsedValues(Item (*parser)(std::string_view), const std::string& valueName) {
    return new ParsedValue<Item, true>(parser, valueName);
}

} // namespace kestrun
