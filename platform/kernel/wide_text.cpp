/*
 * Converts, folds and compares text as a sequence of 16-bit code units. Folding and both
 * comparisons go through upcase, which maps one unit to one unit, so folding never changes a
 * length and surrogates pass through unchanged. The UTF-8 conversions are where surrogate pairs
 * are joined and split. The functions share no state and return new values, except appendUtf16,
 * which adds to the caller's buffer.
 */
#include "kernel/wide_text.h"

#include <cstdint>

namespace tq58::sim::wide {

char16_t upcase(char16_t c)
{
    if (c >= u'a' && c <= u'z')
        return static_cast<char16_t>(c - 0x20);
    if (c < 0x80)
        return c;
    // 0xF7 is the division sign, which has no case; subtracting 0x20 would turn it into the
    // multiplication sign 0xD7.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7))
        return static_cast<char16_t>(c - 0x20);
    // The capital of this letter lies outside Latin-1, so no fixed distance leads to it.
    if (c == 0xFF)
        return 0x178;
    // 0x3C2, the final sigma, is left as it is: 0x20 below it there is no letter.
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) // Greek small letters
        return static_cast<char16_t>(c - 0x20);
    if (c >= 0x430 && c <= 0x44F) // Cyrillic small letters
        return static_cast<char16_t>(c - 0x20);
    // These letters stand 0x50 above their capitals, not 0x20: 0x451 becomes 0x401.
    if (c >= 0x450 && c <= 0x45F)
        return static_cast<char16_t>(c - 0x50);
    if (c >= 0xFF41 && c <= 0xFF5A) // full-width Latin small letters
        return static_cast<char16_t>(c - 0x20);
    return c;
}

std::u16string fold(std::u16string_view text)
{
    std::u16string folded(text);
    for (char16_t &c : folded)
        c = upcase(c);
    return folded;
}

bool equalIgnoringCase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upcase(a[i]) != upcase(b[i]))
            return false;
    return true;
}

// The first differing unit decides, by its numeric value after any folding. If one text is a
// prefix of the other, the shorter sorts first: "ab" against "abc" gives -1. Units are compared,
// not code points, so a surrogate pair sorts below a unit such as 0xFF41.
int compare(std::u16string_view a, std::u16string_view b, bool ignoreCase)
{
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        char16_t x = ignoreCase ? upcase(a[i]) : a[i];
        char16_t y = ignoreCase ? upcase(b[i]) : b[i];
        if (x != y)
            return static_cast<int>(x) - static_cast<int>(y);
    }
    return static_cast<int>(a.size()) - static_cast<int>(b.size());
}

std::u16string fromWide(const wchar_t *text)
{
    if (text == nullptr)
        return {};
    // The cast relies on wchar_t being 16 bits wide.
    return std::u16string(reinterpret_cast<const char16_t *>(text));
}

// The length comes from the byte count, so no terminator is needed and embedded NULs are kept.
// Seven bytes give three units.
std::u16string fromWide(const wchar_t *text, std::size_t bytes)
{
    if (text == nullptr)
        return {};
    return std::u16string(reinterpret_cast<const char16_t *>(text), bytes / sizeof(char16_t));
}

std::u16string fromUtf8(std::string_view text)
{
    std::u16string out;
    // Enough for the whole result: no sequence gives more units than it has bytes, the longest
    // turning four bytes into two units.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        std::uint32_t cp;
        std::size_t extra;
        if (byte < 0x80) {
            cp = byte;
            extra = 0;
        } else if ((byte & 0xE0) == 0xC0) {
            cp = byte & 0x1F;
            extra = 1;
        } else if ((byte & 0xF0) == 0xE0) {
            cp = byte & 0x0F;
            extra = 2;
        } else if ((byte & 0xF8) == 0xF0) {
            cp = byte & 0x07;
            extra = 3;
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        bool ok = true;
        for (std::size_t k = 1; k <= extra; ++k) {
            // Reached for a sequence cut short by the end of the text or by a byte that is no
            // continuation. Just the lead byte is consumed then, so the rest is examined afresh:
            // E2 82 41 gives U+FFFD twice and then "A".
            if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        if (!ok) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        i += extra + 1;
        // Beyond 16 bits the value is split into a surrogate pair, ten bits each. For 0x1F600 the
        // remainder is 0xF600, which gives 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string toUtf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t cp = text[i];
        // A high surrogate is joined just with a low one directly after it, which is then skipped.
        // Left alone, it takes the three-byte branch: 0xD83D becomes ED A0 BD, which fromUtf8
        // turns back into the same unit.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// The low byte goes first whatever the host's byte order: 0x0416 is appended as 16 04. No
// terminator is added.
void appendUtf16(std::vector<std::uint8_t> &bytes, std::u16string_view text)
{
    for (char16_t c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
}

} // namespace tq58::sim::wide
