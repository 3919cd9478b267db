/*
 * Tests Result and Status: error propagation through QD_TRY and QD_TRY_VALUE, a non-trivial value
 * kept across copy, move and reassignment, errorName's spelling, and the abort on reading the
 * wrong side.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace quend {
namespace {

Result<int> parsePositive(int v) {
    if (v <= 0) return Error::InvalidSlot;
    return v;
}

Result<int> doubled(int v) {
    // For doubled(0), parsePositive fails, so QD_TRY_VALUE returns InvalidSlot before the
    // multiply. For doubled(21), the result is 42.
    int x = QD_TRY_VALUE(parsePositive(v));
    return x * 2;
}

Status checked(int v) {
    QD_TRY(parsePositive(v));
    return okStatus();
}

TEST(Result, CarriesValueOrError) {
    auto good = doubled(21);
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 42);

    auto bad = doubled(0);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), Error::InvalidSlot);

    EXPECT_TRUE(checked(1).ok());
    EXPECT_EQ(checked(-1).error(), Error::InvalidSlot);
}

TEST(Result, OwnsNonTrivialValues) {
    Result<std::string> r(std::string(100, 'x'));
    Result<std::string> copy = r;
    Result<std::string> moved = std::move(r);
    EXPECT_EQ(copy->size(), 100u);
    EXPECT_EQ(moved.value(), std::string(100, 'x'));
    // Assigning an Error destroys the held string and leaves the Result holding the error.
    copy = Error::Closed;
    EXPECT_FALSE(copy.ok());
}

TEST(Error, NamesAreTheEnumSpelling) {
    EXPECT_STREQ(errorName(Error::TruncatedRecord), "TruncatedRecord");
    EXPECT_STREQ(errorName(Error::DirectorySyncFailed), "DirectorySyncFailed");
    EXPECT_STREQ(errorName(Error::ConfigurationIdExhausted), "ConfigurationIdExhausted");
}

// EXPECT_DEATH matches the "assertion failed" text that assertFailed writes to standard error.
TEST(ResultDeathTest, ReadingTheWrongSideStops) {
    EXPECT_DEATH(
        {
            Result<int> r(Error::Closed);
            (void)r.value();
        },
        "assertion failed");
}

} // namespace
} // namespace quend
