// What SQLite's merge of a JSON patch into a target costs, counted in one
// pass over the two documents in SQLite's binary form (JSONB) before the
// merge runs.
//
// SQLite merges one object level at a time: for each member of the patch
// object it scans the target object's members, the ones the merge added
// included, comparing labels, and recurses where the patch's value is an
// object; every member it adds or removes, and every value it replaces by
// one of another size, moves all of the target's bytes after it. So a level
// costs its patch members times its target members plus the patch members,
// each comparison up to the bytes of the shorter label, and each edit the
// bytes after it. The count follows the patch into the target member that
// SQLite's scan finds first: found here through a table of the target's
// labels by their bytes, which is the comparison SQLite makes when neither
// label holds an escape. Where a level's labels hold escapes, and for a
// label the patch repeats, the count takes a bound that needs no matching
// instead: the patch subtree's members times those of the whole target plus
// its own, each editing before all of the target.
//
// A document that is not well formed is counted up to where it stops being
// so: SQLite's merge fails there and goes no further.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"

namespace quend::sqlite::json_patch_cost {

// The weights of the count, in about a nanosecond of work each.
inline constexpr std::uint64_t comparison_weight = 4;
inline constexpr std::uint64_t edit_byte_weight_divisor = 16;

// The merge's estimated work, counted no further than just past `limit`
// (a result above `limit` means too much); OutOfMemory when a table cannot
// be allocated.
Result<std::uint64_t> mergeWork(std::span<const std::uint8_t> target, std::span<const std::uint8_t> patch,
                                std::uint64_t limit);

} // namespace quend::sqlite::json_patch_cost
