// Unsigned arithmetic that stops at the type's largest value instead of
// wrapping: for counts, sizes, costs and deadlines where a wrapped sum
// would read as small (a budget that seems unspent, a deadline already
// past) and the largest value already means "too much" or "never".
#pragma once

#include <cstdint>

namespace quend {

inline constexpr std::uint64_t addSaturating(std::uint64_t a, std::uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

inline constexpr std::uint64_t mulSaturating(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

} // namespace quend
