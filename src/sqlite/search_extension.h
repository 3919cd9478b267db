// The search SQL functions on a SQLite connection: "rrf", "dbsf",
// "stddev_samp" (aggregate and window), "quend_vec_distance_cosine" and
// "quend_search_debug".
//
// Every connection the system opens registers them, so hybrid search plans,
// the node's own SQL and application SQL all see the same functions. The
// wrappers only translate: a NULL argument gives NULL before any check, a
// "numeric" argument is one SQLite's numeric affinity turns into an integer
// or a float (so the text '3' counts), and every rejected input fails the
// statement with a fixed message and the constraint code (19), which callers
// use to tell a bad search argument from a broken database. The arithmetic
// lives in fusion.h and vector.h.
//
// All functions are deterministic and innocuous, so they may appear in
// indexes, views and triggers; they carry no user data and allocate nothing.
#pragma once

#include <sqlite3.h>

#include "base/result.h"

namespace quend::sqlite::search_extension {

inline constexpr int function_flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
static_assert(function_flags == 0x200801);

// What quend_search_debug() returns: the vector kernel's instruction set.
inline constexpr const char* debug_text = "simd=sse128";

// Registers every search function on `db`; SqliteError when SQLite refuses one.
Status registerOn(sqlite3* db);

} // namespace quend::sqlite::search_extension
