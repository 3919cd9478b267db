// Roles: the byte values, the text names both ways and the capability table.
#include "storage/roles.h"

#include <gtest/gtest.h>

namespace quend::roles {
namespace {

// Each row pins one role's stored byte, its text name and its seven capability flags, in the order
// given in the struct. It then checks that parse and fromByte both lead back to the same role.
TEST(Roles, CapabilityTable) {
    struct Case {
        Role role;
        std::uint8_t byte;
        std::string_view name;
        // votes, campaigns, stores_log, materializes, serves_reads, serves_writes, promotion_eligible
        Capabilities caps;
    };
    const Case cases[] = {
        {Role::data_voter, 0, "data-voter", {true, true, true, true, true, true, true}},
        {Role::witness, 1, "witness", {true, false, true, false, false, false, false}},
        {Role::standby, 2, "standby", {false, false, true, true, true, false, true}},
        {Role::read_replica, 3, "read-replica", {false, false, true, true, true, false, false}},
        {Role::gateway, 4, "gateway", {false, false, false, false, false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<std::uint8_t>(c.role.value), c.byte);
        EXPECT_EQ(c.role.name(), c.name);
        EXPECT_EQ(c.role.capabilities(), c.caps);
        auto parsed = Role::parse(c.name);
        // ASSERT rather than EXPECT, because the next line dereferences the parsed result.
        ASSERT_TRUE(parsed.ok());
        EXPECT_EQ(parsed->value, c.role.value);
        auto stored = Role::fromByte(c.byte);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->value, c.role.value);
    }
}

TEST(Roles, ParseRefusesEverythingButTheExactName) {
    // Underscore forms, other letter cases, surrounding whitespace, a trailing newline and the
    // empty string must all fail with UnknownNodeRole. Only the exact names from the table are
    // accepted.
    const std::string_view texts[] = {"data_voter", "read_replica", "Witness",  "GATEWAY",
                                      "",           "standby ",     " standby", "read-replica\n"};
    for (auto text : texts) {
        // PrintToString quotes the text, so an empty or whitespace-padded name stays visible in a
        // failure trace.
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        auto r = Role::parse(text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), Error::UnknownNodeRole);
    }
    // A name cut by an embedded NUL is not the name either.
    EXPECT_FALSE(Role::parse(std::string_view("witness\0", 8)).ok());
}

TEST(Roles, BytesOutsideTheTableAreNotRoles) {
    // Bytes 0 to 4 are the five roles in the table; every value from 5 to 255 must give no role.
    for (int b = 5; b < 256; ++b)
        EXPECT_FALSE(Role::fromByte(static_cast<std::uint8_t>(b)).has_value());
}

TEST(RolesDeathTest, CapabilitiesOfANonRoleIsABrokenInvariant) {
    // Built directly from an out-of-range value, bypassing fromByte, so only the table-size
    // assertion guards the lookup.
    Role bogus(static_cast<Role::Value>(5));
    // The parentheses are escaped because EXPECT_DEATH matches the message as a regular
    // expression.
    const char* broken = "assertion failed: role.value < table.size\\(\\)";
    EXPECT_DEATH((void)bogus.capabilities(), broken);
    EXPECT_DEATH((void)bogus.name(), broken);
}

} // namespace
} // namespace quend::roles
