#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrun {

// Appends to `out` the longest start of the well-formed UTF-8 `text` that takes at most `columns`
// columns on a terminal, never splitting a character; returns the columns it takes. Wide characters
// (CJK, emoji) take two columns and combining marks none, as wcwidth() says in a UTF-8 locale; a
// character that wcwidth() does not know as printable is shown as '?'. When `utf8` is false (the
// terminal cannot show UTF-8), every character beyond ASCII is shown as '?'.
std::size_t appendCut(std::string& out, std::string_view text, std::size_t columns, bool utf8);

// The columns that all of `text` takes, counted as appendCut() does.
std::size_t displayWidth(std::string_view text, bool utf8);

// `text` cut to `columns` and padded with spaces to exactly that width; right-aligned when `right`.
std::string fitted(std::string_view text, std::size_t columns, bool utf8, bool right = false);

} // namespace kestrun
