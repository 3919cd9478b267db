// Little-endian bytes built by hand from a format's offsets, for golden-byte
// tests that must not share code with the encoders they check.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/digest.h"
#include "codec/encoding.h"

namespace quend::support {

struct ByteBuilder {
    std::vector<std::uint8_t> bytes;

    ByteBuilder& le(unsigned __int128 v, std::size_t width) {
        for (std::size_t i = 0; i < width; i++)
            bytes.push_back(std::uint8_t(v >> (8 * i)));
        return *this;
    }
    ByteBuilder& u8(std::uint8_t v) { return le(v, 1); }
    ByteBuilder& u16(std::uint16_t v) { return le(v, 2); }
    ByteBuilder& u32(std::uint32_t v) { return le(v, 4); }
    ByteBuilder& u64(std::uint64_t v) { return le(v, 8); }
    ByteBuilder& u128(unsigned __int128 v) { return le(v, 16); }
    ByteBuilder& raw(std::span<const std::uint8_t> b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    ByteBuilder& text(std::string_view s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    ByteBuilder& zeros(std::size_t n) {
        bytes.insert(bytes.end(), n, 0);
        return *this;
    }
    std::size_t size() const { return bytes.size(); }
};

// `n` recognisable bytes: seed, seed + step, seed + 2 * step, ... (mod 256).
inline std::vector<std::uint8_t> seededBytes(std::size_t n, std::uint8_t seed, std::uint8_t step = 1) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; i++)
        v[i] = std::uint8_t(seed + step * i);
    return v;
}

// A recognisable 32-byte hash: seed, seed + 1, ...
inline std::array<std::uint8_t, 32> hashOf(std::uint8_t seed) {
    std::array<std::uint8_t, 32> h{};
    auto bytes = seededBytes(h.size(), seed);
    std::copy(bytes.begin(), bytes.end(), h.begin());
    return h;
}

// The bytes with their trailing SHA-256 (over the bytes before
// `digest_offset`) recomputed, so that a test can change one field of a
// record and still pass the checksum.
inline std::vector<std::uint8_t> resealed(std::vector<std::uint8_t> bytes, std::size_t digest_offset) {
    auto sum = digest::sha256(std::span<const std::uint8_t>(bytes).first(digest_offset));
    std::copy(sum.begin(), sum.end(), bytes.begin() + std::ptrdiff_t(digest_offset));
    return bytes;
}

// A byte vector as the span the decoders take.
inline std::span<const std::uint8_t> bytesOf(const std::vector<std::uint8_t>& b) {
    return {b.data(), b.size()};
}

// The little-endian 64-bit integer at `at` of some bytes held in a string.
inline std::uint64_t u64At(const std::string& s, std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; i++)
        v |= std::uint64_t(std::uint8_t(s[at + i])) << (8 * i);
    return v;
}

// Lowercase hex of some bytes, for expected file names and texts.
inline std::string hexOf(std::span<const std::uint8_t> bytes) {
    std::string s(2 * bytes.size(), '\0');
    encoding::hexEncode(bytes, s);
    return s;
}

} // namespace quend::support
