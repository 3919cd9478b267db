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

// An action that adds or changes a schema object, whose result
// reservedNameCreated reads once the SQL ran.
bool createsSchema(int action) {
    switch (action) {
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_ALTER_TABLE:
        return true;
    default:
        return false;
    }
}

Decision refuseInternal(Guard& g, std::string_view what, const char* name) {
    if (g.internal_refusal.empty()) {
        g.internal_refusal.append("the system's own statement reached the application's ");
        g.internal_refusal.append(what);
        g.internal_refusal.append(" \"");
        g.internal_refusal.append(name);
        g.internal_refusal.append("\", which may not run there");
    }
    return Decision::deny;
}

// The system's statements never read through a view, so an access on
// behalf of a trigger or view is one the application defined. A context
// with the reserved prefix is the system's own common table expression: no
// application object can carry the prefix.
Decision authorizeInternal(Guard& g, const char* trigger_or_view) {
    if (trigger_or_view != nullptr && !namesReserved(trigger_or_view))
        return refuseInternal(g, "trigger or view", trigger_or_view);
    return Decision::allow;
}

// Every application object of the main and temporary schema whose name or
// definition holds the prefix, as "type name definition". SQLite's lower()
// folds ASCII letters only, as namesReserved does.
Result<std::vector<std::string>> reservedSchemaObjects(sqlite::core::Db& db) {
    static_assert(internal_tables.size() == 2);
    sqlite::core::Stmt s =
        QD_TRY_VALUE(db.prepare("select type || ' ' || name || ' ' || coalesce(sql, '') from "
                                "(select type, name, sql from main.sqlite_schema "
                                "union all select type, name, sql from temp.sqlite_schema) "
                                "where (lower(substr(name, 1, ?1)) = ?2 or instr(lower(sql), ?2) > 0) "
                                "and not (type = 'table' and lower(name) in (?3, ?4))"));
    QD_TRY(s.bindInt64(1, std::int64_t(reserved_prefix.size())));
    QD_TRY(s.bindText(2, reserved_prefix));
    QD_TRY(s.bindText(3, internal_tables[0]));
    QD_TRY(s.bindText(4, internal_tables[1]));
    std::vector<std::string> out;
    while (QD_TRY_VALUE(s.step()) == sqlite::core::StepOutcome::row)
        out.emplace_back(s.columnText(0));
    std::sort(out.begin(), out.end());
    return out;
}

// Runs `fn` in the internal scope: the schema table is no application's.
template <class F> auto inInternalScope(Guard& g, F&& fn) -> decltype(fn()) {
    const Scope saved = g.scope;
    g.scope = Scope::internal;
    auto out = fn();
    g.scope = saved;
    return out;
}

} // namespace

void Guard::install(sqlite::core::Db& db) { db.setAuthorizer(this); }

void Guard::enter(Scope next) {
    if (next == Scope::application) schema_created = false;
    internal_refusal.clear();
    scope = next;
}

Decision Guard::authorize(void* context, int action, const char* arg1, const char* arg2, const char* db_name,
                          const char* trigger_or_view) {
    Guard* g = static_cast<Guard*>(context);
    QD_ASSERT(g != nullptr);
    if (g->scope == Scope::internal) return authorizeInternal(*g, trigger_or_view);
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
    default:
        // Table, index, trigger, view and column names arrive in these two;
        // what a created or altered object names besides is checked after
        // the statement ran.
        if (namesReserved(arg1) || namesReserved(arg2)) return Decision::deny;
        if (g->scope == Scope::application && createsSchema(action)) g->schema_created = true;
        return Decision::allow;
    }
}

bool namesReserved(const char* name) {
    if (name == nullptr) return false;
    std::size_t n = ::strnlen(name, reserved_prefix.size());
    if (n < reserved_prefix.size()) return false;
    return equalsFolded(std::string_view(name, reserved_prefix.size()), reserved_prefix);
}

Status noteStandingSchema(sqlite::core::Db& db, Guard& g) {
    g.standing_reserved = QD_TRY_VALUE(inInternalScope(g, [&] { return reservedSchemaObjects(db); }));
    return okStatus();
}

Result<bool> reservedNameCreated(sqlite::core::Db& db, Guard& g) {
    if (!g.schema_created) return false;
    auto objects = inInternalScope(g, [&] { return reservedSchemaObjects(db); });
    if (!objects.ok()) return objects.error();
    g.schema_created = false;
    return std::any_of(objects->begin(), objects->end(), [&](const std::string& object) {
        return !std::binary_search(g.standing_reserved.begin(), g.standing_reserved.end(), object);
    });
}

Result<bool> foreignKeyIntoSystemTable(sqlite::core::Db& db, Guard& g) {
    static_assert(internal_tables.size() == 2);
    return inInternalScope(g, [&]() -> Result<bool> {
        sqlite::core::Stmt s = QD_TRY_VALUE(
            db.prepare("select m.name from sqlite_schema m join pragma_foreign_key_list(m.name) f "
                       "where m.type = 'table' and lower(f.\"table\") in (?1, ?2) limit 1"));
        QD_TRY(s.bindText(1, internal_tables[0]));
        QD_TRY(s.bindText(2, internal_tables[1]));
        if (QD_TRY_VALUE(s.step()) != sqlite::core::StepOutcome::row) return false;
        const std::string table(s.columnText(0));
        (void)refuseInternal(g, "foreign-key action on table", table.c_str());
        return true;
    });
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
