/*
 * Changes text between code page 932, UTF-16 and UTF-8. One iconv loop serves both directions and
 * sees only raw bytes, so UTF-16 text is laid out as little-endian byte pairs before it or rebuilt
 * from them after it. The UTF-8 routines take UTF-16 as their middle step, so the same replacement
 * rules hold on that path.
 */
#include "win32/ansi_text.h"

#include "kernel/wide_text.h"

#include <iconv.h>

#include <cerrno>
#include <vector>

namespace tq58::sim::win32 {

namespace {

// Converts with iconv, replacing what cannot be converted one input unit at
// a time: `unitBytes` input bytes are skipped and `replacement` is written.
std::string convert(const char *to, const char *from, std::string_view input, std::size_t unitBytes,
                    std::string_view replacement)
{
    iconv_t converter = iconv_open(to, from);
    if (converter == reinterpret_cast<iconv_t>(-1))
        return std::string();
    std::string output;
    std::vector<char> buffer(input.size() * 4 + 16);
    char *in = const_cast<char *>(input.data());
    std::size_t inLeft = input.size();
    while (inLeft > 0) {
        char *out = buffer.data();
        std::size_t outLeft = buffer.size();
        std::size_t result = iconv(converter, &in, &inLeft, &out, &outLeft);
        output.append(buffer.data(), static_cast<std::size_t>(out - buffer.data()));
        if (result == static_cast<std::size_t>(-1)) {
            // A full buffer is not bad input: iconv has already moved `in` and `inLeft` past what
            // it converted, so the loop goes on without writing a replacement.
            if (errno == E2BIG)
                continue;
            // An invalid or incomplete sequence: replace one unit.
            std::size_t skip = inLeft < unitBytes ? inLeft : unitBytes;
            in += skip;
            inLeft -= skip;
            output.append(replacement);
        }
    }
    iconv_close(converter);
    return output;
}

std::string wideBytes(std::u16string_view wide)
{
    std::string bytes;
    bytes.reserve(wide.size() * 2);
    for (char16_t c : wide) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return bytes;
}

std::u16string fromWideBytes(const std::string &bytes)
{
    std::u16string wide;
    // Pairs are read low byte first, so 42 30 becomes U+3042; the unsigned casts keep a byte such
    // as 0x82 from sign-extending into the high half.
    for (std::size_t index = 0; index + 1 < bytes.size(); index += 2)
        wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[index]) |
                                             (static_cast<unsigned char>(bytes[index + 1]) << 8)));
    return wide;
}

} // namespace

std::u16string ansiToWide(std::string_view ansi)
{
    // FD FF is U+FFFD in UTF-16LE: the replacement must already be in the target encoding, since
    // it is appended to the output unconverted.
    return fromWideBytes(convert("UTF-16LE", "CP932", ansi, 1, std::string("\xFD\xFF", 2)));
}

std::string wideToAnsi(std::u16string_view wide)
{
    return convert("CP932", "UTF-16LE", wideBytes(wide), 2, "?");
}

std::string ansiToUtf8(std::string_view ansi)
{
    return wide::toUtf8(ansiToWide(ansi));
}

std::string utf8ToAnsi(std::string_view utf8)
{
    return wideToAnsi(wide::fromUtf8(utf8));
}

} // namespace tq58::sim::win32
