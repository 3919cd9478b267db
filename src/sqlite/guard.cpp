#include "sqlite/guard.h"

#include <algorithm>
#include <cstring>

#include "sqlite/sql_text.h"

namespace quend::guard {

namespace {

using sql_text::equalsFolded;

// Why a name with the reserved prefix is refused, for the error text.
constexpr std::string_view reserved_rule =
    "a name beginning with \"__quend_\" belongs to the system's own tables";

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
// reservedNameCreated and shadowTableHook read once the SQL ran.
bool changesSchema(int action) {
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

// An action that removes a schema object: it can name nothing new, but it
// can take away the object on a shadow table that shadowTableHook last
// found, or the virtual table that made its table a shadow table.
bool dropsSchema(int action) {
    switch (action) {
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_DROP_TEMP_VIEW:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_VIEW:
    case SQLITE_DROP_VTABLE:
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

// One application object that names the prefix: `key` ("type name
// definition") tells it from every other, `refusal` is the error text.
struct ReservedObject {
    std::string key;
    std::string refusal;
    bool takes_name = false; // its own name has the prefix
    bool operator<(const ReservedObject& o) const { return key < o.key; }
};

std::string refusalText(std::string_view type, std::string_view name, std::string_view what,
                        std::string_view rule) {
    std::string out = "not authorized: ";
    out.append(type).append(" \"").append(name).append("\" ").append(what).append(": ").append(rule);
    return out;
}

// Every application object of the main and temporary schema whose name or
// definition names the prefix, sorted by key. The candidates are those whose
// text holds the prefix anywhere (SQLite's lower() folds ASCII letters only,
// as namesReserved does); the definition's reading decides.
Result<std::vector<ReservedObject>> reservedSchemaObjects(sqlite::core::Db& db) {
    static_assert(internal_tables.size() == 2);
    sqlite::core::Stmt s =
        QD_TRY_VALUE(db.prepare("select type, name, coalesce(sql, '') from "
                                "(select type, name, sql from main.sqlite_schema "
                                "union all select type, name, sql from temp.sqlite_schema) "
                                "where (instr(lower(name), ?1) > 0 or instr(lower(sql), ?1) > 0) "
                                "and not (type = 'table' and lower(name) in (?2, ?3))"));
    QD_TRY(s.bindText(1, reserved_prefix));
    QD_TRY(s.bindText(2, internal_tables[0]));
    QD_TRY(s.bindText(3, internal_tables[1]));
    std::vector<ReservedObject> out;
    while (QD_TRY_VALUE(s.step()) == sqlite::core::StepOutcome::row) {
        const std::string_view type = s.columnText(0);
        const std::string name(s.columnText(1));
        const std::string_view sql = s.columnText(2);
        std::string refusal;
        const bool takes_name = namesReserved(name.c_str());
        if (takes_name) {
            refusal = refusalText(type, name, "takes a reserved name", reserved_rule);
        } else if (const std::string_view named = sql_text::firstNameWithPrefix(sql, reserved_prefix);
                   !named.empty()) {
            refusal = refusalText(type, name, "names \"" + std::string(named) + "\"", reserved_rule);
        } else {
            continue;
        }
        std::string key(type);
        key.append(" ").append(name).append(" ").append(sql);
        out.push_back(ReservedObject{std::move(key), std::move(refusal), takes_name});
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Runs `fn`, the guard's own query, in scope `scope`, and leaves the scope
// and the application refusal as they were: what the query met is no
// refusal of the SQL that ran before it.
template <class F> auto inScope(Guard& g, Scope scope, F&& fn) -> decltype(fn()) {
    const Scope saved = g.scope;
    std::string saved_refusal = g.application_refusal;
    g.scope = scope;
    auto out = fn();
    g.scope = saved;
    g.application_refusal = std::move(saved_refusal);
    return out;
}

// In the internal scope: the schema table is no application's.
template <class F> auto inInternalScope(Guard& g, F&& fn) -> decltype(fn()) {
    return inScope(g, Scope::internal, std::forward<F>(fn));
}

Result<std::string> firstShadowTableHook(sqlite::core::Db& db, Guard& g) {
    // Listing the tables compiles every view and connects every virtual
    // table, so that SQLite can tell their kinds; the application scope lets
    // an application's view compile there, which the internal scope would
    // refuse and report. Nothing here runs.
    return inScope(g, Scope::application, [&]() -> Result<std::string> {
        // Only a virtual table (a table without pages of its own) has shadow
        // tables: without one, a look at the schema table spares the listing,
        // which costs the whole schema.
        sqlite::core::Stmt any = QD_TRY_VALUE(
            db.prepare("select 1 from main.sqlite_schema where type = 'table' and rootpage = 0 limit 1"));
        if (QD_TRY_VALUE(any.step()) != sqlite::core::StepOutcome::row) return std::string();
        sqlite::core::Stmt s = QD_TRY_VALUE(db.prepare(
            "select m.type, m.name, m.tbl_name from main.sqlite_schema m "
            "where m.type in ('trigger', 'index') and m.sql is not null and lower(m.tbl_name) in "
            "(select lower(name) from pragma_table_list where schema = 'main' and type = 'shadow') "
            "union all select 'table', m.name, f.\"table\" from main.sqlite_schema m "
            "join pragma_foreign_key_list(m.name) f where m.type = 'table' and lower(f.\"table\") in "
            "(select lower(name) from pragma_table_list where schema = 'main' and type = 'shadow') "
            "limit 1"));
        if (QD_TRY_VALUE(s.step()) != sqlite::core::StepOutcome::row) return std::string();
        const std::string_view type = s.columnText(0);
        const std::string what =
            (type == "table" ? "has a foreign key into shadow table \"" : "is on shadow table \"") +
            std::string(s.columnText(2)) + "\"";
        return refusalText(type, s.columnText(1), what,
                           "a virtual table writes its shadow tables inside the system's commit, where no "
                           "application object may act");
    });
}

} // namespace

void Guard::install(sqlite::core::Db& db) { db.setAuthorizer(this); }

void Guard::enter(Scope next) {
    if (next == Scope::application) schema_changed = shadow_check_due = schema_dropped = false;
    internal_refusal.clear();
    application_refusal.clear();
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
        if (namesReserved(arg1) || namesReserved(arg2)) {
            if (g->application_refusal.empty())
                g->application_refusal = "not authorized: \"" +
                                         std::string(namesReserved(arg1) ? arg1 : arg2) +
                                         "\": " + std::string(reserved_rule);
            return Decision::deny;
        }
        if (g->scope == Scope::application && changesSchema(action))
            g->schema_changed = g->shadow_check_due = true;
        if (g->scope == Scope::application && dropsSchema(action)) g->schema_dropped = true;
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
    const auto objects = QD_TRY_VALUE(inInternalScope(g, [&] { return reservedSchemaObjects(db); }));
    g.standing_reserved.clear();
    for (const ReservedObject& o : objects)
        g.standing_reserved.push_back(o.key);
    g.shadow_hook = QD_TRY_VALUE(firstShadowTableHook(db, g));
    g.committed_shadow_hook = g.shadow_hook;
    return okStatus();
}

Result<std::string> reservedNameCreated(sqlite::core::Db& db, Guard& g) {
    if (!g.schema_changed) return std::string();
    auto objects = inInternalScope(g, [&] { return reservedSchemaObjects(db); });
    if (!objects.ok()) return objects.error();
    g.schema_changed = false;
    // An object that takes a reserved name first: a rename rewrites the
    // definitions that named the table as well.
    for (const bool takes_name : {true, false})
        for (const ReservedObject& o : *objects)
            if (o.takes_name == takes_name &&
                !std::binary_search(g.standing_reserved.begin(), g.standing_reserved.end(), o.key))
                return o.refusal;
    return std::string();
}

Result<std::string> shadowTableHook(sqlite::core::Db& db, Guard& g) {
    // A DROP can only take an object away, so it matters only while one
    // stands.
    const bool due = g.shadow_check_due || (g.schema_dropped && !g.shadow_hook.empty());
    g.shadow_check_due = g.schema_dropped = false;
    if (!due) return g.shadow_hook;
    return firstShadowTableHook(db, g);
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
