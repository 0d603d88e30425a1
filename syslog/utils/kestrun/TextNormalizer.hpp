#pragma once

#include <mutex>
#include <string>

namespace kestrun {

// Cleans message text before it is printed: drops trailing control octets, NUL octets and the first
// UTF-8 byte-order mark, and converts from a named character set to UTF-8 from the first octet that
// is not ASCII on. Shared by every copy of the printer.
class TextNormalizer {
public:
    void configure(const std::string& charset); // empty: input is taken as UTF-8
    void clean(std::string& text);

private:
    // Converts text[from..] from `charset` to UTF-8 in place; false when the character set is unknown.
    bool convertRest(std::string& text, std::size_t from) const;

    std::mutex mutex; // held for each cleaning and while the settings change
    std::string charset;
    bool utf8Input = true;
};

} // namespace kestrun
