#pragma once

#include <string>
#include <string_view>

namespace kestrun {

// Cleans message text before it is printed: drops trailing control octets, NUL octets and the first
// UTF-8 byte-order mark, and converts from a named character set to UTF-8 from the first octet that
// is not ASCII on. Shared by every thread of the output: configured once, before the first cleaning,
// it is read-only, and any number of threads may clean at once.
class TextNormalizer {
public:
    struct Cleaned {
        std::string_view text;
        bool plainAscii; // known to hold only octets 01 to 7F; false when not looked at
    };

    void configure(const std::string& charset); // empty: input is taken as UTF-8
    void clean(std::string& text) const;
    // The cleaned text: a part of `text` itself when cleaning only trims it (plain ASCII, by far the
    // most common text), otherwise `work`, which then holds the cleaned copy.
    Cleaned clean(std::string_view text, std::string& work) const;

private:
    // Converts text[from..] from `charset` to UTF-8 in place; false when the character set is unknown.
    bool convertRest(std::string& text, std::size_t from) const;

    std::string charset;
    bool utf8Input = true;
};

} // namespace kestrun
