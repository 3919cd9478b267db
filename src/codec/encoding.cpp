/*
 * Converts bytes to and from lowercase hex and padded base64, writing only into spans the caller
 * has sized. The encoders assert an exact output size. The decoders report bad input by returning
 * false or nullopt. Base64 works in quads: three bytes pack into a 24-bit word, which is read back
 * out as four 6-bit alphabet indices. Decoding reverses this, allowing padding only in the last
 * quad.
 */
#include "codec/encoding.h"

#include "base/invariant.h"

namespace quend::encoding {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";
constexpr char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int b64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

} // namespace

void hexEncode(std::span<const std::uint8_t> bytes, std::span<char> out) {
    QD_ASSERT(out.size() == 2 * bytes.size());
    for (std::size_t i = 0; i < bytes.size(); i++) {
        // High nibble first: byte 0x3c becomes '3' then 'c'.
        out[2 * i] = hex_digits[bytes[i] >> 4];
        out[2 * i + 1] = hex_digits[bytes[i] & 0xf];
    }
}

bool hexDecode(std::string_view text, std::span<std::uint8_t> out) {
    // The length is checked before any write, but a bad digit found midway leaves the bytes before
    // it already written to out.
    if (text.size() != out.size() * 2) return false;
    for (std::size_t i = 0; i < out.size(); i++) {
        int hi = hexValue(text[2 * i]);
        int lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // For example, "a7" gives 10 << 4 | 7 = 0xa7.
        out[i] = std::uint8_t(hi << 4 | lo);
    }
    return true;
}

// Rounds up to whole quads: n = 4 gives 6 / 3 * 4 = 8, one full quad plus one padded quad.
std::size_t base64EncodedSize(std::size_t n) { return (n + 2) / 3 * 4; }

void base64Encode(std::span<const std::uint8_t> bytes, std::span<char> out) {
    QD_ASSERT(out.size() == base64EncodedSize(bytes.size()));
    std::size_t o = 0;
    // Character k takes bits 18 - 6k and up of the 24-bit word; positions at or past `chars`
    // become '='.
    auto quad = [&](std::uint32_t v, int chars) {
        for (int k = 0; k < 4; k++)
            out[o++] = k < chars ? b64_alphabet[(v >> (18 - 6 * k)) & 63] : '=';
    };
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3)
        quad(std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2], 4);
    std::size_t rest = bytes.size() - i;
    // One leftover byte carries 8 bits, so two characters are needed. For example, 0x4d gives
    // indices 19 and 16, followed by two '='.
    if (rest == 1) quad(std::uint32_t(bytes[i]) << 16, 2);
    if (rest == 2) quad(std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8, 3);
    QD_ASSERT(o == out.size());
}

// An upper bound that ignores padding: a single padded quad counts as 3 here, yet decodes to 1 or
// 2 bytes.
std::size_t base64DecodedMaxSize(std::size_t text_size) { return text_size / 4 * 3; }

std::optional<std::size_t> base64Decode(std::string_view text, std::span<std::uint8_t> out) {
    // An empty text passes this check, skips the loop and decodes to 0 bytes.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t o = 0;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        // Padding is recognised only in the last quad. A '=' anywhere else, or one at position 2
        // without one at position 3, reaches b64Value and is refused.
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        int v[4];
        for (int k = 0; k < 4 - pad; k++) {
            v[k] = b64Value(text[i + k]);
            if (v[k] < 0) return std::nullopt;
        }
        for (int k = 4 - pad; k < 4; k++)
            v[k] = 0;
        std::uint32_t w = std::uint32_t(v[0]) << 18 | std::uint32_t(v[1]) << 12 | std::uint32_t(v[2]) << 6 |
                          std::uint32_t(v[3]);
        // Bits below the last whole byte must be zero, so every byte string
        // has exactly one accepted encoding.
        if (pad == 2 && (w & 0xffff) != 0) return std::nullopt;
        if (pad == 1 && (w & 0xff) != 0) return std::nullopt;
        std::size_t n = std::size_t(3 - pad);
        // o never exceeds out.size(), so this subtraction cannot wrap, and the check runs before
        // the first byte of the group is written.
        if (out.size() - o < n) return std::nullopt;
        out[o++] = std::uint8_t(w >> 16);
        if (n > 1) out[o++] = std::uint8_t(w >> 8);
        if (n > 2) out[o++] = std::uint8_t(w);
    }
    return o;
}

} // namespace quend::encoding
