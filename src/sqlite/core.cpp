/*
 * Wraps SQLite connections and prepared statements in owning types and maps SQLite's result codes
 * onto the program's Error values. Db::openWithOptions opens a handle, turns off the checkpoint on
 * close, registers the vector, search and bounded built-in functions, then sets the memory map; a
 * failing step returns early and the partly built Db closes the handle as it is destroyed. Stmt
 * and CachedStmt each hold one statement handle, and a move nulls the source so that only one of
 * them finalizes it. A CachedStmt with a home hands its handle to the connection's statement cache
 * instead. SQLite's status codes pass through check or checkpointOutcome, so callers see one error
 * set.
 */
#include "sqlite/core.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "sqlite/bounded_builtins.h"
#include "sqlite/guard.h"
#include "sqlite/search_extension.h"
#include "sqlite/vec_init.h"

namespace quend::sqlite::core {

namespace {

// Read-write and create, or read-only; no mutex (multi-thread mode) and
// extended result codes either way.
constexpr int read_write_flags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
constexpr int read_only_flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
// Pins the combined flag values, so a change in any SQLite flag constant used above stops the
// build instead of quietly changing how connections open.
static_assert(read_write_flags == 0x2008006 && read_only_flags == 0x2008001);

// Passed to sqlite3_progress_handler, so a statement's budget is checked at most once per this
// many virtual-machine instructions.
constexpr int progress_interval_steps = 1000;

// SQLite binds NULL for a null pointer; an empty text or blob must stay an
// empty value.
constexpr char empty_bytes[1] = {0};

// Gives guard::Guard::authorize the C signature sqlite3_set_authorizer expects, turning the
// guard's result into the int SQLite reads.
int authorizeWithGuard(void* context, int action, const char* arg1, const char* arg2, const char* db_name,
                       const char* trigger_or_view) {
    return static_cast<int>(guard::Guard::authorize(context, action, arg1, arg2, db_name, trigger_or_view));
}

// A checkpoint the disk refused is no SQL error: its caller must see a
// failed write or sync of a durable file.
Status checkpointOutcome(int rc) {
    // Matched on the primary code, so every extended I/O error variant becomes InputOutput. A busy
    // result or any other code falls back to check, which compares it whole; plain SQLITE_BUSY
    // still gives SqliteBusy.
    switch (rc & 0xff) {
    case SQLITE_IOERR:
        return Error::InputOutput;
    case SQLITE_FULL:
        return Error::NoSpaceLeft;
    default:
        return check(rc);
    }
}

} // namespace

Error errorByPrimaryCode(int code) {
    // Masks to the low byte first, so an extended busy or locked variant gives SqliteBusy here,
    // although check would call it SqliteError.
    switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return Error::SqliteBusy;
    case SQLITE_INTERRUPT:
        return Error::SqliteInterrupted;
    case SQLITE_MISUSE:
        return Error::SqliteMisuse;
    default:
        return Error::SqliteError;
    }
}

Status check(int rc) {
    // ROW and DONE count as success because results from step pass through here as well.
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return okStatus();
    // An extended code is compared whole: a busy or constraint variant is
    // none of the listed primary codes.
    if (rc > 0xff) return Error::SqliteError;
    return errorByPrimaryCode(rc);
}

// ---- Stmt ----

Stmt::Stmt(Stmt&& o) noexcept : handle(std::exchange(o.handle, nullptr)), db(std::exchange(o.db, nullptr)) {}

// The self-move check keeps an object moved into itself from finalizing the very handle it would
// then keep.
Stmt& Stmt::operator=(Stmt&& o) noexcept {
    if (this != &o) {
        finalize();
        handle = std::exchange(o.handle, nullptr);
        db = std::exchange(o.db, nullptr);
    }
    return *this;
}

Result<StepOutcome> Stmt::step() {
    // Any code but ROW or DONE goes to check. The assertion records that step is not expected to
    // return SQLITE_OK, which check would accept.
    QD_ASSERT(handle != nullptr);
    int rc = sqlite3_step(handle);
    if (rc == SQLITE_ROW) return StepOutcome::row;
    if (rc == SQLITE_DONE) return StepOutcome::done;
    Status s = check(rc);
    QD_ASSERT(!s.ok());
    return s.error();
}

// The handle is cleared after finalizing, so a second call, or the destructor after an explicit
// finalize, does nothing.
void Stmt::finalize() {
    if (handle != nullptr) sqlite3_finalize(handle);
    handle = nullptr;
}

int Stmt::columnCount() const { return sqlite3_column_count(handle); }

const char* Stmt::columnName(int i) const { return sqlite3_column_name(handle, i); }

int Stmt::columnType(int i) const { return sqlite3_column_type(handle, i); }

// Any code but the four value codes, SQLITE_NULL included, reads as null.
ColumnType Stmt::columnValueType(int i) const {
    switch (sqlite3_column_type(handle, i)) {
    case SQLITE_INTEGER:
        return ColumnType::integer;
    case SQLITE_FLOAT:
        return ColumnType::real;
    case SQLITE_TEXT:
        return ColumnType::text;
    case SQLITE_BLOB:
        return ColumnType::blob;
    default:
        return ColumnType::null;
    }
}

bool Stmt::isColumnNull(int i) const { return sqlite3_column_type(handle, i) == SQLITE_NULL; }

std::int64_t Stmt::columnInt64(int i) const { return sqlite3_column_int64(handle, i); }

double Stmt::columnDouble(int i) const { return sqlite3_column_double(handle, i); }

std::string_view Stmt::columnText(int i) const {
    // The pointer first: asking for the length first could convert the value
    // afterwards and leave the length stale.
    const unsigned char* p = sqlite3_column_text(handle, i);
    if (p == nullptr) return {};
    return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(handle, i))};
}

std::span<const std::uint8_t> Stmt::columnBlob(int i) const {
    const void* p = sqlite3_column_blob(handle, i);
    // SQLite also returns a null pointer for a zero-length blob, so an empty blob reads the same
    // as NULL.
    if (p == nullptr) return {};
    return {static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(sqlite3_column_bytes(handle, i))};
}

Status Stmt::bindNull(int i) { return check(sqlite3_bind_null(handle, i)); }

Status Stmt::bindInt64(int i, std::int64_t v) { return check(sqlite3_bind_int64(handle, i, v)); }

Status Stmt::bindDouble(int i, double v) { return check(sqlite3_bind_double(handle, i, v)); }

// The 64-bit forms take the exact length; one beyond SQLite's limit comes
// back as "too big" and so as SqliteError.
Status Stmt::bindText(int i, std::string_view v) {
    // An empty view's data() may be null, which SQLite would bind as NULL; empty_bytes gives it a
    // real address. SQLITE_STATIC means SQLite does not copy the bytes.
    const char* p = v.empty() ? empty_bytes : v.data();
    return check(sqlite3_bind_text64(handle, i, p, v.size(), SQLITE_STATIC, SQLITE_UTF8));
}

Status Stmt::bindBlob(int i, std::span<const std::uint8_t> v) {
    const void* p = v.empty() ? static_cast<const void*>(empty_bytes) : v.data();
    return check(sqlite3_bind_blob64(handle, i, p, v.size(), SQLITE_STATIC));
}

int Stmt::parameterCount() const { return sqlite3_bind_parameter_count(handle); }

const char* Stmt::parameterName(int i) const { return sqlite3_bind_parameter_name(handle, i); }

bool Stmt::isReadOnly() const { return sqlite3_stmt_readonly(handle) != 0; }

// Passing 0 reads the counter without resetting it.
int Stmt::recompilations() const { return sqlite3_stmt_status(handle, SQLITE_STMTSTATUS_REPREPARE, 0); }

// ---- CachedStmt ----

CachedStmt::CachedStmt(CachedStmt&& o) noexcept
    : stmt(std::move(o.stmt)), home(std::exchange(o.home, nullptr)), scope(o.scope), sql(o.sql) {}

CachedStmt::~CachedStmt() {
    // The handle is detached before keep, so stmt's destructor finds nothing to finalize. With no
    // home, or no handle, stmt's destructor finalizes as usual.
    if (home != nullptr && stmt.handle != nullptr)
        home->keep(scope, sql, std::exchange(stmt.handle, nullptr));
}

// ---- Db ----

Db::Db(Db&& o) noexcept
    : handle(std::exchange(o.handle, nullptr)), effective_mmap_size(std::exchange(o.effective_mmap_size, 0)),
      statements(std::move(o.statements)) {}

// Closing first also clears this connection's kept statements before the other's cache moves in.
Db& Db::operator=(Db&& o) noexcept {
    if (this != &o) {
        close();
        handle = std::exchange(o.handle, nullptr);
        effective_mmap_size = std::exchange(o.effective_mmap_size, 0);
        statements = std::move(o.statements);
    }
    return *this;
}

Result<Db> Db::openWithOptions(const char* path, std::uint64_t mmap_size, bool read_only) {
    // Checked before opening, so a rejected size leaves nothing to close.
    if (mmap_size > max_mmap_bytes) return Error::SqliteMisuse;
    Db db;
    int rc = sqlite3_open_v2(path, &db.handle, read_only ? read_only_flags : read_write_flags, nullptr);
    if (rc != SQLITE_OK) return Error::SqliteError; // db's destructor closes what SQLite returned

    // SQLite would otherwise checkpoint the log into the image when the last
    // connection closes, moving pages the write path has not captured yet.
    int no_checkpoint = 0;
    rc = sqlite3_db_config(db.handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &no_checkpoint);
    // The out-value must read back 1, confirming SQLite took the setting; any other value fails
    // the open.
    if (rc != SQLITE_OK || no_checkpoint != 1) return Error::SqliteError;

    // Registration happens before the Db is returned, so no caller gets a connection without these
    // functions.
    if (!vec_init::registerOn(db.handle).ok()) return Error::SqliteError;
    if (!search_extension::registerOn(db.handle).ok()) return Error::SqliteError;
    // Built-ins whose one call could outrun every statement budget.
    if (!bounded_builtins::registerOn(db.handle).ok()) return Error::SqliteError;

    // Runs even for size 0, so effective_mmap_size always holds what SQLite reports.
    QD_TRY(db.configureMmap(mmap_size));
    return db;
}

Result<Db> Db::open(const char* path) { return openWithOptions(path, 0, false); }

// close_v2 rather than close: a statement that outlives the connection keeps
// it alive until finalized, instead of the close failing and leaking it. The
// kept statements go first, so that none of them is such a statement.
void Db::close() {
    statements.clear();
    if (handle != nullptr) sqlite3_close_v2(handle);
    handle = nullptr;
    effective_mmap_size = 0;
}

Status Db::checkSqlLength(std::size_t bytes) const {
    QD_ASSERT(handle != nullptr);
    // Passing -1 reads the limit without changing it.
    const int limit = sqlite3_limit(handle, SQLITE_LIMIT_SQL_LENGTH, -1);
    QD_ASSERT(limit > 0);
    if (bytes > std::size_t(limit)) return Error::StatementTooLong;
    return okStatus();
}

Status Db::exec(const char* sql) {
    QD_ASSERT(handle != nullptr && sql != nullptr);
    // Counted no further than one byte past the limit.
    const int limit = sqlite3_limit(handle, SQLITE_LIMIT_SQL_LENGTH, -1);
    // A text exactly at the limit passes. A text one byte longer is counted as limit+1 and fails
    // with StatementTooLong.
    QD_TRY(checkSqlLength(::strnlen(sql, std::size_t(limit) + 1)));
    return check(sqlite3_exec(handle, sql, nullptr, nullptr, nullptr));
}

Status Db::execEach(const char* sql, StatementHooks hooks) {
    QD_ASSERT(handle != nullptr && sql != nullptr);
    const int limit = sqlite3_limit(handle, SQLITE_LIMIT_SQL_LENGTH, -1);
    QD_TRY(checkSqlLength(::strnlen(sql, std::size_t(limit) + 1)));
    const char* rest = sql;
    // Each pass prepares the next statement of the remaining text; SQLite points tail just past
    // the statement it compiled.
    while (*rest != '\0') {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        const int rc = sqlite3_prepare_v2(handle, rest, -1, &raw, &tail);
        // Wrapped before the status check, so the statement is finalized on every early return.
        Stmt stmt(raw, handle);
        QD_TRY(check(rc));
        // Blanks and comments alone prepare no statement.
        if (tail == nullptr || tail == rest) break;
        const std::string_view text(rest, std::size_t(tail - rest));
        rest = tail;
        // A stretch that SQLite consumed but compiled into no statement runs no hooks.
        if (raw == nullptr) continue;
        QD_TRY(hooks.runBefore(text));
        // Rows are stepped through and dropped. An error from step ends the run before the after
        // hook.
        while (QD_TRY_VALUE(stmt.step()) == StepOutcome::row) {
        }
        // Finalized before the after hook runs, so the statement's handle is already released.
        stmt.finalize();
        QD_TRY(hooks.runAfter(text));
    }
    return okStatus();
}

Result<Stmt> Db::prepare(std::string_view sql) {
    auto r = QD_TRY_VALUE(prepareWithTail(sql));
    return std::move(r.stmt);
}

Result<StmtWithTail> Db::prepareWithTail(std::string_view sql) {
    QD_ASSERT(handle != nullptr);
    // An empty view is refused before SQLite sees its possibly null data().
    if (sql.empty()) return Error::SqliteMisuse;
    QD_TRY(checkSqlLength(sql.size()));
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    // checkSqlLength has held the size to the connection's int limit, so the cast does not
    // truncate.
    int rc = sqlite3_prepare_v2(handle, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    // Wrapped before rc is checked, so a statement from a failed prepare is still finalized on
    // return.
    StmtWithTail out{Stmt(stmt, handle), {}};
    QD_TRY(check(rc));
    // A text of only blanks or comments prepares with OK but gives no statement.
    if (stmt == nullptr) return Error::SqliteMisuse;
    // tail points into sql, so the difference is the bytes the first statement used; "select 1;
    // select 2" leaves a tail of " select 2".
    std::size_t used = tail == nullptr ? sql.size() : static_cast<std::size_t>(tail - sql.data());
    QD_ASSERT(used <= sql.size());
    out.tail = sql.substr(used);
    return out;
}

Result<std::uint32_t> Db::pageSize() {
    Stmt s = QD_TRY_VALUE(prepare("pragma page_size"));
    // Zero rows is an error rather than a page size of 0.
    if (QD_TRY_VALUE(s.step()) != StepOutcome::row) return Error::SqliteError;
    return static_cast<std::uint32_t>(s.columnInt64(0));
}

Status Db::checkpointTruncate() {
    // With a null database name, every attached database is checkpointed. A busy result reaches
    // check and becomes SqliteBusy.
    return checkpointOutcome(
        sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr));
}

Result<std::uint32_t> Db::checkpointPassive() {
    int frames = 0;
    int copied = 0;
    // A null name would checkpoint every attached database as well.
    const int rc = sqlite3_wal_checkpoint_v2(handle, "main", SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
    // Busy is no failure here: the checkpoint gave way, and the caller sees zero frames copied.
    if ((rc & 0xff) == SQLITE_BUSY) return std::uint32_t(0);
    QD_TRY(checkpointOutcome(rc));
    // SQLite reports -1 when it counted nothing, so any value that is not positive reads as 0.
    return copied > 0 ? std::uint32_t(copied) : 0u;
}

Result<bool> Db::integrityCheckOk() {
    Stmt s = QD_TRY_VALUE(prepare("pragma integrity_check"));
    // No row reads as not ok rather than as an error. Only the first row is read, since SQLite
    // returns a lone "ok" only when it finds no problem.
    if (QD_TRY_VALUE(s.step()) != StepOutcome::row) return false;
    return s.columnText(0) == "ok";
}

Status Db::configureMmap(std::uint64_t mmap_size) {
    if (mmap_size > max_mmap_bytes) return Error::SqliteMisuse;
    // A fixed buffer: the text needs no allocation that could throw.
    char set[64];
    // The value is set and then read back, because SQLite caps a request above its compiled
    // maximum.
    std::snprintf(set, sizeof set, "pragma mmap_size = %llu", static_cast<unsigned long long>(mmap_size));
    QD_TRY(exec(set));
    Stmt s = QD_TRY_VALUE(prepare("pragma mmap_size"));
    // No row from the read-back records the size as 0.
    effective_mmap_size = QD_TRY_VALUE(s.step()) == StepOutcome::row ? s.columnInt64(0) : 0;
    return okStatus();
}

const char* Db::errmsg() const { return sqlite3_errmsg(handle); }

int Db::extendedErrcode() const { return sqlite3_extended_errcode(handle); }

std::int64_t Db::lastInsertRowId() const { return sqlite3_last_insert_rowid(handle); }

std::int64_t Db::totalChanges64() const { return sqlite3_total_changes64(handle); }

std::int64_t Db::changes64() const { return sqlite3_changes64(handle); }

bool Db::inTransaction() const { return sqlite3_get_autocommit(handle) == 0; }

void Db::setWalHook(std::uint32_t* counter) {
    QD_ASSERT(counter != nullptr);
    // A connection has one WAL hook, so any later sqlite3_wal_hook call, SQL-driven or not,
    // replaces this one.
    sqlite3_wal_hook(handle, &frameCounterHook, counter);
}

void Db::trackCommittedFrames(std::uint32_t* counter) { setWalHook(counter); }

bool Db::frameHookIs(std::uint32_t* counter) {
    QD_ASSERT(counter != nullptr);
    // sqlite3_wal_hook returns the previous context, so one call both reinstalls the hook and
    // reveals what it replaced.
    return sqlite3_wal_hook(handle, &frameCounterHook, counter) == counter;
}

void Db::setAuthorizer(guard::Guard* g) {
    if (g == nullptr)
        sqlite3_set_authorizer(handle, nullptr, nullptr);
    else
        sqlite3_set_authorizer(handle, &authorizeWithGuard, g);
}

void Db::setProgressHandler(ProgressFn fn, void* context) {
    sqlite3_progress_handler(handle, progress_interval_steps, fn, context);
}

Status Db::setDefensive(bool on) {
    int now = -1;
    // The out-value reports the setting after the call; a mismatch with the request counts as
    // failure.
    if (sqlite3_db_config(handle, SQLITE_DBCONFIG_DEFENSIVE, on ? 1 : 0, &now) != SQLITE_OK)
        return Error::SqliteError;
    return now == (on ? 1 : 0) ? okStatus() : Status(Error::SqliteError);
}

// The previous limit that sqlite3_limit returns is dropped, and a request above the compiled
// maximum is lowered to it.
void Db::limitValueLength(int bytes) { sqlite3_limit(handle, SQLITE_LIMIT_LENGTH, bytes); }

// ---- free functions ----

int frameCounterHook(void* context, sqlite3*, const char*, int frames) {
    // frames is the log's frame count after the commit: it is stored, not added.
    QD_ASSERT(context != nullptr && frames >= 0);
    *static_cast<std::uint32_t*>(context) = static_cast<std::uint32_t>(frames);
    return SQLITE_OK;
}

bool compileOptionUsed(const char* name) { return sqlite3_compileoption_used(name) != 0; }

std::string_view formatReal(double value, std::span<char> buffer) {
    QD_ASSERT(buffer.size() >= real_text_capacity);
    // sqlite3_snprintf takes an int size, so a longer span is clamped to INT_MAX.
    int n = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
    // sqlite3_snprintf always writes a terminator within n bytes, so strlen ends inside buffer.
    sqlite3_snprintf(n, buffer.data(), "%!.15g", value);
    return {buffer.data(), std::strlen(buffer.data())};
}

Result<std::string_view> vecVersion(std::span<char, vec_version_capacity> buffer) {
    // A fresh in-memory connection is opened on each call, since every Db gets the vector
    // extension at open.
    Db db = QD_TRY_VALUE(Db::open(":memory:"));
    Stmt s = QD_TRY_VALUE(db.prepare("select vec_version()"));
    if (QD_TRY_VALUE(s.step()) != StepOutcome::row) return Error::SqliteError;
    std::string_view text = s.columnText(0);
    // A longer text is cut at the buffer's size with no terminator; the view carries the length.
    std::size_t n = std::min(text.size(), buffer.size());
    // The copy is needed because the column text belongs to s, which is finalized when this
    // function returns.
    if (n > 0) std::memcpy(buffer.data(), text.data(), n);
    return std::string_view(buffer.data(), n);
}

} // namespace quend::sqlite::core
