// Bounds on the work of one call of SQLite's built-in string functions.
//
// SQLite checks a statement's budget (steps, time, a stop request) only
// between virtual-machine instructions, and one function call is one
// instruction. Some built-ins do work that grows with the product of their
// inputs' sizes inside that one call: instr and replace try the needle at
// every position of the haystack, trim with a character set tries every
// character of the set at every position, and LIKE and GLOB retry the
// pattern after each wildcard. With values of tens of megabytes such a call
// runs for minutes while its caller holds the member's lock.
//
// On every connection this file registers linear-time replacements of
// instr(X,Y), replace(X,Y,Z) and the two-argument trim, ltrim and rtrim,
// each answering exactly what SQLite's built-in answers for every input,
// NULLs, blobs, numbers, invalid UTF-8 and embedded NUL bytes included:
// only the running time differs.
//
// A member's client connections get more: LIKE and GLOB through a matcher
// whose work is linear in the text (like_matcher.h), with a pattern limit
// that bounds its constant, and json_patch and jsonb_patch refusing a merge
// whose counted cost passes a bound (json_patch_cost.h). A local database
// keeps SQLite's own LIKE, GLOB and json_patch: its caller owns the
// connection and no time limit applies, and SQLite's planner uses an index
// for a LIKE or GLOB prefix only with its own function. Any change here
// needs the comparison against a plain SQLite connection to stay green.
#pragma once

#include <sqlite3.h>

#include <cstdint>

#include "base/result.h"

namespace quend::sqlite::bounded_builtins {

// A member's longest LIKE or GLOB pattern, in bytes; a longer one fails
// the statement with SQLite's "LIKE or GLOB pattern too complex". A match
// does about one machine word's work per 64 pattern characters per
// character of the text.
inline constexpr int member_like_pattern_limit = 1000;

// The largest counted cost of a member's json_patch or jsonb_patch merge,
// in about nanoseconds of work; a costlier one fails the statement with
// "json_patch: target and patch too large to merge in one step".
inline constexpr std::uint64_t json_patch_work_limit = 500'000'000;

// Registers the replacements every connection gets; SqliteError when SQLite
// refuses a registration.
Status registerOn(sqlite3* db);

// Registers a member's LIKE, GLOB and json_patch and sets its pattern limit.
Status registerMemberBounds(sqlite3* db);

} // namespace quend::sqlite::bounded_builtins
