// Cosine distance validation and its SSE kernel; see vector.h for the order
// of checks and the summation scheme. SSE2 is part of x86-64, so the kernel
// needs no run-time dispatch and no extra compiler flags.
#include "sqlite/vector.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <emmintrin.h>

namespace quend::vector {

// Elements are loaded straight from the bytes as native floats.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr std::size_t element_size = 4;
constexpr std::size_t block_elements = 16; // four vectors of four lanes

// Four single-precision accumulator vectors of one sum.
struct Accumulator {
    __m128 v[4];
};

double horizontalSum(const Accumulator& acc) {
    __m128 sum = _mm_add_ps(_mm_add_ps(acc.v[0], acc.v[1]), _mm_add_ps(acc.v[2], acc.v[3]));
    __m128d low = _mm_cvtps_pd(sum);                      // lanes 0 and 1
    __m128d high = _mm_cvtps_pd(_mm_movehl_ps(sum, sum)); // lanes 2 and 3
    __m128d pair = _mm_add_pd(low, high);
    return _mm_cvtsd_f64(_mm_add_sd(pair, _mm_unpackhi_pd(pair, pair)));
}

float loadFloat(const std::uint8_t* p) {
    float f;
    std::memcpy(&f, p, sizeof f);
    return f;
}

} // namespace

Sums cosineDistanceSimd(const std::uint8_t* a, const std::uint8_t* b, std::size_t count) {
    Accumulator dot, norm_a, norm_b;
    for (int j = 0; j < 4; ++j)
        dot.v[j] = norm_a.v[j] = norm_b.v[j] = _mm_setzero_ps();

    std::size_t i = 0;
    for (; count - i >= block_elements; i += block_elements) {
        for (int j = 0; j < 4; ++j) {
            std::size_t offset = (i + 4 * std::size_t(j)) * element_size;
            __m128 va = _mm_loadu_ps(reinterpret_cast<const float*>(a + offset));
            __m128 vb = _mm_loadu_ps(reinterpret_cast<const float*>(b + offset));
            dot.v[j] = _mm_add_ps(dot.v[j], _mm_mul_ps(va, vb));
            norm_a.v[j] = _mm_add_ps(norm_a.v[j], _mm_mul_ps(va, va));
            norm_b.v[j] = _mm_add_ps(norm_b.v[j], _mm_mul_ps(vb, vb));
        }
    }

    Sums sums{horizontalSum(dot), horizontalSum(norm_a), horizontalSum(norm_b)};
    for (; i < count; ++i) {
        double x = loadFloat(a + i * element_size);
        double y = loadFloat(b + i * element_size);
        sums.dot += x * y;
        sums.norm_a += x * x;
        sums.norm_b += y * y;
    }
    return sums;
}

Distance cosineDistanceBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    auto failed = [](Failure f) { return Distance{0.0, f}; };
    if (a.size() != b.size()) return failed(Failure::DimensionMismatch);
    if (a.empty()) return failed(Failure::EmptyVector);
    if (a.size() % element_size != 0) return failed(Failure::LengthNotMultipleOfFour);

    Sums s = cosineDistanceSimd(a.data(), b.data(), a.size() / element_size);
    if (!std::isfinite(s.dot) || !std::isfinite(s.norm_a) || !std::isfinite(s.norm_b))
        return failed(Failure::NonFiniteElement);
    // A zero vector has no direction; any distance reported for it would be
    // an invention.
    if (s.norm_a == 0.0 || s.norm_b == 0.0) return failed(Failure::ZeroMagnitude);
    return Distance{1.0 - s.dot / std::sqrt(s.norm_a * s.norm_b), Failure::None};
}

} // namespace quend::vector
