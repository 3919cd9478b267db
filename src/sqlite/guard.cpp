#include "sqlite/guard.h"

#include <algorithm>
#include <cstring>

#include "sqlite/sql_text.h"

namespace quend::guard {

namespace {

using sql_text::equalsFolded;

template <std::size_t N> bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return equalsFolded(name, n); });
}

Decision authorizePragma(Guard& g, const char* name, const char* value) {
    if (name == nullptr || name[0] == '\0') return Decision::allow;
    std::string_view n(name);
    if (listed(checkpoint_pragmas, n)) return Decision::deny;
    // Any value counts, the empty one included: only a plain read passes.
    if (value != nullptr && listed(write_denied_pragmas, n)) return Decision::deny;
    if (g.scope == Scope::read &&
        (listed(read_denied_pragmas, n) || (value != nullptr && !listed(read_argument_pragmas, n)))) {
        g.read_refused_setting = true;
        return Decision::deny;
    }
    // What one client sets here would hold for every later client.
    if (value != nullptr && g.host == Host::member && g.scope == Scope::application &&
        !listed(read_argument_pragmas, n) && !listed(member_value_pragmas, n))
        return Decision::deny;
    return Decision::allow;
}

// The creation of a schema object in the connection's own temporary
// database: the TEMP forms, the plain ones whose database SQLite names
// "temp", and any statement that adds a row to that database (its schema
// table first of all). The last catches a trigger qualified with "temp.",
// which SQLite authorizes under its table's database although its schema
// row goes to "temp"; no table of the application lives there to take any
// other row.
bool createsTemporary(int action, const char* db_name) {
    switch (action) {
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
        return true;
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_INSERT:
        return db_name != nullptr && equalsFolded(db_name, "temp");
    default:
        return false;
    }
}

// Notes a table that application SQL creates or alters (null parts are
// empty). A statement compiled again notes its table again: a repeat of the
// last note is dropped.
void noteTable(Guard& g, const char* schema, const char* name) {
    const std::string_view s = schema ? schema : "", n = name ? name : "";
    if (!g.noted_tables.empty() && g.noted_tables.back().schema == s && g.noted_tables.back().name == n)
        return;
    g.noted_tables.push_back(NotedTable{std::string(s), std::string(n)});
}

// True when a table the rename check must look at carries the prefix: only
// the system's own tables may.
Result<bool> tableNamedReserved(sqlite::core::Db& db) {
    static_assert(internal_tables.size() == 2);
    // SQLite's lower() folds ASCII letters only, as namesReserved does.
    sqlite::core::Stmt s = QD_TRY_VALUE(
        db.prepare("select 1 from sqlite_schema where type = 'table' and lower(substr(name, 1, ?1)) = ?2 "
                   "and lower(name) not in (?3, ?4) limit 1"));
    QD_TRY(s.bindInt64(1, std::int64_t(reserved_prefix.size())));
    QD_TRY(s.bindText(2, reserved_prefix));
    QD_TRY(s.bindText(3, internal_tables[0]));
    QD_TRY(s.bindText(4, internal_tables[1]));
    return QD_TRY_VALUE(s.step()) == sqlite::core::StepOutcome::row;
}

// True when a column of `table` carries the prefix; a table that is gone
// (dropped or renamed later in the same SQL) has none.
Result<bool> columnNamedReserved(sqlite::core::Db& db, const NotedTable& table) {
    sqlite::core::Stmt s = QD_TRY_VALUE(
        db.prepare("select 1 from pragma_table_xinfo(?1, ?2) where lower(substr(name, 1, ?3)) = ?4 limit 1"));
    QD_TRY(s.bindText(1, table.name));
    QD_TRY(s.bindText(2, table.schema));
    QD_TRY(s.bindInt64(3, std::int64_t(reserved_prefix.size())));
    QD_TRY(s.bindText(4, reserved_prefix));
    return QD_TRY_VALUE(s.step()) == sqlite::core::StepOutcome::row;
}

} // namespace

void Guard::install(sqlite::core::Db& db) { db.setAuthorizer(this); }

void Guard::enter(Scope next) {
    if (next == Scope::application) {
        alter_table_allowed = false;
        noted_tables.clear();
    }
    scope = next;
}

Decision Guard::authorize(void* context, int action, const char* arg1, const char* arg2, const char* db_name,
                          const char*) {
    Guard* g = static_cast<Guard*>(context);
    QD_ASSERT(g != nullptr);
    if (g->scope == Scope::internal) return Decision::allow;
    // The read scope needs no such rule: it refuses every statement that
    // writes, and creating a temporary object writes.
    if (g->host == Host::member && g->scope == Scope::application && createsTemporary(action, db_name))
        return Decision::deny;
    switch (action) {
    case SQLITE_TRANSACTION:
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_SAVEPOINT:
        // Application SQL runs inside the node's transaction and may neither
        // end it nor nest one, nor reach another database file.
        return Decision::deny;
    case SQLITE_PRAGMA:
        // Pragma names and values are not names of tables: the prefix rule
        // does not apply to them.
        return authorizePragma(*g, arg1, arg2);
    case SQLITE_ALTER_TABLE:
        // arg1 is the schema, arg2 the table's old name; its new name and
        // columns are checked after the statement ran.
        if (namesReserved(arg1) || namesReserved(arg2)) return Decision::deny;
        if (g->scope == Scope::application) {
            g->alter_table_allowed = true;
            noteTable(*g, arg1, arg2);
        }
        return Decision::allow;
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_VTABLE:
        // The columns are checked after the statement ran.
        if (namesReserved(arg1) || namesReserved(arg2)) return Decision::deny;
        if (g->scope == Scope::application) noteTable(*g, db_name, arg1);
        return Decision::allow;
    default:
        // Table, index, trigger, view and column names arrive in these two.
        return namesReserved(arg1) || namesReserved(arg2) ? Decision::deny : Decision::allow;
    }
}

bool namesReserved(const char* name) {
    if (name == nullptr) return false;
    std::size_t n = ::strnlen(name, reserved_prefix.size());
    if (n < reserved_prefix.size()) return false;
    return equalsFolded(std::string_view(name, reserved_prefix.size()), reserved_prefix);
}

Result<bool> reservedNameCreated(sqlite::core::Db& db, Guard& g) {
    if (!g.alter_table_allowed && g.noted_tables.empty()) return false;
    // Read in the internal scope: the schema table is no application's.
    const Scope saved = g.scope;
    g.scope = Scope::internal;
    auto found = [&]() -> Result<bool> {
        if (g.alter_table_allowed && QD_TRY_VALUE(tableNamedReserved(db))) return true;
        for (const NotedTable& table : g.noted_tables)
            if (QD_TRY_VALUE(columnNamedReserved(db, table))) return true;
        return false;
    }();
    g.scope = saved;
    if (found.ok()) {
        g.alter_table_allowed = false;
        g.noted_tables.clear();
    }
    return found;
}

bool journalModeIsWal(std::string_view mode) { return equalsFolded(mode, "wal"); }

Status verifyCaptureContract(sqlite::core::Db& db, std::uint32_t expected_page_size,
                             std::uint32_t* committed_frames) {
    using sqlite::core::StepOutcome;
    // Autocommit means the application SQL ended the node's transaction: its
    // changes are already in the log, outside any capture.
    if (!db.inTransaction()) return Error::CaptureContractViolated;
    // The hook goes back in place either way, so the next commit still counts.
    if (!db.frameHookIs(committed_frames)) return Error::CaptureContractViolated;
    if (QD_TRY_VALUE(db.pageSize()) != expected_page_size) return Error::CaptureContractViolated;
    sqlite::core::Stmt s = QD_TRY_VALUE(db.prepare("pragma journal_mode"));
    if (QD_TRY_VALUE(s.step()) != StepOutcome::row) return Error::CaptureContractViolated;
    if (!journalModeIsWal(s.columnText(0))) return Error::CaptureContractViolated;
    return okStatus();
}

} // namespace quend::guard
