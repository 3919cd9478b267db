/*
 * Turns a role into its name and capabilities through one table indexed by the role's byte; parse
 * searches that table's names in order, and fromByte admits only bytes the table covers.
 */
#include "storage/roles.h"

#include <array>

namespace quend::roles {

namespace {

struct Row {
    std::string_view name;
    Capabilities caps;
};

// Indexed by the role's byte; parse tries the names in this order.
constexpr std::array<Row, 5> table = {{
    {"data-voter", {true, true, true, true, true, true, true}},
    {"witness", {true, false, true, false, false, false, false}},
    {"standby", {false, false, true, true, true, false, true}},
    {"read-replica", {false, false, true, true, true, false, false}},
    {"gateway", {false, false, false, false, false, false, false}},
}};

// The assertion stops the process on a byte past the table rather than reading outside it.
const Row& rowOf(Role role) {
    QD_ASSERT(role.value < table.size());
    return table[role.value];
}

} // namespace

std::string_view Role::name() const { return rowOf(*this).name; }

// Exact match by row order: "witness" matches row 1 and yields Role 1.
Result<Role> Role::parse(std::string_view text) {
    for (std::size_t i = 0; i < table.size(); ++i)
        if (table[i].name == text) return Role(static_cast<Value>(i));
    return Error::UnknownNodeRole;
}

Capabilities Role::capabilities() const { return rowOf(*this).caps; }

std::optional<Role> Role::fromByte(std::uint8_t byte) {
    // Bytes 5 to 255 name no role.
    if (byte >= table.size()) return std::nullopt;
    return Role(static_cast<Value>(byte));
}

} // namespace quend::roles
