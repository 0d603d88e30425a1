/*
 * Cleans message text, either in place or into a work buffer. Trailing control octets are trimmed
 * first, and plain ASCII is returned as it is. Otherwise a single compacting pass drops NUL octets
 * and the first byte-order mark, and for a named charset it converts everything from the first
 * non-ASCII octet through Boost.Locale, then scans on.
 */
#include "syslog/utils/kestrun/output/TextNormalizer.hpp"

#include <algorithm>

#include <boost/locale/encoding.hpp>

#include "tolvar/OctetScan.hpp"

namespace kestrun {
namespace {

constexpr unsigned char byteOrderMark[] = {0xEF, 0xBB, 0xBF};

std::string_view withoutTrailingControls(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.back()) < 0x20)
        text.remove_suffix(1);
    return text;
}

bool byteOrderMarkAt(const std::string& text, std::size_t position) {
    return position + 3 <= text.size() && static_cast<unsigned char>(text[position]) == byteOrderMark[0] &&
           static_cast<unsigned char>(text[position + 1]) == byteOrderMark[1] &&
           static_cast<unsigned char>(text[position + 2]) == byteOrderMark[2];
}

} // namespace

void TextNormalizer::configure(const std::string& name) {
    charset = name;
    utf8Input = name.empty();
}

bool TextNormalizer::convertRest(std::string& text, std::size_t from) const {
    try {
        // With `skip`, octets that cannot be converted are left out rather than raising a
        // conversion error.
        auto converted = boost::locale::conv::to_utf<char>(text.data() + from, text.data() + text.size(), charset,
                                                           boost::locale::conv::skip);
        text.replace(from, std::string::npos, converted);
        return true;
    } catch (const boost::locale::conv::conversion_error&) {
        return false;
    } catch (const boost::locale::conv::invalid_charset_error&) {
        return false;
    }
}

TextNormalizer::Cleaned TextNormalizer::clean(std::string_view text, std::string& work) const {
    const auto trimmed = withoutTrailingControls(text);
    // Plain ASCII needs only the trim, so the result views the caller's own text and nothing is
    // copied.
    if (tolvar::isPlainAscii(trimmed)) return {trimmed, true};
    work.assign(trimmed);
    clean(work);
    return {work, false};
}

void TextNormalizer::clean(std::string& text) const {
    text.resize(withoutTrailingControls(text).size());

    // Plain ASCII without NUL, by far the most common text, is kept as it is.
    const auto first = std::find_if(text.begin(), text.end(),
                                    [](char c) { return c == '\0' || static_cast<unsigned char>(c) >= 0x80; });
    if (first == text.end()) return;

    bool bomSeen = false;
    bool utf8Confirmed = false;
    // `out` trails `in`: octets before `first` are already in place, and each kept octet is copied
    // back to `out`, which never passes `in`.
    std::size_t out = static_cast<std::size_t>(first - text.begin());
    for (std::size_t in = out; in < text.size();) {
        const auto octet = static_cast<unsigned char>(text[in]);
        if (octet == 0x00) {
            ++in;
            continue;
        }
        if (octet < 0x80) {
            text[out++] = text[in++];
            continue;
        }
        if (!bomSeen && byteOrderMarkAt(text, in)) {
            in += 3;
            bomSeen = utf8Confirmed = true;
            continue;
        }
        // Once a byte-order mark or an earlier conversion has confirmed UTF-8, or when input is
        // taken as UTF-8, non-ASCII octets pass through unchanged.
        if (utf8Confirmed || utf8Input || charset.empty()) {
            utf8Confirmed = true;
            text[out++] = text[in++];
            continue;
        }
        // The first octet that needs conversion: the rest of the text is converted at once, written
        // from the current output position, and scanned on under the same rules.
        text.erase(out, in - out);
        // The erase closes the gap so the converted text starts at `out`, and marking UTF-8
        // confirmed stops it from being converted again.
        utf8Confirmed = true;
        // On an unknown charset or a failed conversion, everything from `out` on is dropped.
        if (!convertRest(text, out)) {
            text.resize(out);
            return;
        }
        in = out;
    }
    // Cuts off the tail freed by the skipped NUL octets and byte-order mark.
    text.resize(out);
}

} // namespace kestrun
