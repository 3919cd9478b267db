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

} // namespace

void Guard::install(sqlite::core::Db& db) { db.setAuthorizer(this); }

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
        // arg2 is the table's old name; its new one is checked after the
        // statement ran.
        if (namesReserved(arg1) || namesReserved(arg2)) return Decision::deny;
        g->alter_table_allowed = true;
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

Result<bool> renamedIntoReserved(sqlite::core::Db& db, Guard& g) {
    if (!g.alter_table_allowed) return false;
    // Read in the internal scope: the schema table is no application's.
    const Scope saved = g.scope;
    g.scope = Scope::internal;
    auto found = [&]() -> Result<bool> {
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
    }();
    g.scope = saved;
    if (found.ok()) g.alter_table_allowed = false;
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
