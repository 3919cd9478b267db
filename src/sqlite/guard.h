// The write guard: what application SQL may do on a connection whose
// transaction, log and image the system owns.
//
// Two checks. The authorizer runs while SQLite compiles each statement and
// reads the guard's scope every time: in the internal scope everything
// passes; in the application scope it refuses transaction control,
// savepoints, attach and detach (the node's own transaction must neither end
// nor nest), checkpoints, pragmas that would change how the image is written
// or a setting of the whole process (when given a value), and any name with
// the reserved prefix of the internal tables. The read scope is the
// application scope for SQL that must leave the connection as it found it
// (read queries, statement descriptions): SQLite applies many pragmas while
// it merely prepares them, and "optimize" may run ANALYZE even in a
// statement SQLite calls read-only, so there every pragma given a value is
// refused unless its value only names what to read, and "optimize" always.
// Pragma names compare exactly, with ASCII letters folded.
//
// A member runs every client's SQL on one shared connection, so whatever one
// client leaves on the connection reaches every later client. On a member
// the application scope therefore also refuses creating any temporary
// schema object (a temporary table shadows the replicated one of its name,
// and writes into it are acknowledged but live only in this connection) and
// every pragma given a value outside member_value_pragmas. A local database
// has one caller, who owns its connection and keeps both.
//
// What application SQL creates is checked in the schema once it ran: a
// rename passes the authorizer under the table's old name only, a table's
// or view's columns pass it not at all, and a foreign key, a trigger body
// or a view names its tables without any access the authorizer would see.
// No application object may name the reserved prefix anywhere in its
// definition: an object that names a system table runs inside the system's
// own statements (a foreign-key action on the system's delete, a trigger
// it fires), and one that takes a prefixed name breaks every read of it.
// The guard notes that application SQL created or altered schema, and
// whoever ran the SQL asks reservedNameCreated afterwards, while the
// statement can still be undone. The definition is read as SQLite's
// tokenizer reads it: a name refuses it when it begins with the prefix (an
// identifier cannot spell the prefix without its eight bytes, quotes only
// double, and SQLite folds ASCII letters only, as the check does), and a
// string literal does only where SQLite reads a string as a name; a value
// that holds the prefix, or a name that holds it further on, is no name of
// the system's. The refusal names the object and the rule.
//
// A virtual table writes its shadow tables whenever SQLite flushes it: at
// a savepoint, and in the commit, where the system's own statements run.
// The connection's defensive mode refuses a trigger on a shadow table; the
// guard refuses, after each statement of application SQL that changed the
// schema and before the next one can flush anything, what that mode lets
// through: an index on a shadow table (its expressions would run in the
// commit) and a foreign key into one (SQLite then recurses without end
// when it flushes the virtual table inside a transaction, and the process
// dies), and a trigger on one where that mode is off. Such an object that
// the schema already holds (written before this check) would act there all
// the same, and a standing trigger keeps the schema from loading at all in
// defensive mode: while one stands, the node leaves that mode off and lets
// application SQL run nothing but DROP statements, until a commit leaves
// none.
//
// In the internal scope the authorizer is the second line: the system's
// statements never read through a view, so an access made on behalf of an
// application's trigger or view (SQLite names it) is refused and named for
// the error text. A foreign-key action shows the authorizer no such name,
// and a write to an application table proves nothing (a virtual table
// writes its own tables whenever SQLite flushes it): the system's
// bookkeeping deletes no row of its tables and changes no key, so no
// action has cause to fire there, and its other writes first ask
// foreignKeyIntoSystemTable. A schema written before these checks then
// fails the system's statement loudly instead of running as the system.
//
// The capture contract then runs after application SQL and before the
// commit, for what an authorizer cannot see: the transaction still open, the
// frame-counter hook still ours, the page size and the WAL journal mode
// unchanged.
//
// The guard holds its scope, its host and those notes; the node owns it and
// must keep it alive while it is installed on a connection.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sqlite/core.h"

namespace quend::guard {

enum class Scope : std::uint8_t {
    internal = 0,    // SQL the system runs itself
    application = 1, // SQL an application sent
    read = 2,        // SQL an application sent that must not change the connection
};

// Who shares the connection: one local caller, or every client of a member.
enum class Host : std::uint8_t {
    local = 0,
    member = 1,
};

// The authorizer's answers, as SQLite expects them (SQLITE_OK, SQLITE_DENY).
enum class Decision : int { allow = 0, deny = 1 };

// The prefix of the system's internal tables ("__quend_meta", ...).
inline constexpr std::string_view reserved_prefix = "__quend_";

// Refused in the application scope with or without a value.
inline constexpr std::array<std::string_view, 1> checkpoint_pragmas = {"wal_checkpoint"};

// Refused in the application scope when given a value, allowed when only
// read. The last four change a directory or a memory limit for the whole
// process, and with it every other database the process has open.
inline constexpr std::array<std::string_view, 13> write_denied_pragmas = {
    "wal_autocheckpoint",   "mmap_size",       "page_size",       "query_only",      "auto_vacuum",
    "synchronous",          "journal_mode",    "locking_mode",    "writable_schema", "temp_store_directory",
    "data_store_directory", "soft_heap_limit", "hard_heap_limit",
};

// The pragmas whose value, in the read scope, only names what to read (a
// table, an index, a row limit of a check); every other one given a value is
// refused there.
inline constexpr std::array<std::string_view, 10> read_argument_pragmas = {
    "table_info", "table_xinfo",      "table_list",        "index_info",      "index_xinfo",
    "index_list", "foreign_key_list", "foreign_key_check", "integrity_check", "quick_check",
};

// The system's own tables: the only names with the reserved prefix that a
// schema may hold.
inline constexpr std::array<std::string_view, 2> internal_tables = {"__quend_meta", "__quend_sessions"};

// The only pragmas a member lets application SQL give a value, besides
// read_argument_pragmas (whose value names what to read): none of them
// leaves a setting on the connection. "defer_foreign_keys" lasts until the
// transaction ends, and every client statement runs inside the node's own
// transaction. "user_version" and "application_id" are no settings at all
// but fields of the database header, written inside that transaction and
// replicated with its batch like any row. "foreign_keys" stays off the list
// although SQLite ignores it inside a transaction: it is still a setting
// of the connection.
inline constexpr std::array<std::string_view, 3> member_value_pragmas = {"defer_foreign_keys", "user_version",
                                                                         "application_id"};

// Refused in the read scope with or without a value: it may write.
inline constexpr std::array<std::string_view, 1> read_denied_pragmas = {"optimize"};

struct Guard {
    Scope scope = Scope::internal;
    Host host = Host::local;
    // Set when the authorizer let application SQL create or alter a schema
    // object; cleared by reservedNameCreated.
    bool schema_changed = false;
    // Set with schema_changed and cleared by shadowTableHook, so that the
    // schema is read once after each statement that changed it, not after
    // every later statement of the same SQL.
    bool shadow_check_due = false;
    // Set when the authorizer let application SQL drop a schema object;
    // cleared by shadowTableHook, the only one that reads it: a DROP names
    // nothing new, and only undoes what shadow_hook names.
    bool schema_dropped = false;
    // The application objects that named the reserved prefix when
    // noteStandingSchema last read the schema (written before the check
    // existed, or below the guard), each as reservedNameCreated compares
    // them, sorted. They are no new object of any SQL; every other one is.
    std::vector<std::string> standing_reserved;
    // Set when the read scope refused a pragma that the application scope
    // would have let through: a statement that would change the connection,
    // which a read reports as a write. Cleared by whoever reads it.
    bool read_refused_setting = false;
    // The first thing the internal scope refused since the scope was last
    // entered, as the error text that names it; empty when nothing was.
    std::string internal_refusal;
    // The refusal of the first application object on a virtual table's
    // shadow table that the schema holds as the running write found it
    // (from the schema at commit, and after each DROP of its own); empty
    // when there is none. `committed_shadow_hook` holds the same for the
    // last committed schema: the node copies it in when a write begins and
    // back when one commits, so a write undone leaves it as it was.
    std::string shadow_hook;
    std::string committed_shadow_hook;
    // The first name the application or read scope refused for the reserved
    // prefix since the scope was last entered, as the error text that names
    // it and the rule; empty when none was.
    std::string application_refusal;

    // Installs authorize on `db` with this guard as its context.
    void install(sqlite::core::Db& db);

    // Sets the scope and forgets an earlier internal refusal. Entering the
    // application scope also forgets what earlier application SQL left
    // noted, which a failed run never had checked.
    void enter(Scope next);

    // The authorizer. `context` is the Guard; arg1 and arg2 are SQLite's
    // action arguments (null when absent).
    static Decision authorize(void* context, int action, const char* arg1, const char* arg2,
                              const char* db_name, const char* trigger_or_view);
};

// True when `name` (NUL-terminated; null is absent) begins with
// reserved_prefix in any letter case.
bool namesReserved(const char* name);

// True when a journal mode as "pragma journal_mode" reads it is exactly the
// three letters "wal" in any letter case.
bool journalModeIsWal(std::string_view mode);

// Reads which application objects of the main and temporary schema name
// the reserved prefix now into g.standing_reserved, and the first object on
// a shadow table into both of g's shadow-hook fields. The node calls it when
// it opens the connection, before any application SQL runs on it.
Status noteStandingSchema(sqlite::core::Db& db, Guard& g);

// After application SQL ran: after a schema change that `g` let through,
// the refusal of the first object of the main or temporary schema, other
// than the system's own tables, whose name or definition names the
// reserved prefix (see firstNameWithPrefix) and that g.standing_reserved
// does not list, as the error text to give; empty when there is none. Asks
// the schema only when such a statement passed, and clears the note. The
// caller refuses the SQL and undoes it.
Result<std::string> reservedNameCreated(sqlite::core::Db& db, Guard& g);

// After each statement of application SQL: the refusal of the first
// application index on a shadow table of a virtual table, foreign key into
// one, or trigger on one, as the error text to give; empty when there is
// none. Reads the schema only when the statement created or altered schema
// (g.shadow_check_due), or dropped some while g.shadow_hook names an object,
// and only when the main schema holds a virtual table; otherwise answers
// g.shadow_hook as it stands. Clears those two notes; schema_changed stays
// for reservedNameCreated.
Result<std::string> shadowTableHook(sqlite::core::Db& db, Guard& g);

// Before a write of the system's that may delete a row of its tables: true
// when an application table has a foreign key into one of them, whose
// action would run inside that write. Names the first such table in
// g.internal_refusal.
Result<bool> foreignKeyIntoSystemTable(sqlite::core::Db& db, Guard& g);

// After application SQL ran inside the node's transaction: the transaction is
// still open, the frame-counter hook still counts into `committed_frames`
// (reinstalled either way), the page size is `expected_page_size` and the
// journal mode reads "wal" in any case. CaptureContractViolated otherwise, or
// the error of a query it ran.
Status verifyCaptureContract(sqlite::core::Db& db, std::uint32_t expected_page_size,
                             std::uint32_t* committed_frames);

} // namespace quend::guard
