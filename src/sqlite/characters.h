// How SQLite splits UTF-8 text into characters, and what each one decodes
// to, for the built-ins that must answer exactly as SQLite's own: a lead
// byte of 0xc0 or above takes every continuation byte after it (however
// many; overlong and surrogate forms decode to U+FFFD), and any other byte,
// a stray continuation byte included, stands alone. Nothing here rejects
// broken UTF-8: SQLite does not either.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quend::sqlite::characters {

inline constexpr bool isContinuation(std::uint8_t b) { return (b & 0xc0) == 0x80; }

// The length of the character at `z`, which moves past it. A NUL ends a
// character as any byte that is no continuation byte does.
inline std::size_t characterLength(const std::uint8_t*& z) {
    const std::uint8_t* start = z;
    if (*z++ >= 0xc0)
        while (isContinuation(*z))
            z++;
    return std::size_t(z - start);
}

// The bits a lead byte of 0xc0 or above contributes, by its low six bits.
inline constexpr std::uint8_t lead_value[64] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

// The character that starts at text[at], which is below `end`; `at` moves
// past it. A text that ends at its first NUL may pass SIZE_MAX as `end`.
inline std::uint32_t decode(const std::uint8_t* text, std::size_t& at, std::size_t end) {
    std::uint32_t c = text[at++];
    if (c < 0xc0) return c;
    c = lead_value[c - 0xc0];
    while (at < end && isContinuation(text[at]))
        c = (c << 6) + (text[at++] & 0x3f);
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
    return c;
}

// SQLite's reading of one character at `*z` (a text that ends at its first
// NUL), moving past it.
inline std::uint32_t readCharacter(const std::uint8_t*& z) {
    std::size_t at = 0;
    const std::uint32_t c = decode(z, at, SIZE_MAX);
    z += at;
    return c;
}

} // namespace quend::sqlite::characters
