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
// This file registers linear-time replacements of instr(X,Y), replace(X,Y,Z)
// and the two-argument trim, ltrim and rtrim on every connection, bounds
// the sizes json_patch and jsonb_patch may merge in one call, and caps
// the length of a LIKE or GLOB pattern, whose matcher stays SQLite's own
// (its planner relies on it), so that its work is at most the text's length
// times a small constant. Each replacement answers exactly what SQLite's
// built-in answers for every input, NULLs, blobs, numbers, invalid UTF-8 and
// embedded NUL bytes included: only the running time differs (json_patch
// refuses inputs past its bound instead). Any change
// here needs the comparison against a plain SQLite connection to stay green.
#pragma once

#include <sqlite3.h>

#include <cstdint>

#include "base/result.h"

namespace quend::sqlite::bounded_builtins {

// The longest LIKE or GLOB pattern, in bytes; a longer one fails the
// statement with SQLite's "LIKE or GLOB pattern too complex". A match does
// at most about this many steps per byte of the text.
inline constexpr int like_pattern_limit = 32;

// The largest product of the byte sizes of json_patch's (and jsonb_patch's)
// two arguments; a larger pair fails the statement with "json_patch: target
// and patch too large to merge in one step". SQLite's merge scans the
// target once for each member of the patch.
inline constexpr std::uint64_t json_patch_work_limit = std::uint64_t(1) << 31;

// Registers the replacements on `db` and sets its pattern limit;
// SqliteError when SQLite refuses a registration.
Status registerOn(sqlite3* db);

} // namespace quend::sqlite::bounded_builtins
