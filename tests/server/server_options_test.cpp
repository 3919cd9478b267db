/*
 * Tests three parts of server_options: the database id derived from member ids and an optional
 * cluster id, when TestFaults counts as on, and the size limits of ServeOptions and HostText. Each
 * test builds its own values, so no state or call order is shared between them.
 */
#include "server/server_options.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace quend {
namespace {

using server_options::deriveDatabaseId;

TEST(DeriveDatabaseId, GoldenValues) {
    // SHA-256 of "quendalog database 1", the ids 1, 7, 9 as little-endian
    // u32 and "prod"; the id is the first 16 bytes read little-endian.
    std::array<std::uint32_t, 3> ids{9, 1, 7};
    // The expected 128-bit id is built from its high 64 bits shifted up, OR'd with its low 64
    // bits.
    U128 want = (U128(0x147e05e12b65ef3eULL) << 64) | 0x66cfc449247a8ed2ULL;
    EXPECT_EQ(deriveDatabaseId(ids, std::string_view("prod")), want);

    std::array<std::uint32_t, 1> one{3};
    U128 want_one = (U128(0xc4331a4b11380fd1ULL) << 64) | 0x627b5814124456f9ULL;
    EXPECT_EQ(deriveDatabaseId(one, std::nullopt), want_one);
}

TEST(DeriveDatabaseId, OrderFreeAndClusterIdMatters) {
    std::array<std::uint32_t, 3> a{1, 7, 9}, b{9, 7, 1};
    // The same ids in either order give the same id.
    EXPECT_EQ(deriveDatabaseId(a, std::nullopt), deriveDatabaseId(b, std::nullopt));
    EXPECT_NE(deriveDatabaseId(a, std::string_view("x")), deriveDatabaseId(a, std::string_view("y")));
    // An empty cluster id adds no bytes: it names the same database as none.
    EXPECT_EQ(deriveDatabaseId(a, std::string_view("")), deriveDatabaseId(a, std::nullopt));
}

// A default TestFaults reports off, and setting any one of the eight fields alone turns it on.
TEST(TestFaults, EnabledByAnyOfTheEight) {
    EXPECT_FALSE(server_options::TestFaults{}.enabled());
    for (int i = 0; i < 8; ++i) {
        server_options::TestFaults f;
        switch (i) {
        case 0:
            f.storage_delay_ms = 1;
            break;
        case 1:
            f.vote_delay_ms = 1;
            break;
        case 2:
            f.drop_every = 1;
            break;
        case 3:
            f.duplicate_every = 1;
            break;
        case 4:
            f.fragment_bytes = 1;
            break;
        case 5:
            f.maintenance_hold = true;
            break;
        case 6:
            // Zero here counts as set, because a default TestFaults is off while this case must be
            // on.
            f.free_space_bytes = 0;
            break;
        default:
            f.reorder_pairs = true;
            break;
        }
        EXPECT_TRUE(f.enabled()) << i;
    }
}

TEST(ServeOptions, HoldsAtMost36MembersAnd108ByteHosts) {
    server_options::ServeOptions o;
    for (std::uint32_t i = 1; i <= 36; ++i)
        ASSERT_TRUE(o.addMember({.id = i}).ok());
    // The 37th member is refused with TooManyMembers, and member_count stays at 36.
    auto st = o.addMember({.id = 37});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), Error::TooManyMembers);
    EXPECT_EQ(o.member_count, 36u);

    server_options::HostText h;
    ASSERT_TRUE(h.set(std::string(108, 'a')).ok());
    ASSERT_TRUE(h.set("::1").ok());
    auto too_long = h.set(std::string(109, 'a'));
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error(), Error::NameTooLong);
    EXPECT_EQ(h.view(), "::1");
}

} // namespace
} // namespace quend
