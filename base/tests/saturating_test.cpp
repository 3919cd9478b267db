/*
 * Checks addSaturating and mulSaturating against a table of boundary cases, each run with the
 * operands in both orders.
 */
#include "base/saturating.h"

#include <gtest/gtest.h>

namespace quend {
namespace {

TEST(Saturating, StopsAtTheLargestValue) {
    // 2^32 times 2^31 is 2^63 and fits. 2^32 times 2^32 is 2^64, one past UINT64_MAX, so the
    // product stops there. UINT64_MAX - 1 plus 1 reaches the largest value exactly.
    struct Case {
        std::uint64_t a;
        std::uint64_t b;
        std::uint64_t sum;
        std::uint64_t product;
    } cases[] = {
        {0, 0, 0, 0},
        {2, 3, 5, 6},
        {UINT64_MAX, 0, UINT64_MAX, 0},
        {0, UINT64_MAX, UINT64_MAX, 0},
        {UINT64_MAX - 1, 1, UINT64_MAX, UINT64_MAX - 1},
        {UINT64_MAX - 1, 2, UINT64_MAX, UINT64_MAX},
        {1, UINT64_MAX, UINT64_MAX, UINT64_MAX},
        {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX},
        {std::uint64_t(1) << 32, std::uint64_t(1) << 31, (std::uint64_t(1) << 32) + (std::uint64_t(1) << 31),
         std::uint64_t(1) << 63},
        {std::uint64_t(1) << 32, std::uint64_t(1) << 32, std::uint64_t(1) << 33, UINT64_MAX},
    };
    // Both orders are run because addSaturating tests b against UINT64_MAX - a, which treats its
    // operands differently.
    for (const Case& c : cases) {
        EXPECT_EQ(addSaturating(c.a, c.b), c.sum) << c.a << " + " << c.b;
        EXPECT_EQ(addSaturating(c.b, c.a), c.sum) << c.b << " + " << c.a;
        EXPECT_EQ(mulSaturating(c.a, c.b), c.product) << c.a << " * " << c.b;
        EXPECT_EQ(mulSaturating(c.b, c.a), c.product) << c.b << " * " << c.a;
    }
}

} // namespace
} // namespace quend
