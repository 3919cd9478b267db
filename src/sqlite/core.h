// The thin layer between the system and SQLite: connections, statements and
// the mapping of SQLite's result codes onto the program's error set.
//
// Every connection is opened in multi-thread mode (no mutex of its own, so one
// thread at a time) with extended result codes, gets the vector extension and
// the search functions registered before anyone sees it, and never checkpoints
// on close: the write-ahead log is emptied only by checkpointTruncate, because
// the frames each commit leaves there are read back from the file afterwards.
// Run-time extension loading is never switched on.
//
// Result codes are compared whole (see check): with extended codes on, a busy
// or constraint variant is not plain busy and maps to SqliteError. The layer
// keeps no error text of its own; callers that need SQLite's message read
// errmsg/extendedErrcode right after the failing call.
//
// Db and Stmt own their SQLite handle: moving transfers it, destruction
// releases it, so an early return never leaks a statement or a connection.
// A connection owns the statements it keeps for reuse, and finalizes them
// whenever it closes, on every path that closes it.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"
#include "sqlite/statement_cache.h"

namespace quend::guard {
struct Guard;
}

namespace quend::sqlite::core {

// The largest memory-map size a connection may be given (1 GiB, also the
// build's compile-time ceiling).
inline constexpr std::uint64_t max_mmap_bytes = 1073741824;

// Column value types; the numbers are the public value-type numbers.
enum class ColumnType : std::uint8_t { null = 0, integer = 1, real = 2, text = 3, blob = 4 };

// 0 (ok), 100 (row) and 101 (done) succeed; 5 and 6 give SqliteBusy, 9
// SqliteInterrupted, 21 SqliteMisuse; every other code, extended variants of
// those included, gives SqliteError.
Status check(int rc);
// The mapping of check by the primary code alone (the low 8 bits), so that
// an extended busy counts as busy: reads map their errors this way.
Error errorByPrimaryCode(int code);

// What a caller hears about a text that yields no statement (empty, only
// blanks or comments), locally and from a member alike: a caller's mistake.
inline constexpr std::string_view no_statement_text = "the SQL text holds no statement";

// What one step of a statement produced.
enum class StepOutcome : std::uint8_t { row, done };

// One prepared statement and the connection it was prepared on.
struct Stmt {
    sqlite3_stmt* handle = nullptr;
    sqlite3* db = nullptr;

    Stmt() = default;
    Stmt(sqlite3_stmt* h, sqlite3* d) : handle(h), db(d) {}
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    Stmt(Stmt&& o) noexcept;
    Stmt& operator=(Stmt&& o) noexcept;
    ~Stmt() { finalize(); }

    Result<StepOutcome> step();
    // Releases the statement; safe to call twice. Its code repeats the last
    // step's, which that step already reported.
    void finalize();

    int columnCount() const;
    const char* columnName(int i) const;
    // SQLite's own type code (1 integer, 2 float, 3 text, 4 blob, 5 null).
    int columnType(int i) const;
    ColumnType columnValueType(int i) const;
    bool isColumnNull(int i) const;
    std::int64_t columnInt64(int i) const;
    double columnDouble(int i) const;
    // A NULL text or blob reads as empty. The view lives until the next step,
    // reset or finalize.
    std::string_view columnText(int i) const;
    std::span<const std::uint8_t> columnBlob(int i) const;

    // Parameters count from 1. Text and blob are bound without copying (the
    // caller keeps the bytes alive until the statement has run); an empty
    // one binds an empty value, never NULL.
    Status bindNull(int i);
    Status bindInt64(int i, std::int64_t v);
    Status bindDouble(int i, double v);
    Status bindText(int i, std::string_view v);
    Status bindBlob(int i, std::span<const std::uint8_t> v);

    int parameterCount() const;
    // The parameter's name with its prefix character (":a", "?1"), or null
    // for a nameless "?".
    const char* parameterName(int i) const;
    bool isReadOnly() const;
    // How many times SQLite recompiled the statement (after a schema change,
    // at the first step of a run); column counts and names read before that
    // step describe the old compilation.
    int recompilations() const;
};

struct StmtWithTail;

// Called for each statement of a run with its text: `before` once it is
// prepared and before it runs, `after` once it has gone to its end and
// before the next one is prepared. A failure ends the run there and is its
// result; a null function passes.
struct StatementHooks {
    void* context = nullptr;
    Status (*before)(void* context, std::string_view sql) = nullptr;
    Status (*after)(void* context, std::string_view sql) = nullptr;

    Status runBefore(std::string_view sql) const {
        return before == nullptr ? okStatus() : before(context, sql);
    }
    Status runAfter(std::string_view sql) const {
        return after == nullptr ? okStatus() : after(context, sql);
    }
};

// The progress handler: a non-zero return interrupts the running statement.
using ProgressFn = int (*)(void* context);

// One SQLite connection.
struct Db {
    sqlite3* handle = nullptr;
    // The memory-map size SQLite reports after the connection set it; 0 when
    // it reports none.
    std::int64_t effective_mmap_size = 0;

    Db() = default;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    Db(Db&& o) noexcept;
    Db& operator=(Db&& o) noexcept;
    ~Db() { close(); }

    // Opens `path` (NUL-terminated), registers the extensions and sets the
    // memory map. A mmap size above max_mmap_bytes fails with SqliteMisuse
    // before anything is opened; any failure leaves nothing open.
    static Result<Db> openWithOptions(const char* path, std::uint64_t mmap_size, bool read_only);
    // Read-write, no memory map.
    static Result<Db> open(const char* path);
    // Safe to call twice. A statement still alive keeps the connection until
    // it is finalized.
    void close();
    bool isOpen() const { return handle != nullptr; }

    // A statement text of `bytes` against SQLite's own ceiling for one
    // statement (the connection's SQL length limit): StatementTooLong above
    // it. Every text passes here before SQLite sees it; SQLite cannot take
    // much larger ones at all (beyond 2 GiB its lengths overflow).
    Status checkSqlLength(std::size_t bytes) const;
    // Runs the whole NUL-terminated text; rows are discarded. The whole text
    // is held to checkSqlLength.
    Status exec(const char* sql);
    // Like exec, one statement at a time, with `hooks` around each.
    Status execEach(const char* sql, StatementHooks hooks);
    // The first statement of `sql`; a text that yields none (empty, only
    // comments) fails with SqliteMisuse, which callers report with
    // no_statement_text.
    Result<Stmt> prepare(std::string_view sql);
    // Like prepare, also giving the text after the first statement.
    Result<StmtWithTail> prepareWithTail(std::string_view sql);

    // "pragma page_size"; no row fails with SqliteError.
    Result<std::uint32_t> pageSize();
    // Checkpoints every attached database in TRUNCATE mode. A failure to
    // write or sync a file is InputOutput or NoSpaceLeft, never an SQL
    // error: the disk refused pages.
    Status checkpointTruncate();
    // A PASSIVE checkpoint of the main database, which stops at the oldest
    // reader's snapshot: the frames it copied (0 when it found the WAL
    // busy). Write failures as for checkpointTruncate.
    Result<std::uint32_t> checkpointPassive();
    // "pragma integrity_check": true when its first row reads exactly "ok".
    Result<bool> integrityCheckOk();
    // Sets the memory-map size and reads back effective_mmap_size.
    Status configureMmap(std::uint64_t mmap_size);

    const char* errmsg() const;
    int extendedErrcode() const;
    std::int64_t lastInsertRowId() const;
    std::int64_t totalChanges64() const;
    // The rows changed directly by the last INSERT, UPDATE or DELETE that
    // completed (triggers and other statements leave it as it was).
    std::int64_t changes64() const;
    // True while a transaction is open (the connection is not in autocommit).
    bool inTransaction() const;

    // Both install frameCounterHook with `counter` as its context: after each
    // commit the counter holds the number of frames in the write-ahead log.
    void setWalHook(std::uint32_t* counter);
    void trackCommittedFrames(std::uint32_t* counter);
    // Reinstalls the frame-counter hook with `counter` and tells whether the
    // hook it replaced had that same context (false when SQL replaced it).
    bool frameHookIs(std::uint32_t* counter);

    // Installs guard::Guard::authorize with `g` as its context; null removes
    // the authorizer.
    void setAuthorizer(guard::Guard* g);
    // Calls `fn(context)` every 1000 virtual-machine steps; a null fn removes it.
    void setProgressHandler(ProgressFn fn, void* context);
    // SQLite's defensive mode: SQL can then neither write, alter or drop a
    // virtual table's shadow tables nor put a trigger on one, and a schema
    // that holds such a trigger no longer loads at all.
    Status setDefensive(bool on);
    // Caps every string and blob the connection makes, binds or reads, and
    // every row record it builds, at `bytes` (SQLite's length limit, whose
    // default is 1e9): a larger one fails at once with SQLite's "string or
    // blob too big", before it is allocated. SQLite never goes below 30.
    void limitValueLength(int bytes);

    // Statements kept for reuse on this connection (see CachedStmt).
    statement_cache::StatementCache statements;
};

// A statement on loan from its connection's cache, or freshly prepared to
// join it: when the loan ends the statement goes back to `home`, reset and
// unbound. With no home it is finalized like a plain Stmt. `sql` is the text
// it was prepared from, alive for as long as the loan.
struct CachedStmt {
    Stmt stmt;
    statement_cache::StatementCache* home = nullptr;
    std::uint8_t scope = 0;
    std::string_view sql;

    CachedStmt() = default;
    CachedStmt(const CachedStmt&) = delete;
    CachedStmt& operator=(const CachedStmt&) = delete;
    CachedStmt(CachedStmt&& o) noexcept;
    CachedStmt& operator=(CachedStmt&& o) = delete;
    ~CachedStmt();
};

struct StmtWithTail {
    Stmt stmt;
    std::string_view tail; // the text after the first statement, within the given text
};

// The write-ahead-log hook: stores `frames` into the unsigned 32-bit counter
// that `context` points at and returns 0.
int frameCounterHook(void* context, sqlite3* db, const char* db_name, int frames);

bool compileOptionUsed(const char* name);

// Enough for any real in "%!.15g" form, NUL included.
inline constexpr std::size_t real_text_capacity = 32;
// The text of `value` in SQLite's own formatting ("%!.15g"), written into
// `buffer` (at least real_text_capacity bytes) and returned as a view of it.
std::string_view formatReal(double value, std::span<char> buffer);

inline constexpr std::size_t vec_version_capacity = 32;
// The vector extension's version text ("v0.1.9"), at most 32 bytes, copied
// into `buffer`; the result is a view of it.
Result<std::string_view> vecVersion(std::span<char, vec_version_capacity> buffer);

} // namespace quend::sqlite::core
