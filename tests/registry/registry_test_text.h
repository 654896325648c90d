// Small helpers for registry tests: UTF-16 literals to bytes and back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tq58::test {

// Splits each UTF-16 unit into low byte, then high byte, the order REG_SZ data has in the
// registry. For example, u"7" with withNul gives 37 00 00 00.
inline std::vector<std::uint8_t> wideBytes(std::u16string_view text, bool withNul)
{
    std::vector<std::uint8_t> out;
    for (char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    if (withNul) {
        out.push_back(0);
        out.push_back(0);
    }
    return out;
}

// Low byte first, so 0xABCD becomes CD AB 00 00.
inline std::vector<std::uint8_t> dwordBytes(std::uint32_t v)
{
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

} // namespace tq58::test
