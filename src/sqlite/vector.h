// Exact cosine distance between two float32 vectors held as BLOBs.
//
// A vector is its elements as little-endian IEEE-754 single floats, 4 bytes
// each, packed with no header: the layout the vector tables store. The
// bytes are read in place, at any alignment, and nothing is allocated,
// because the distance runs once per candidate row of a search.
//
// Validation runs in a fixed order, so the first problem is the one named:
// equal lengths, a nonzero length, a length that is a multiple of four, then
// (after summing) finite sums, then nonzero norms. Summing before the
// finiteness check means a NaN or infinite element and finite elements
// whose products overflow single precision are caught by the same test.
//
// The kernel keeps single-precision accumulators, so its sums can differ in
// the last bits from a plain double-precision loop; callers compare
// distances against a tolerance, never bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quend::vector {

enum class Failure : std::uint8_t {
    None,
    DimensionMismatch,
    EmptyVector,
    LengthNotMultipleOfFour,
    NonFiniteElement,
    ZeroMagnitude,
};

// 1 − dot / √(norm_a × norm_b), or the first failed check.
struct Distance {
    double value;
    Failure failure;

    bool ok() const { return failure == Failure::None; }
};

Distance cosineDistanceBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// The three sums of one comparison.
struct Sums {
    double dot;
    double norm_a; // |a|²
    double norm_b; // |b|²
};

// Sums over `count` elements read from `a` and `b` (4 × count bytes each).
// SSE, 16 elements per step: each sum keeps four 4-lane single-precision
// accumulators, which are added together in single precision once fewer
// than 16 elements remain; the four lanes are then widened to double and
// added, and the last elements follow one by one in double precision.
Sums cosineDistanceSimd(const std::uint8_t* a, const std::uint8_t* b, std::size_t count);

} // namespace quend::vector
