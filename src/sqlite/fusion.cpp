// Rank fusion arithmetic; see fusion.h for the order of checks and why
// Welford's zero state needs no constructor.
#include "sqlite/fusion.h"

#include <algorithm>
#include <cmath>

#include "base/invariant.h"

namespace quend::fusion {

namespace {

// A removal's rounding error scales with the square of the value removed;
// below this fraction of it a negative m2 is noise, beyond it a mismatch.
constexpr double m2_rounding_tolerance = 1e-8;

Scored failed(Failure f) { return Scored{0.0, f}; }

} // namespace

Scored rrf(std::int64_t rank, double k, double weight) {
    if (rank < 1) return failed(Failure::RankNotPositive);
    if (!std::isfinite(k) || !(k > 0.0)) return failed(Failure::KNotPositive);
    // −0.0 is not below zero and passes, giving a −0.0 score.
    if (!std::isfinite(weight) || weight < 0.0) return failed(Failure::WeightInvalid);
    return Scored{weight / (k + static_cast<double>(rank)), Failure::None};
}

Scored dbsf(double score, double mean, double stddev, double weight) {
    if (!std::isfinite(score) || !std::isfinite(mean)) return failed(Failure::ScoreOrMeanNotFinite);
    if (!std::isfinite(stddev) || stddev < 0.0) return failed(Failure::StddevInvalid);
    if (!std::isfinite(weight) || weight < 0.0) return failed(Failure::WeightInvalid);
    // A constant distribution carries no information: every score sits at
    // the middle of the range.
    if (stddev == 0.0) return Scored{0.5 * weight, Failure::None};
    return Scored{weight * ((score - mean) / (6.0 * stddev) + 0.5), Failure::None};
}

void Welford::step(double x) {
    QD_ASSERT(std::isfinite(x));
    count += 1;
    double old_mean = mean;
    mean = old_mean + (x - old_mean) / static_cast<double>(count);
    m2 = m2 + (x - mean) * (x - old_mean);
}

Failure Welford::inverse(double x) {
    if (count == 0) return Failure::StateError;
    if (count == 1) {
        // Removing the last value: start clean rather than carry rounding
        // residue into the next window.
        *this = Welford{};
        return Failure::None;
    }
    double old_mean = mean;
    mean = old_mean - (x - old_mean) / static_cast<double>(count - 1);
    m2 = m2 - (x - mean) * (x - old_mean);
    count -= 1;
    if (m2 < 0.0) {
        if (m2 < -m2_rounding_tolerance * std::max(x * x, 1.0)) return Failure::StateError;
        m2 = 0.0;
    }
    return Failure::None;
}

std::optional<double> Welford::value() const {
    if (count == 0) return std::nullopt;
    if (count == 1) return 0.0;
    return std::sqrt(m2 / static_cast<double>(count - 1));
}

} // namespace quend::fusion
