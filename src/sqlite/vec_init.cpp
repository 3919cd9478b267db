#include "sqlite/vec_init.h"

#include <mutex>

extern "C" int sqlite3_vec_init(sqlite3* db, char** err, const sqlite3_api_routines* api);

namespace quend::sqlite::vec_init {

namespace {

const sqlite3_api_routines* captured_api = nullptr;

extern "C" int captureApi(sqlite3*, char**, const sqlite3_api_routines* api) {
    captured_api = api;
    return SQLITE_OK;
}

const sqlite3_api_routines* apiTable() {
    static std::once_flag once;
    std::call_once(once, [] {
        using Entry = void (*)();
        sqlite3_auto_extension(reinterpret_cast<Entry>(&captureApi));
        sqlite3* db = nullptr;
        sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr);
        sqlite3_close_v2(db);
        sqlite3_cancel_auto_extension(reinterpret_cast<Entry>(&captureApi));
    });
    return captured_api;
}

// vec0 keeps the API table in a global that every init call rewrites (with
// the same value); serialise the calls so that no two threads race on it.
std::mutex init_mutex;

} // namespace

Status registerOn(sqlite3* db) {
    const sqlite3_api_routines* api = apiTable();
    if (api == nullptr) return Error::SqliteError;
    std::lock_guard<std::mutex> lock(init_mutex);
    char* err = nullptr;
    int rc = sqlite3_vec_init(db, &err, api);
    sqlite3_free(err);
    if (rc != SQLITE_OK) return Error::SqliteError;
    return okStatus();
}

} // namespace quend::sqlite::vec_init
