// A fixed set of N bits: one bit per member position (N = 9) or per window
// cell (N = window slots). No allocation; clearing touches N / 8 bytes.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "base/invariant.h"

namespace quend::bit_set {

template <std::size_t N> struct BitSet {
    static constexpr std::size_t word_count = (N + 63) / 64;
    std::array<std::uint64_t, word_count> words;

    void clear() { words.fill(0); }

    void insert(std::size_t i) {
        QD_ASSERT(i < N);
        words[i / 64] |= std::uint64_t{1} << (i % 64);
    }

    bool contains(std::size_t i) const {
        QD_ASSERT(i < N);
        return (words[i / 64] >> (i % 64)) & 1;
    }

    std::size_t count() const {
        std::size_t n = 0;
        for (std::uint64_t w : words)
            n += static_cast<std::size_t>(std::popcount(w));
        return n;
    }
};

} // namespace quend::bit_set
