// The fusion arithmetic on plain numbers: check order, the unclamped dbsf,
// and the running variance under additions and removals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "sqlite/fusion.h"

namespace quend::fusion {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(Rrf, ValuesAndFirstFailedCheck) {
    struct Case {
        std::int64_t rank;
        double k, weight;
        Failure failure;
        double value;
    } cases[] = {
        {1, 60, 1, Failure::None, 1.0 / 61},
        {1, 60, 2, Failure::None, 2.0 / 61},
        {3, 0.5, 1, Failure::None, 1.0 / 3.5},
        {1, 60, 0, Failure::None, 0.0},
        {INT64_MAX, 60, 1, Failure::None, 1.0 / (60.0 + 9223372036854775807.0)},
        {0, 60, 1, Failure::RankNotPositive, 0},
        {INT64_MIN, 60, 1, Failure::RankNotPositive, 0},
        {0, 0, -1, Failure::RankNotPositive, 0}, // rank before k and weight
        {1, 0, -1, Failure::KNotPositive, 0},    // k before weight
        {1, -0.0, 1, Failure::KNotPositive, 0},
        {1, inf, 1, Failure::KNotPositive, 0},
        {1, nan, 1, Failure::KNotPositive, 0},
        {1, 60, -1, Failure::WeightInvalid, 0},
        {1, 60, inf, Failure::WeightInvalid, 0},
        {1, 60, nan, Failure::WeightInvalid, 0},
    };
    for (const auto& c : cases) {
        Scored s = rrf(c.rank, c.k, c.weight);
        EXPECT_EQ(s.failure, c.failure) << c.rank << " " << c.k << " " << c.weight;
        if (c.failure == Failure::None) {
            EXPECT_DOUBLE_EQ(s.value, c.value) << c.rank;
        }
    }
    EXPECT_DOUBLE_EQ(rrf(1).value, 1.0 / 61);
}

TEST(Rrf, NegativeZeroWeightPasses) {
    Scored s = rrf(1, 60, -0.0);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.value, 0.0);
}

TEST(Dbsf, ValuesAndFirstFailedCheck) {
    struct Case {
        double score, mean, stddev, weight;
        Failure failure;
        double value;
    } cases[] = {
        {5, 5, 0, 1, Failure::None, 0.5},
        {7, 5, 0, 2, Failure::None, 1.0}, // zero stddev ignores the score
        {5, 5, -0.0, 1, Failure::None, 0.5},
        {11, 5, 1, 1, Failure::None, 1.5}, // beyond three deviations: not clamped
        {-1, 5, 1, 1, Failure::None, -0.5},
        {8, 5, 1, 2, Failure::None, 2.0},
        {nan, 5, -1, -1, Failure::ScoreOrMeanNotFinite, 0}, // before stddev and weight
        {1, -inf, 1, 1, Failure::ScoreOrMeanNotFinite, 0},
        {1, 2, -1, -1, Failure::StddevInvalid, 0}, // before weight
        {1, 2, inf, 1, Failure::StddevInvalid, 0},
        {1, 2, 1, -1, Failure::WeightInvalid, 0},
        {1, 2, 1, inf, Failure::WeightInvalid, 0},
    };
    for (const auto& c : cases) {
        Scored s = dbsf(c.score, c.mean, c.stddev, c.weight);
        EXPECT_EQ(s.failure, c.failure) << c.score << " " << c.mean << " " << c.stddev << " " << c.weight;
        if (c.failure == Failure::None) {
            EXPECT_DOUBLE_EQ(s.value, c.value) << c.score;
        }
    }
}

TEST(Welford, ZeroFilledStateIsEmpty) {
    Welford w{};
    EXPECT_EQ(w.value(), std::nullopt);
    w.step(4.0);
    EXPECT_EQ(w.value(), 0.0);
    for (double x : {1.0, 2.0, 3.0})
        w.step(x);
    ASSERT_TRUE(w.value());
    EXPECT_DOUBLE_EQ(*w.value(), std::sqrt(5.0 / 3.0));
}

// Removing values must give what a fresh state over the remaining values
// gives, for a window that slides across data with a large common offset.
TEST(Welford, RemovalMatchesRecomputation) {
    const double xs[] = {1e6 + 1, 1e6 + 7, 1e6 - 3, 1e6 + 0.5, 1e6 + 12, 1e6 - 8, 1e6 + 2};
    constexpr int width = 3;
    Welford sliding{};
    for (int i = 0; i < 7; ++i) {
        sliding.step(xs[i]);
        if (i >= width) {
            ASSERT_EQ(sliding.inverse(xs[i - width]), Failure::None);
        }
        Welford fresh{};
        for (int j = std::max(0, i - width + 1); j <= i; ++j)
            fresh.step(xs[j]);
        EXPECT_EQ(sliding.count, fresh.count);
        EXPECT_NEAR(*sliding.value(), *fresh.value(), 1e-6) << i;
    }
}

TEST(Welford, RemovingTheLastValueResetsExactly) {
    Welford w{};
    w.step(0.1);
    w.step(0.7);
    ASSERT_EQ(w.inverse(0.1), Failure::None);
    ASSERT_EQ(w.inverse(0.7), Failure::None);
    EXPECT_EQ(w.count, 0u);
    EXPECT_EQ(w.mean, 0.0);
    EXPECT_EQ(w.m2, 0.0);
    EXPECT_EQ(w.inverse(0.7), Failure::StateError);
}

// A negative m2 after a removal is rounding noise up to 1e-8 × max(x², 1),
// and a mismatch beyond it. Removing x == mean leaves m2 unchanged, so the
// starting m2 is exactly the m2 the tolerance sees.
TEST(Welford, NegativeM2IsClampedOnlyWithinTolerance) {
    struct Case {
        double x, m2;
        Failure failure;
        double m2_after;
    } cases[] = {
        {0.5, -0.9e-8, Failure::None, 0.0}, // tolerance floor of 1e-8
        {0.5, -1.1e-8, Failure::StateError, -1.1e-8},
        {1000, -0.9e-2, Failure::None, 0.0}, // scaled by x² = 1e6
        {1000, -1.1e-2, Failure::StateError, -1.1e-2},
    };
    for (const auto& c : cases) {
        Welford w{3, c.x, c.m2};
        EXPECT_EQ(w.inverse(c.x), c.failure) << c.x << " " << c.m2;
        EXPECT_EQ(w.count, 2u);
        EXPECT_EQ(w.mean, c.x);
        EXPECT_EQ(w.m2, c.m2_after);
    }
}

TEST(WelfordDeathTest, RefusesAnInfiniteStep) {
    Welford w{};
    EXPECT_DEATH(w.step(inf), "isfinite");
}

} // namespace
} // namespace quend::fusion
