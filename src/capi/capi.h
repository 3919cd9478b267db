// The C interface's common ground: the result codes every exported function
// returns, the error categories a handle records beside its last-error text,
// and the one mapping of the program-wide error set onto both.
//
// The numbers are public (applications, the Python binding and the header's
// quendalog_error_category compare against them), so they never change. The
// mapping is the only place that decides how an internal error looks to a C
// caller; exported functions never pick codes or categories for node errors
// themselves. Argument checks that fail before any work (NULL handles and
// pointers) return misuse_code directly and record nothing.
#pragma once

#include <string_view>

#include "base/error.h"

namespace quend::capi {

// Result codes.
inline constexpr int ok_code = 0;          // success
inline constexpr int sql_code = 1;         // the SQL statement failed, or the session refused the request
inline constexpr int misuse_code = 2;      // invalid argument, misuse, wrong state, refused request
inline constexpr int integrity_code = 3;   // damage found, or the database identity differs
inline constexpr int unavailable_code = 4; // any other failure

// Error categories, read with quendalog_last_error_category.
inline constexpr int category_none = 0;
inline constexpr int category_constraint = 1;
inline constexpr int category_busy = 2;
inline constexpr int category_interrupt = 3;
inline constexpr int category_misuse = 4;
inline constexpr int category_storage = 5;
inline constexpr int category_integrity = 6;
inline constexpr int category_availability = 7;
inline constexpr int category_session = 8;
inline constexpr int category_sql_other = 9;
inline constexpr int category_validation = 10;

// SQLite's own account of a failed statement: the message saved by the node
// when the statement ran, else the live connection's current message and
// extended code. The caller picks the source; the mapping only reads it.
struct SqliteDetail {
    std::string_view message;
    int code = 0; // extended result code; its low 8 bits are the primary code
};

// What SqliteError, SqliteBusy and SqliteInterrupted report when there is no
// saved error and no live connection to ask.
inline constexpr SqliteDetail no_live_connection{"no live database connection", 0};

struct MappedError {
    int code = ok_code;
    int category = category_none;
    std::string_view text; // static, or borrowed from the SqliteDetail passed in
};

// The category of one of the three SQLite errors: Busy and Interrupted by
// their name, SqliteError by the primary code (busy and locked, interrupt,
// corrupt, constraint; anything else is "other SQL").
int sqliteCategory(Error error, int sqlite_code);

// How an error reaches a C caller. `sqlite` is read only for the three SQLite
// errors, whose text is SQLite's message rather than the error's name.
MappedError mapError(Error error, SqliteDetail sqlite = no_live_connection);

} // namespace quend::capi
