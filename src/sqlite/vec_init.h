// Registration of the vector extension (vec0) on a SQLite connection.
//
// vec0 is a prebuilt loadable extension: it imports no sqlite3_* symbol and
// reaches SQLite only through the API-routines table handed to its entry
// point. Run-time extension loading stays switched off, so the table is
// obtained once per process from an auto-extension that records it while a
// throwaway in-memory connection opens; every new connection then calls the
// entry point directly with that table.
#pragma once

#include <sqlite3.h>

#include "base/result.h"

namespace quend::sqlite::vec_init {

// Registers vec0's functions and virtual tables on `db`; SqliteError when
// its entry point refuses.
Status registerOn(sqlite3* db);

} // namespace quend::sqlite::vec_init
