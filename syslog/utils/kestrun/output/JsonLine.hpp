#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

#include <fmt/format.h>

namespace kestrun {

// A JSON line while it is put together, in a buffer that is kept from one line to the next. A line is
// made of a few dozen short pieces, so each append is a check for room and a copy whose length is often
// known at compile time. The appends are always inlined: left to itself the compiler calls them from a
// long layout, and every constant piece then costs a call to memcpy.
class JsonLine {
public:
    void clear() noexcept { length = 0; }
    std::string_view view() const noexcept { return {buffer.get(), length}; }

    // `text` must not lie in the line itself, which growing may move.
    [[gnu::always_inline]] void append(std::string_view text) {
        if (text.empty()) return; // an empty view may hold no address, which memcpy may not be given
        std::memcpy(room(text.size()), text.data(), text.size());
        length += text.size();
    }

    [[gnu::always_inline]] void append(char c) {
        *room(1) = c;
        ++length;
    }

    // `text` between quotes, as it is: the caller knows it needs no escaping.
    [[gnu::always_inline]] void appendQuoted(std::string_view text) {
        char* at = room(text.size() + 2);
        at[0] = '"';
        if (!text.empty()) std::memcpy(at + 1, text.data(), text.size());
        at[text.size() + 1] = '"';
        length += text.size() + 2;
    }

    void appendNumber(unsigned long long number) {
        const fmt::format_int text(number);
        append({text.data(), text.size()});
    }

private:
    // Where `more` octets go, with room made for them.
    [[gnu::always_inline]] char* room(std::size_t more) {
        if (more > capacity - length) grow(more);
        return buffer.get() + length;
    }
    void grow(std::size_t more);

    std::unique_ptr<char[]> buffer;
    std::size_t capacity = 0;
    std::size_t length = 0; // octets of the line so far, at the start of `buffer`
};

} // namespace kestrun
