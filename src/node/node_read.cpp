// Read queries: one read-only statement over the image, every row returned
// at once, bounded by rows, by result bytes and by the work SQLite may do, so
// that no client holds the caller's lock or its memory for long.
//
// A result owns one arena; its column names, row tables and every text and
// blob byte live there and go together. The byte budget counts what a client
// receives: each column name's length, 8 for an integer or a real, the
// length of a text or blob, 0 for NULL. The step budget, and on a member
// the time limit and the stop request, are counted by the progress callback
// (node_budget.cpp), which is removed from the connection before the read
// returns, on every path: a callback left on the live connection would
// interrupt the next write that outlasts the spent budget.
//
// On the live connection the statement is kept for the next read of the
// same text (sqlite/statement_cache.h): it goes back reset, so no read
// transaction outlives the read, and a kept statement passes the same checks
// in the same order as a new one. Column names are read again when its first
// step recompiled it after a schema change.
//
// A read runs exactly one statement: a text that goes on after its first
// statement with anything but blanks, comments and empty statements is
// refused, never answered for its first statement alone.
//
// A read never changes the node beyond the saved SQLite error, a resync it
// triggered, the recorded mmap size and the kept statements; no failure of a
// read is fatal.
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "node/node.h"
#include "sqlite/sql_text.h"

namespace quend::node {

// ---------------------------------------------------------------- collecting rows

namespace {

// Adds `cost` to `count`; false when the limit (0: none) is exceeded or the
// count would overflow.
bool withinBytes(std::size_t& count, std::size_t cost, std::size_t max_bytes) {
    if (max_bytes == 0) return true;
    if (__builtin_add_overflow(count, cost, &count)) return false;
    return count <= max_bytes;
}

Result<std::string_view> keepText(Arena& arena, std::string_view text) {
    auto kept = QD_TRY_VALUE(arena.copy({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    return std::string_view(reinterpret_cast<const char*>(kept.data()), kept.size());
}

// Copies the column names into the result, counting them from a byte count
// of 0; gives the number of columns.
Result<std::size_t> collectNames(sqlite::core::Stmt& stmt, TypedResult& result, const QueryLimits& limits,
                                 std::size_t& bytes) {
    const int column_count = stmt.columnCount();
    QD_ASSERT(column_count >= 0);
    const std::size_t columns = std::size_t(column_count);
    bytes = 0;
    auto names = QD_TRY_VALUE(result.arena.array<std::string_view>(columns));
    for (std::size_t i = 0; i < columns; i++) {
        const char* name = stmt.columnName(int(i));
        names[i] = QD_TRY_VALUE(keepText(result.arena, name ? std::string_view(name) : std::string_view()));
        if (!withinBytes(bytes, names[i].size(), limits.max_bytes)) return Error::QueryResultTooLarge;
    }
    result.columns = names;
    return columns;
}

} // namespace

Status collectRows(sqlite::core::Stmt& stmt, TypedResult& result, const QueryLimits& limits) {
    using Row = TypedResult::Row;
    const int compiled = stmt.recompilations();
    std::size_t bytes = 0;
    std::size_t columns = QD_TRY_VALUE(collectNames(stmt, result, limits, bytes));

    // The row table grows by doubling inside the arena; the tables it
    // outgrows stay there until the result is released, at most as much
    // again as the final one.
    std::span<Row> table;
    std::size_t count = 0;
    for (bool first = true;; first = false) {
        const sqlite::core::StepOutcome outcome = QD_TRY_VALUE(stmt.step());
        // A statement kept from an earlier call is recompiled by its first
        // step when the schema changed since: the names above may be stale.
        if (first && stmt.recompilations() != compiled)
            columns = QD_TRY_VALUE(collectNames(stmt, result, limits, bytes));
        if (outcome != sqlite::core::StepOutcome::row) break;
        if (limits.max_rows != 0 && count == limits.max_rows) return Error::QueryRowLimit;
        auto cells = QD_TRY_VALUE(result.arena.array<prepared::Value>(columns));
        for (std::size_t i = 0; i < columns; i++) {
            const int c = int(i);
            prepared::Value v;
            std::size_t cost = 0;
            switch (stmt.columnValueType(c)) {
            case sqlite::core::ColumnType::null:
                break;
            case sqlite::core::ColumnType::integer:
                v = prepared::Value::ofInteger(stmt.columnInt64(c));
                cost = 8;
                break;
            case sqlite::core::ColumnType::real:
                v = prepared::Value::ofReal(stmt.columnDouble(c));
                cost = 8;
                break;
            case sqlite::core::ColumnType::text: {
                const std::string_view t = stmt.columnText(c);
                v = prepared::Value::ofText(QD_TRY_VALUE(keepText(result.arena, t)));
                cost = t.size();
                break;
            }
            case sqlite::core::ColumnType::blob: {
                const auto b = stmt.columnBlob(c);
                v = prepared::Value::ofBlob(QD_TRY_VALUE(result.arena.copy(b)));
                cost = b.size();
                break;
            }
            }
            if (!withinBytes(bytes, cost, limits.max_bytes)) return Error::QueryResultTooLarge;
            cells[i] = v;
        }
        if (count == table.size()) {
            auto grown = QD_TRY_VALUE(result.arena.array<Row>(table.empty() ? 16 : table.size() * 2));
            std::copy(table.begin(), table.end(), grown.begin());
            table = grown;
        }
        table[count++] = cells;
        result.rows = table.first(count);
    }
    return okStatus();
}

// ---------------------------------------------------------------- the query

namespace {

bool isSqliteError(Error e) {
    return e == Error::SqliteBusy || e == Error::SqliteInterrupted || e == Error::SqliteMisuse ||
           e == Error::SqliteError;
}

// What a read answers when its text goes on after the first statement: that
// rest would never run, and answering the first alone would pass silently
// over what the client meant.
constexpr std::string_view more_statements_message =
    "a query runs one statement: the text holds more after its first statement";

// The first statement of `sql`; text that compiles to none is SqliteMisuse.
// With a cache, the statement kept for the same text under the same scope
// is reused, and the one returned goes back to the cache when the loan ends.
// A pragma that `g` refused for what it would change is a write. A text
// with more than its first statement sets `more_statements` and is refused
// (only texts that passed are ever kept).
Result<sqlite::core::CachedStmt> prepareRead(sqlite::core::Db& conn, guard::Guard& g, std::string_view sql,
                                             sqlite::statement_cache::StatementCache* cache,
                                             bool& more_statements) {
    if (sql.empty()) return Error::SqliteMisuse;
    QD_TRY(conn.checkSqlLength(sql.size()));
    sqlite::core::CachedStmt loan;
    loan.home = cache;
    loan.scope = std::uint8_t(g.scope);
    loan.sql = sql;
    if (cache != nullptr) {
        loan.stmt = sqlite::core::Stmt(cache->take(loan.scope, sql), conn.handle);
        if (loan.stmt.handle != nullptr) return loan;
    }
    sqlite3_stmt* handle = nullptr;
    const char* tail = nullptr;
    g.read_refused_setting = false;
    const int rc = sqlite3_prepare_v2(conn.handle, sql.data(), int(sql.size()), &handle, &tail);
    loan.stmt = sqlite::core::Stmt(handle, conn.handle);
    if (rc != SQLITE_OK && g.read_refused_setting) return Error::WriteInReadQuery;
    if (rc != SQLITE_OK) return sqlite::core::errorByPrimaryCode(rc);
    if (handle == nullptr) return Error::SqliteMisuse;
    const std::size_t used = tail == nullptr ? sql.size() : std::size_t(tail - sql.data());
    QD_ASSERT(used <= sql.size());
    if (!sql_text::onlyBlanksAndComments(sql.substr(used))) {
        loan.home = nullptr;
        more_statements = true;
        return Error::SqliteError;
    }
    return loan;
}

// For the duration of one read: the budget on the connection and, on the
// live connection, the read scope. Undone by the destructor, so no return
// path can leave either behind.
class ReadScope {
  public:
    ReadScope(Node& node, sqlite::core::Db& conn, guard::Guard& guard, std::uint64_t max_vm_steps)
        : guard_(guard), saved_scope_(guard.scope), budget_(node, conn, max_vm_steps) {
        guard_.scope = guard::Scope::read;
    }
    ~ReadScope() { guard_.scope = saved_scope_; }
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

  private:
    guard::Guard& guard_;
    guard::Scope saved_scope_;
    StatementBudget budget_;
};

} // namespace

Result<TypedResult> Node::queryPreparedTypedWithLimits(std::string_view sql,
                                                       std::span<const prepared::Value> values,
                                                       const QueryLimits& limits) {
    if (!capabilities.serves_reads) return Error::RoleCannotRead;
    if (fatal_storage_error) return Error::StorageFailed;
    if (needs_resync) QD_TRY(resyncImage());

    // Declared before the connection that may use it: an own connection is
    // closed before its guard goes.
    guard::Guard own_guard{guard::Scope::read};
    sqlite::core::Db own;
    sqlite::core::Db* conn = &db;
    guard::Guard* scope_guard = &guard;
    if (!db_open) {
        if (!QD_TRY_VALUE(imageExists())) return Error::NoDatabaseImage;
        own = QD_TRY_VALUE(openClientConnection());
        own_guard.install(own);
        conn = &own;
        scope_guard = &own_guard;
    }

    ReadScope scope(*this, *conn, *scope_guard, limits.max_vm_steps);
    TypedResult result;
    bool more_statements = false;
    Status ran = [&]() -> Status {
        // Only the live connection keeps statements: an own one closes below.
        auto loan = QD_TRY_VALUE(
            prepareRead(*conn, *scope_guard, sql, conn == &db ? &db.statements : nullptr, more_statements));
        sqlite::core::Stmt& stmt = loan.stmt;
        if (!stmt.isReadOnly()) {
            loan.home = nullptr; // only what a read may run is kept
            return Error::WriteInReadQuery;
        }
        QD_TRY(prepared::bind(stmt, values));
        auto collected = collectRows(stmt, result, limits);
        // A spent step budget surfaces here as an interrupted step.
        if (!collected.ok() && isSqliteError(collected.error()))
            return sqlite::core::errorByPrimaryCode(conn->extendedErrcode());
        return collected;
    }();
    if (!ran.ok()) {
        if (more_statements)
            saveMessage(more_statements_message, SQLITE_ERROR);
        else if (isSqliteError(ran.error()))
            saveErrorFrom(*conn);
        if (ran.error() == Error::SqliteInterrupted) saveInterruption(query_progress.cause);
        return ran.error();
    }
    return result;
}

Result<QueryResult> Node::queryPreparedWithLimits(std::string_view sql,
                                                  std::span<const prepared::Value> values,
                                                  const QueryLimits& limits) {
    TypedResult typed = QD_TRY_VALUE(queryPreparedTypedWithLimits(sql, values, limits));
    QueryResult out;
    out.arena = std::move(typed.arena);
    out.columns = typed.columns;
    auto rows = QD_TRY_VALUE(out.arena.array<QueryResult::Row>(typed.rows.size()));
    for (std::size_t r = 0; r < typed.rows.size(); r++) {
        const TypedResult::Row& from = typed.rows[r];
        auto cells = QD_TRY_VALUE(out.arena.array<QueryResult::Cell>(from.size()));
        for (std::size_t i = 0; i < from.size(); i++) {
            const prepared::Value& v = from[i];
            switch (v.tag) {
            case prepared::Value::Tag::null_value:
                cells[i] = std::nullopt;
                break;
            case prepared::Value::Tag::integer: {
                std::array<char, 24> digits;
                const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), v.integer).ptr;
                cells[i] =
                    QD_TRY_VALUE(keepText(out.arena, {digits.data(), std::size_t(end - digits.data())}));
                break;
            }
            case prepared::Value::Tag::real: {
                std::array<char, sqlite::core::real_text_capacity> text;
                cells[i] = QD_TRY_VALUE(keepText(out.arena, sqlite::core::formatReal(v.real, text)));
                break;
            }
            case prepared::Value::Tag::text:
            case prepared::Value::Tag::blob:
                // Already in the arena that `out` now owns.
                cells[i] = v.text();
                break;
            }
        }
        rows[r] = cells;
    }
    out.rows = rows;
    return out;
}

} // namespace quend::node
