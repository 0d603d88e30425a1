#pragma once

#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvar {

// Questions asked of every octet of every message: where the next delimiter is, whether the text is
// plain ASCII, whether it goes into a JSON string unchanged. Almost every message answers "nowhere" and
// "yes", so the whole text is read, sixteen octets at a time where SSE2 is there (always on x86-64),
// one at a time elsewhere. Each function reads only the octets of its view, allocates nothing and never
// throws.
//
// Each SSE2 loop reads whole blocks; a text that is not a multiple of sixteen long ends with a block
// that overlaps the one before it, which changes no answer: the octets read twice were already found
// not to be what is looked for.

namespace detail {

#if defined(__SSE2__)
inline __m128i blockAt(const char* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// The offset of the first octet whose bit is set in the mask that `hits` gives for its block; the text's
// size when there is none. The text must be at least one block long.
template <typename Hits> std::size_t firstHit(std::string_view text, Hits hits) {
    const char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t at = 0;
    for (; at + 16 <= size; at += 16)
        if (const int mask = hits(blockAt(data + at)); mask != 0)
            return at + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    if (at == size) return size;
    const std::size_t last = size - 16;
    if (const int mask = hits(blockAt(data + last)); mask != 0)
        return last + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    return size;
}
#endif

} // namespace detail

// The offset of the first octet of `text` that is `a`, `b` or `c`; `text.size()` when there is none.
inline std::size_t findFirstOf(std::string_view text, char a, char b, char c) noexcept {
    std::size_t at = 0;
#if defined(__SSE2__)
    if (text.size() >= 16) {
        const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c);
        return detail::firstHit(text, [&](__m128i block) {
            const __m128i found = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, va), _mm_cmpeq_epi8(block, vb)),
                                               _mm_cmpeq_epi8(block, vc));
            return _mm_movemask_epi8(found);
        });
    }
#endif
    for (; at < text.size(); ++at)
        if (text[at] == a || text[at] == b || text[at] == c) break;
    return at;
}

// True when every octet is 01 to 7F: text that needs no conversion and holds no NUL.
inline bool isPlainAscii(std::string_view text) noexcept {
#if defined(__SSE2__)
    if (text.size() >= 16) {
        const __m128i zero = _mm_setzero_si128();
        // As signed octets, 01 to 7F are exactly those above zero.
        return detail::firstHit(text, [&](__m128i block) {
                   return _mm_movemask_epi8(_mm_cmpgt_epi8(block, zero)) ^ 0xFFFF;
               }) == text.size();
    }
#endif
    for (const char c : text) {
        const auto octet = static_cast<unsigned char>(c);
        if (octet == 0 || octet >= 0x80) return false;
    }
    return true;
}

// True when `text` can stand between the quotes of an ASCII JSON string as it is: octets 20 to 7F
// without '"' and '\'.
inline bool isJsonSafe(std::string_view text) noexcept {
#if defined(__SSE2__)
    if (text.size() >= 16) {
        const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
        // As signed octets, those below 20 are the controls and everything from 80 up.
        return detail::firstHit(text, [&](__m128i block) {
                   const __m128i bad =
                       _mm_or_si128(_mm_cmplt_epi8(block, space),
                                    _mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)));
                   return _mm_movemask_epi8(bad);
               }) == text.size();
    }
#endif
    for (const char c : text) {
        const auto octet = static_cast<unsigned char>(c);
        if (octet < 0x20 || octet >= 0x80 || octet == '"' || octet == '\\') return false;
    }
    return true;
}

} // namespace tolvar
