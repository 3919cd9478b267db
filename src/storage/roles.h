// Member roles and the one table that turns a role into what the member may
// do.
//
// A role is one byte, stored in registry node records and "identity" files
// and shared with the public C header's role enumeration, so the numbers
// never change: data_voter 0, witness 1, standby 2, read_replica 3,
// gateway 4. Every other component asks `capabilities()` what a role may do
// rather than testing role numbers itself.
//
// Any other byte is not a role. Stored records are validated when read
// (`fromByte`), so a value outside the table reaching `name` or
// `capabilities` is a broken invariant and stops the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace quend::roles {

struct Capabilities {
    bool votes = false;              // counts toward quorums and elections
    bool campaigns = false;          // may start an election and lead
    bool stores_log = false;         // keeps the replicated log in its journal
    bool materializes = false;       // keeps a database image and applies chosen batches
    bool serves_reads = false;       // answers read queries from its own database
    bool serves_writes = false;      // runs client writes
    bool promotion_eligible = false; // may be promoted to a voter

    bool operator==(const Capabilities&) const = default;
};

struct Role {
    enum Value : std::uint8_t { data_voter = 0, witness = 1, standby = 2, read_replica = 3, gateway = 4 };

    Value value = data_voter;

    constexpr Role() = default;
    constexpr Role(Value v) : value(v) {}
    constexpr operator Value() const { return value; }

    // "data-voter", "witness", "standby", "read-replica", "gateway".
    std::string_view name() const;
    // Exact, case-sensitive match of a text name; anything else is
    // UnknownNodeRole.
    static Result<Role> parse(std::string_view text);
    Capabilities capabilities() const;

    // The role a stored byte names, or none when the byte is not a role.
    static std::optional<Role> fromByte(std::uint8_t byte);
};

} // namespace quend::roles
