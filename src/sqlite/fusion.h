// The arithmetic of rank fusion: reciprocal-rank fusion, distribution-based
// score fusion and the running variance behind the windowed sample standard
// deviation.
//
// These run once per candidate row of a search, so they take plain numbers,
// allocate nothing and report a rejected input as a named failure; turning
// SQL values into numbers and failures into SQL errors is the caller's job.
// The value checks happen in a fixed order (for rrf: rank, k, weight; for
// dbsf: score and mean, stddev, weight), so the first bad argument is the
// one reported.
//
// Welford is the 24-byte state SQLite keeps in an aggregate context. That
// memory arrives zero-filled, and all zeroes is the empty state, so the
// record has no constructor and no invariant a zero fill could break.
#pragma once

#include <cstdint>
#include <optional>

namespace quend::fusion {

enum class Failure : std::uint8_t {
    None,
    RankNotPositive,      // rrf: rank below 1
    KNotPositive,         // rrf: k not finite or not above 0
    WeightInvalid,        // rrf, dbsf: weight not finite or below 0
    ScoreOrMeanNotFinite, // dbsf: score or mean not finite
    StddevInvalid,        // dbsf: stddev not finite or below 0
    StateError,           // stddev_samp: a value left a window it never entered
};

// A fused score, or the first failed check.
struct Scored {
    double value;
    Failure failure;

    bool ok() const { return failure == Failure::None; }
};

inline constexpr double rrf_default_k = 60.0;
inline constexpr double default_weight = 1.0;

// weight / (k + rank).
Scored rrf(std::int64_t rank, double k = rrf_default_k, double weight = default_weight);

// weight × ((score − mean) / (6 × stddev) + 0.5), or weight × 0.5 when stddev
// is 0. Deliberately unclamped: a score beyond three standard deviations
// lands below 0 or above weight, which keeps outliers ordered.
Scored dbsf(double score, double mean, double stddev, double weight = default_weight);

// Running count, mean and sum of squared deviations (m2) of a moving set of
// values. Removal undoes an earlier step; rounding can leave m2 a hair below
// zero, which is clamped, while a clearly negative m2 means the steps and
// removals did not match and is reported instead of hidden.
struct Welford {
    std::uint64_t count;
    double mean;
    double m2;

    // Adds x, which must be finite: one infinite value would poison every
    // later window, so callers refuse it before it gets here.
    void step(double x);
    // Removes x, which an earlier step added; StateError when the state is
    // empty or m2 ends clearly negative (the updated values are kept).
    Failure inverse(double x);
    // Sample standard deviation: none over no values, 0 over one.
    std::optional<double> value() const;
};

static_assert(sizeof(Welford) == 24);

} // namespace quend::fusion
