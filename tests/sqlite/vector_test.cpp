// Cosine distance over float32 BLOB bytes: the order of validation, the
// geometry, agreement with a double-precision reference, and the kernel's
// single-precision summation scheme reproduced bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "sqlite/vector.h"

namespace quend::vector {
namespace {

// Elements as little-endian IEEE-754 singles, built byte by byte.
std::vector<std::uint8_t> blobOf(const std::vector<float>& xs) {
    std::vector<std::uint8_t> out;
    for (float x : xs)
        for (int i = 0; i < 4; ++i)
            out.push_back(std::uint8_t(std::bit_cast<std::uint32_t>(x) >> (8 * i)));
    return out;
}

// Deterministic, varied elements in roughly [-2, 2].
std::vector<float> elements(std::size_t n, std::uint32_t seed) {
    std::vector<float> xs(n);
    for (auto& x : xs) {
        seed = seed * 1664525u + 1013904223u;
        x = float(std::int32_t(seed >> 8) - (1 << 23)) / float(1 << 22);
    }
    return xs;
}

double referenceDistance(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += double(a[i]) * double(b[i]);
        na += double(a[i]) * double(a[i]);
        nb += double(b[i]) * double(b[i]);
    }
    return 1.0 - dot / std::sqrt(na * nb);
}

TEST(CosineDistanceBytes, FirstFailedCheck) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    std::vector<std::uint8_t> three(3, 0), five(5, 0), empty;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> a, b;
        Failure failure;
    } cases[] = {
        {"lengths differ", three, blobOf({1}), Failure::DimensionMismatch},
        {"one empty", empty, blobOf({1}), Failure::DimensionMismatch},
        {"both empty", empty, empty, Failure::EmptyVector},
        {"three bytes", three, three, Failure::LengthNotMultipleOfFour},
        {"five bytes", five, five, Failure::LengthNotMultipleOfFour},
        {"nan", blobOf({1, nan}), blobOf({1, 1}), Failure::NonFiniteElement},
        {"inf in the block", blobOf(std::vector<float>(16, 1)),
         blobOf({1, 1, 1, 1, 1, 1, 1, inf, 1, 1, 1, 1, 1, 1, 1, 1}), Failure::NonFiniteElement},
        // Only the single-precision block can overflow; the tail sums in double.
        {"products overflow", blobOf(std::vector<float>(16, 3e38f)), blobOf(std::vector<float>(16, 1)),
         Failure::NonFiniteElement},
        {"nan beats zero", blobOf({0, 0}), blobOf({nan, 1}), Failure::NonFiniteElement},
        {"zero a", blobOf({0, 0, 0}), blobOf({1, 2, 3}), Failure::ZeroMagnitude},
        {"zero b", blobOf({1, 2, 3}), blobOf({0, -0.0f, 0}), Failure::ZeroMagnitude},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cosineDistanceBytes(c.a, c.b).failure, c.failure) << c.name;
}

TEST(CosineDistanceBytes, Geometry) {
    auto v = elements(17, 7);
    std::vector<float> opposite, doubled;
    for (float x : v) {
        opposite.push_back(-x);
        doubled.push_back(2 * x);
    }
    struct Case {
        const char* name;
        std::vector<float> a, b;
        double distance;
    } cases[] = {
        {"itself", v, v, 0.0},           {"same direction", v, doubled, 0.0},
        {"opposite", v, opposite, 2.0},  {"orthogonal", {1, 0, 0, 0}, {0, 3, 0, 0}, 1.0},
        {"one element", {-5}, {2}, 2.0},
    };
    for (const auto& c : cases) {
        Distance d = cosineDistanceBytes(blobOf(c.a), blobOf(c.b));
        ASSERT_TRUE(d.ok()) << c.name;
        EXPECT_NEAR(d.value, c.distance, 1e-6) << c.name;
    }
}

// Lengths around the 16-element block: no block, one block, blocks plus a
// tail, and the 17 elements of a block and a one-element tail.
TEST(CosineDistanceBytes, MatchesDoublePrecisionReference) {
    for (std::size_t n : {1, 3, 15, 16, 17, 31, 32, 33, 100, 1536}) {
        auto a = elements(n, 1), b = elements(n, 2);
        Distance d = cosineDistanceBytes(blobOf(a), blobOf(b));
        ASSERT_TRUE(d.ok()) << n;
        EXPECT_NEAR(d.value, referenceDistance(a, b), 1e-6) << n;
    }
}

// The kernel's scheme done lane by lane in scalar code: per block, four
// 4-lane single-precision accumulators; at the end the four accumulators
// added together in single precision, the lanes widened and added in
// double, then the tail in double.
Sums scalarModel(const std::vector<float>& a, const std::vector<float>& b) {
    float acc[3][4][4] = {};
    std::size_t i = 0;
    for (; a.size() - i >= 16; i += 16)
        for (int j = 0; j < 4; ++j)
            for (int l = 0; l < 4; ++l) {
                float x = a[i + 4 * j + l], y = b[i + 4 * j + l];
                acc[0][j][l] += x * y;
                acc[1][j][l] += x * x;
                acc[2][j][l] += y * y;
            }
    double sum[3];
    for (int s = 0; s < 3; ++s) {
        float lane[4];
        for (int l = 0; l < 4; ++l)
            lane[l] = (acc[s][0][l] + acc[s][1][l]) + (acc[s][2][l] + acc[s][3][l]);
        sum[s] = (double(lane[0]) + double(lane[2])) + (double(lane[1]) + double(lane[3]));
    }
    for (; i < a.size(); ++i) {
        double x = a[i], y = b[i];
        sum[0] += x * y;
        sum[1] += x * x;
        sum[2] += y * y;
    }
    return Sums{sum[0], sum[1], sum[2]};
}

// Elements whose squares do not fit a float's mantissa, so single- and
// double-precision accumulation give different sums and a kernel that
// summed in double would be caught.
TEST(CosineDistanceSimd, ReproducesTheSinglePrecisionScheme) {
    for (std::size_t n : {16, 17, 33, 64, 77}) {
        std::vector<float> a(n), b = elements(n, 3);
        for (std::size_t i = 0; i < n; ++i)
            a[i] = 1.0f + float(i + 1) * 0x1p-12f;
        Sums want = scalarModel(a, b);
        double plain = 0;
        for (float x : a)
            plain += double(x) * double(x);
        ASSERT_NE(want.norm_a, plain) << "the fixture must separate the schemes, n=" << n;
        // Reading at an odd address must not change anything.
        std::vector<std::uint8_t> ab = blobOf(a), bb = blobOf(b);
        ab.insert(ab.begin(), 0);
        bb.insert(bb.begin(), 0);
        Sums got = cosineDistanceSimd(ab.data() + 1, bb.data() + 1, n);
        EXPECT_EQ(got.dot, want.dot) << n;
        EXPECT_EQ(got.norm_a, want.norm_a) << n;
        EXPECT_EQ(got.norm_b, want.norm_b) << n;
    }
}

} // namespace
} // namespace quend::vector
