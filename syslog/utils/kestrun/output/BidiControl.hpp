#pragma once

#include <cstddef>
#include <string_view>

namespace kestrun {

// The bidirectional-text control (U+202A to U+202E, U+2066 to U+2069) whose UTF-8 form starts at
// `text[at]`, or 0 when none does. Such a control reorders what a terminal shows after it, so that a
// sender could make its text read otherwise than it is: a view of outside text shows it as `\u202E`.
// Never reads past the end; its UTF-8 form is three octets long.
char32_t bidiControlAt(std::string_view text, std::size_t at) noexcept;

} // namespace kestrun
