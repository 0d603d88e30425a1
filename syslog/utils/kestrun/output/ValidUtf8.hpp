#pragma once

#include <string>
#include <string_view>

namespace kestrun {

// Appends `text` to `out` without its ill-formed UTF-8: each maximal ill-formed subpart (the longest
// start of a sequence that could still have become a character, or a single octet that cannot start
// one) is left out, and the octets after it are read anew. "x C0 E1 y" gives "xy", "a E1 80 b" gives
// "ab": a broken sequence never takes the good text behind it along.
void appendValidUtf8(std::string& out, std::string_view text);

} // namespace kestrun
