// Opens an in-memory SQLite connection through the library's core with the
// vector extension registered, and prints both versions.
#include <cstdio>

#include <sqlite3.h>

#include "sqlite/vec_init.h"

int main() {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "error: cannot open an in-memory database\n");
        return 1;
    }
    // Registration has to come before the prepare, because vec_version() exists on this connection
    // only after registerOn succeeds.
    auto registered = quend::sqlite::vec_init::registerOn(db);
    if (!registered.ok()) {
        std::fprintf(stderr, "error: %s\n", quend::errorName(registered.error()));
        sqlite3_close_v2(db);
        return 1;
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, "select sqlite_version(), vec_version()", -1, &stmt, nullptr);
    // When the prepare fails, stmt stays null, and sqlite3_finalize on null does nothing, so the
    // shared cleanup below is correct on both paths.
    if (rc == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
        std::printf("sqlite %s, vec %s\n", sqlite3_column_text(stmt, 0), sqlite3_column_text(stmt, 1));
    } else {
        std::fprintf(stderr, "error: %s\n", sqlite3_errmsg(db));
        // A prepare that succeeded but whose step gave no row leaves rc at SQLITE_OK, so rc is
        // overwritten here to make the process exit with 1.
        rc = SQLITE_ERROR;
    }
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
    return rc == SQLITE_OK ? 0 : 1;
}
