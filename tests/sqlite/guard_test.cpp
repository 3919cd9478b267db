#include "sqlite/guard.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "db_fixture.h"
#include "support/scratch_dir.h"

namespace quend::guard {
namespace {

using sqlite::core::Db;
using sqlite::core::StepOutcome;
using sqlite::core::Stmt;
using sqlite::test::execOrFail;
using sqlite::test::openOrFail;
using sqlite::test::openWal;

// A connection set up as the node's live one, inside the transaction the
// node opens around application SQL, with internal tables in place. The
// guard stays in the internal scope until a test switches it.
struct Guarded {
    explicit Guarded(bool wal = true) {
        std::string path = dir.pathOf("g.db");
        db = wal ? openWal(path) : openOrFail(path);
        db.trackCommittedFrames(&committed_frames);
        EXPECT_TRUE(db.setDefensive(true).ok());
        guard.install(db);
        execOrFail(db, "create table t(a);"
                       "create table t2(__quend_col, b);"
                       "create table __quend_meta(k, v);"
                       "insert into __quend_meta values ('id', 1);"
                       "create view meta_view as select * from __quend_meta;"
                       "begin;"
                       "insert into t values (1)");
        // t2 and meta_view stand for a schema written before the check.
        EXPECT_TRUE(noteStandingSchema(db, guard).ok());
    }

    // Everything a refused statement could have changed, read in the
    // internal scope.
    std::string snapshot() {
        Scope saved = guard.scope;
        guard.scope = Scope::internal;
        std::string out = db.inTransaction() ? "txn|" : "autocommit|";
        const char* queries[] = {
            "pragma journal_mode",
            "pragma page_size",
            "pragma synchronous",
            "pragma mmap_size",
            "pragma query_only",
            "pragma locking_mode",
            "pragma auto_vacuum",
            "pragma writable_schema",
            "pragma wal_autocheckpoint",
            "pragma temp_store_directory",
            "pragma data_store_directory",
            "select name from pragma_database_list",
            "select type, name, sql from sqlite_schema",
            "select * from __quend_meta",
            "select * from t",
        };
        for (const char* q : queries)
            out += q + (": " + allRows(q)) + "|";
        out += db.frameHookIs(&committed_frames) ? "hook" : "hook replaced";
        guard.scope = saved;
        return out;
    }

    std::string allRows(const char* sql) {
        auto s = db.prepare(sql);
        if (!s.ok()) return std::string("<") + errorName(s.error()) + ">";
        std::string rows;
        for (;;) {
            auto step = s->step();
            if (!step.ok()) return rows + "<" + errorName(step.error()) + ">";
            if (*step == StepOutcome::done) return rows;
            for (int i = 0; i < s->columnCount(); ++i)
                rows += std::string(s->columnText(i)) + ",";
            rows += ";";
        }
    }

    support::ScratchDir dir;
    Db db;
    Guard guard;
    std::uint32_t committed_frames = 0;
};

// Each refused statement fails with SQLite's "not authorized" code, so it
// was the guard that stopped it, and leaves the connection as it was.
TEST(Guard, ApplicationScopeRefusesAndChangesNothing) {
    const char* refused[] = {
        // transaction control and savepoints
        "begin",
        "begin immediate",
        "commit",
        "end",
        "rollback",
        "savepoint s",
        "release s",
        "rollback to s",
        // other database files
        "attach ':memory:' as x",
        "attach 'other.db' as x",
        "detach x",
        // checkpoints, with or without a value
        "pragma wal_checkpoint",
        "pragma wal_checkpoint(truncate)",
        "PRAGMA main.Wal_Checkpoint",
        // pragmas given a value, an empty one included
        "pragma journal_mode = delete",
        "pragma JOURNAL_MODE = wal",
        "pragma journal_mode = ''",
        "pragma Page_Size = 8192",
        "pragma page_size(1024)",
        "pragma synchronous = off",
        "pragma main.synchronous = full",
        "pragma mmap_size = 0",
        "pragma query_only = 1",
        "pragma locking_mode = exclusive",
        "pragma auto_vacuum = full",
        "pragma writable_schema = on",
        "pragma wal_autocheckpoint = 100",
        // process-wide directories
        "pragma temp_store_directory = '.'",
        "PRAGMA Temp_Store_Directory = ''",
        "pragma data_store_directory = '.'",
        // process-wide memory limits
        "pragma soft_heap_limit = 1000000",
        "PRAGMA Hard_Heap_Limit(1000000)",
        // internal tables, in any letter case, and prefixed columns
        "select * from __quend_meta",
        "select k from __QUEND_META",
        "select v from __Quend_Meta",
        "select * from t where a in (select k from __quend_meta)",
        "select * from meta_view",
        "insert into __quend_meta values ('x', 2)",
        "update __quend_meta set v = 2",
        "delete from __quend_meta",
        "drop table __quend_meta",
        "alter table __quend_meta add column c",
        "alter table __quend_meta rename to m",
        "create table __quend_x(a)",
        "create table __QUEND_x(a)",
        "create index __quend_i on t(a)",
        "create view __quend_v as select 1",
        "create trigger __quend_tr after insert on t begin select 1; end",
        "select __quend_col from t2",
        "select * from t2",
    };
    for (const char* sql : refused) {
        Guarded g;
        std::string before = g.snapshot();
        g.guard.scope = Scope::application;
        Status s = g.db.exec(sql);
        ASSERT_FALSE(s.ok()) << sql;
        EXPECT_EQ(s.error(), Error::SqliteError) << sql;
        EXPECT_EQ(g.db.extendedErrcode(), SQLITE_AUTH) << sql << ": " << g.db.errmsg();
        EXPECT_EQ(g.snapshot(), before) << sql;
    }
}

TEST(Guard, ApplicationScopeAllowsReadsAndOrdinarySql) {
    const char* allowed[] = {
        "select * from t",
        "insert into t values (2)",
        "update t set a = 3",
        "delete from t",
        "select b from t2",
        "create table y(a); drop table y",
        "create index t_a on t(a)",
        "pragma journal_mode",
        "PRAGMA Page_Size",
        "pragma synchronous",
        "pragma wal_autocheckpoint",
        "pragma temp_store_directory",
        "pragma data_store_directory",
        "pragma foreign_keys = on",
        "pragma user_version = 5",
        "pragma table_info(__quend_meta)",
        "select vec_version()",
        "with x(n) as (select 1) select * from x",
        // near misses of the prefix
        "create table _x(a)",
        "create table __quend(a)",
        "create table __quendx(a)",
        "create table _quend_x(a)",
    };
    for (const char* sql : allowed) {
        Guarded g;
        g.guard.scope = Scope::application;
        Status s = g.db.exec(sql);
        EXPECT_TRUE(s.ok()) << sql << ": " << g.db.errmsg();
        EXPECT_TRUE(g.db.inTransaction()) << sql;
    }
}

TEST(Guard, InternalScopeAllowsEverything) {
    Guarded g;
    const char* internal[] = {
        "select * from __quend_meta",
        "insert into __quend_meta values ('x', 2)",
        "savepoint s",
        "release s",
        "commit",
        "pragma wal_checkpoint(truncate)",
        "pragma synchronous = normal",
    };
    for (const char* sql : internal)
        EXPECT_TRUE(g.db.exec(sql).ok()) << sql << ": " << g.db.errmsg();
}

// Extension loading is never switched on: the guard lets the function call
// through and SQLite itself refuses it, in either scope.
TEST(Guard, LoadExtensionIsRefused) {
    for (Scope scope : {Scope::internal, Scope::application}) {
        Guarded g;
        g.guard.scope = scope;
        Status s = g.db.exec("select load_extension('/nonexistent/ext.so')");
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), Error::SqliteError);
        EXPECT_STREQ(g.db.errmsg(), "not authorized");
    }
}

// Codes and arguments that SQL cannot easily produce, called directly.
TEST(Guard, AuthorizeDecisions) {
    struct Case {
        Scope scope;
        int action;
        const char* arg1;
        const char* arg2;
        Decision decision;
    };
    const Case cases[] = {
        {Scope::internal, SQLITE_TRANSACTION, "BEGIN", nullptr, Decision::allow},
        {Scope::internal, SQLITE_READ, "__quend_meta", "k", Decision::allow},
        {Scope::application, SQLITE_TRANSACTION, nullptr, nullptr, Decision::deny},
        {Scope::application, SQLITE_SAVEPOINT, "BEGIN", "s", Decision::deny},
        {Scope::application, SQLITE_ATTACH, "x.db", nullptr, Decision::deny},
        {Scope::application, SQLITE_DETACH, "x", nullptr, Decision::deny},
        {Scope::application, SQLITE_PRAGMA, nullptr, "x", Decision::allow},
        {Scope::application, SQLITE_PRAGMA, "", "x", Decision::allow},
        {Scope::application, SQLITE_PRAGMA, "wal_checkpoint", nullptr, Decision::deny},
        {Scope::application, SQLITE_PRAGMA, "journal_mode", "", Decision::deny},
        {Scope::application, SQLITE_PRAGMA, "journal_mode", nullptr, Decision::allow},
        {Scope::application, SQLITE_PRAGMA, "journal_modes", "x", Decision::allow},
        {Scope::application, SQLITE_PRAGMA, "journal_mod", "x", Decision::allow},
        {Scope::application, SQLITE_PRAGMA, "__quend_meta", "1", Decision::allow},
        {Scope::application, SQLITE_READ, "t", "__quend_c", Decision::deny},
        {Scope::application, SQLITE_INSERT, "__QUEND_meta", nullptr, Decision::deny},
        {Scope::application, SQLITE_SELECT, nullptr, nullptr, Decision::allow},
        {Scope::application, SQLITE_RECURSIVE, nullptr, nullptr, Decision::allow},
        {Scope::application, 40, "__quend_x", nullptr, Decision::deny},
        {Scope::application, 40, nullptr, "__Quend_", Decision::deny},
        {Scope::application, 40, "x", "y", Decision::allow},
        {Scope::application, SQLITE_PRAGMA, "soft_heap_limit", "1", Decision::deny},
        {Scope::application, SQLITE_PRAGMA, "hard_heap_limit", nullptr, Decision::allow},
        {Scope::application, SQLITE_PRAGMA, "optimize", "0x10002", Decision::allow},
        {Scope::application, SQLITE_PRAGMA, "foreign_keys", "off", Decision::allow},
        {Scope::application, SQLITE_ALTER_TABLE, "main", "__quend_meta", Decision::deny},
        {Scope::application, SQLITE_ALTER_TABLE, "main", "t", Decision::allow},
        // the read scope: the application's rules, and no pragma that changes anything
        {Scope::read, SQLITE_TRANSACTION, nullptr, nullptr, Decision::deny},
        {Scope::read, SQLITE_READ, "__quend_meta", "k", Decision::deny},
        {Scope::read, SQLITE_READ, "t", "a", Decision::allow},
        {Scope::read, SQLITE_PRAGMA, "foreign_keys", "off", Decision::deny},
        {Scope::read, SQLITE_PRAGMA, "foreign_keys", nullptr, Decision::allow},
        {Scope::read, SQLITE_PRAGMA, "user_version", "", Decision::deny},
        {Scope::read, SQLITE_PRAGMA, "Table_Info", "t", Decision::allow},
        {Scope::read, SQLITE_PRAGMA, "integrity_check", "10", Decision::allow},
        {Scope::read, SQLITE_PRAGMA, "table_infos", "t", Decision::deny},
        {Scope::read, SQLITE_PRAGMA, "optimize", nullptr, Decision::deny},
        {Scope::read, SQLITE_PRAGMA, "journal_mode", nullptr, Decision::allow},
    };
    for (const Case& c : cases) {
        Guard g{c.scope};
        EXPECT_EQ(Guard::authorize(&g, c.action, c.arg1, c.arg2, "main", nullptr), c.decision)
            << c.action << " " << (c.arg1 ? c.arg1 : "(null)") << " " << (c.arg2 ? c.arg2 : "(null)");
    }
}

// A read learns whether the read scope refused a setting, as opposed to
// anything the application scope refuses too.
TEST(Guard, ReadScopeNotesARefusedSetting) {
    struct Case {
        const char* name;
        const char* value;
        bool noted;
    } cases[] = {
        {"cache_size", "10", true},         {"optimize", nullptr, true}, {"journal_mode", "delete", false},
        {"wal_checkpoint", nullptr, false}, {"table_info", "t", false},
    };
    for (const Case& c : cases) {
        Guard g{Scope::read};
        (void)Guard::authorize(&g, SQLITE_PRAGMA, c.name, c.value, "main", nullptr);
        EXPECT_EQ(g.read_refused_setting, c.noted) << c.name;
    }
}

// What created or altered objects name is seen only in the schema, after
// the statement: a rename's new name, columns, and every reference to a
// system table in a foreign key, trigger body, view or default.
TEST(Guard, ReservedNameCreated) {
    struct Case {
        const char* sql;
        bool reserved;
    } cases[] = {
        {"alter table t rename to __quend_x", true},
        {"alter table t rename to \"__QUEND_X\"", true},
        {"alter table t rename to __quendx", false},
        {"alter table t rename to u", false},
        {"alter table t add column b", false},
        {"alter table t add column __Quend_b", true},
        {"alter table t rename column a to __quend_a", true},
        {"create table x(a, __quend_b)", true},
        {"create table x(a, [__QUEND_B])", true},
        {"create table x as select 1 as __quend_q", true},
        {"create temp table x(__quend_b)", true},
        {"create table temp.x(__quend_b)", true},
        {"create virtual table x using fts5(__quend_b)", true},
        {"create table x(__quendb, _quend_b)", false},
        {"create table x(__quend_b); drop table x", false},
        {"create table x(a); alter table x rename to y; alter table y add column __quend_b", true},
        // the prefixed column outlives a rename of its table
        {"create table b(__quend_x); alter table b rename to b2", true},
        {"create table b(__quend_x); alter table b rename to b2; alter table b2 rename to b3", true},
        // views carry column names of their own
        {"create view v(__quend_z) as select 1", true},
        {"create view v as select 1 as [__Quend_z]", true},
        {"create temp view v(__quend_z) as select 1", true},
        {"create view v(z) as select 1", false},
        // foreign keys to a system table, however declared
        {"create table x(k references __quend_meta(key))", true},
        {"create table x(k text, foreign key (k) references \"__QUEND_META\"(key) on delete cascade)", true},
        {"create table x(a, k as ('batch_id') references __quend_meta(key))", true},
        {"alter table t add column k text references __quend_meta(key) on delete cascade", true},
        {"alter table t add column k text as ('batch_id') references __quend_meta(key) on delete cascade",
         true},
        {"create table x(k references __quend_sessions)", true},
        {"create table x(k references t(a))", false},
        // trigger bodies, views and defaults that name one
        {"create trigger tr after delete on t begin update __quend_sessions set last_changes = 1; end", true},
        {"create trigger tr after insert on t begin insert into t select count(*) from __quend_meta; end",
         true},
        {"create temp trigger tr after insert on t begin delete from __quend_sessions; end", true},
        {"create trigger tr after insert on t begin select 1; end", false},
        {"create view v as select * from __quend_sessions", true},
        {"create view v as select key from [__quend_meta]", true},
        {"create virtual table x using fts5(a, content='__quend_meta')", true},
        {"create table x(k references '__quend_meta'(k))", true},
        {"create view v as select * from '__quend_meta'", true},
        // a value that holds the prefix, or a name that holds it further on
        {"create table x(a default '__quend_meta')", false},
        {"create table x(n check (n <> '__QUEND_meta'))", false},
        {"create index i on t(a) where a != '__quend_x'", false},
        {"create view v as select '__quend_meta' as label", false},
        {"create table x(x__quend_y)", false},
        // a rename carries a reference along
        {"create table x(a); create view v as select * from x; alter table x rename to __quendy", false},
    };
    for (const Case& c : cases) {
        Guarded g;
        g.guard.enter(Scope::application);
        ASSERT_TRUE(g.db.exec(c.sql).ok()) << c.sql << ": " << g.db.errmsg();
        auto found = reservedNameCreated(g.db, g.guard);
        ASSERT_TRUE(found.ok()) << c.sql;
        EXPECT_EQ(!found.value().empty(), c.reserved) << c.sql << ": " << found.value();
        EXPECT_FALSE(g.guard.schema_changed);
        EXPECT_EQ(g.guard.scope, Scope::application);
    }
    // The refusal names the object, what it names, and the rule.
    {
        Guarded g;
        g.guard.enter(Scope::application);
        ASSERT_TRUE(g.db.exec("create view v as select * from [__quend_meta]").ok());
        EXPECT_EQ(reservedNameCreated(g.db, g.guard).value(),
                  "not authorized: view \"v\" names \"__quend_meta\": a name beginning with \"__quend_\" "
                  "belongs to the system's own tables");
    }
    // Only application SQL is noted: the schema is not asked after the
    // internal scope's own objects.
    {
        Guarded g;
        execOrFail(g.db, "alter table t rename to __quend_y; create table x(__quend_b)");
        EXPECT_FALSE(g.guard.schema_changed);
        EXPECT_EQ(reservedNameCreated(g.db, g.guard).value(), "");
    }
    // What stood when the connection was read is no later SQL's: t2 and
    // meta_view name the prefix, and other SQL still creates...
    Guarded g;
    g.guard.enter(Scope::application);
    ASSERT_TRUE(g.db.exec("create table z(a); create view zv as select * from meta_view").ok());
    EXPECT_TRUE(g.guard.schema_changed);
    EXPECT_EQ(reservedNameCreated(g.db, g.guard).value(), "");
    // ... but what it alters is its own.
    for (const char* sql : {"alter table t2 add column c", "alter table t2 rename to t3"}) {
        Guarded altered;
        altered.guard.enter(Scope::application);
        ASSERT_TRUE(altered.db.exec(sql).ok()) << sql;
        EXPECT_NE(reservedNameCreated(altered.db, altered.guard).value(), "") << sql;
    }
    // A run that failed before its check leaves its note; the next
    // application run starts without it.
    g.guard.enter(Scope::application);
    ASSERT_TRUE(g.db.exec("create table w(a)").ok());
    EXPECT_TRUE(g.guard.schema_changed);
    g.guard.enter(Scope::application);
    EXPECT_FALSE(g.guard.schema_changed);
}

// A virtual table writes its shadow tables when SQLite flushes it, inside
// the system's commit too: SQLite's defensive mode refuses triggers on
// them and direct writes, and the guard what that mode lets through.
TEST(Guard, ShadowTablesTakeNoApplicationObject) {
    enum class Outcome { sqlite_refuses, guard_refuses, allowed };
    struct Case {
        const char* sql;
        Outcome outcome;
        const char* text; // SQLite's error, or part of the guard's refusal
    } cases[] = {
        {"create trigger shadow after insert on ft_data begin insert into log select count(*) from t; end",
         Outcome::sqlite_refuses, "cannot create triggers on shadow tables"},
        {"create trigger shadow before delete on main.FT_IDX begin select 1; end", Outcome::sqlite_refuses,
         "cannot create triggers on shadow tables"},
        {"create temp trigger shadow after update on ft_config begin select 1; end", Outcome::sqlite_refuses,
         "cannot create triggers on shadow tables"},
        {"create trigger w after insert on log begin insert into ft_data values (99, x''); end",
         Outcome::sqlite_refuses, "may not write to shadow table"},
        {"insert into ft_data values (99, x'')", Outcome::sqlite_refuses, "may not be modified"},
        {"delete from ft_docsize", Outcome::sqlite_refuses, "may not be modified"},
        {"alter table ft_data add column z", Outcome::sqlite_refuses, "may not be altered"},
        {"drop table ft_content", Outcome::sqlite_refuses, "may not be dropped"},
        {"create index i on ft_data(length(block))", Outcome::guard_refuses,
         "index \"i\" is on shadow table \"ft_data\""},
        {"create index i on ft_idx(term) where segid > 0", Outcome::guard_refuses, "index \"i\""},
        {"create table c(x references ft_data(id))", Outcome::guard_refuses,
         "table \"c\" has a foreign key into shadow table \"ft_data\""},
        {"create table c(x, foreign key (x) references FT_DOCSIZE on delete cascade)", Outcome::guard_refuses,
         "table \"c\" has a foreign key into shadow table \"FT_DOCSIZE\""},
        {"alter table log add column x references ft_data(id)", Outcome::guard_refuses,
         "table \"log\" has a foreign key"},
        // a foreign key written before the virtual table that makes its parent a shadow table
        {"create table c(x references vt_data(id)); create virtual table vt using fts5(b)",
         Outcome::guard_refuses, "table \"c\""},
        // what stays the application's: reading shadow tables, and tables
        // that merely share a virtual table's name
        {"create view v as select count(*) from ft_data", Outcome::allowed, ""},
        {"create table ft2(a); create trigger tr after insert on ft2 begin select 1; end; "
         "create index i on ft2(a); create table c(x references ft2(a))",
         Outcome::allowed, ""},
        {"create table ftx_data(id integer primary key); create trigger tr after insert on ftx_data begin "
         "select 1; end; create table c(x references ftx_data(id))",
         Outcome::allowed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        Guarded g;
        execOrFail(g.db, "create table log(n); create virtual table ft using fts5(body)");
        g.guard.enter(Scope::application);
        const Status ran = g.db.exec(c.sql);
        if (c.outcome == Outcome::sqlite_refuses) {
            ASSERT_FALSE(ran.ok());
            EXPECT_NE(std::string(g.db.errmsg()).find(c.text), std::string::npos) << g.db.errmsg();
            continue;
        }
        ASSERT_TRUE(ran.ok()) << g.db.errmsg();
        auto hook = shadowTableHook(g.db, g.guard);
        ASSERT_TRUE(hook.ok());
        EXPECT_EQ(g.guard.scope, Scope::application);
        if (c.outcome == Outcome::allowed) {
            EXPECT_EQ(hook.value(), "");
        } else {
            EXPECT_NE(hook.value().find(c.text), std::string::npos) << hook.value();
            EXPECT_EQ(hook.value().rfind("not authorized: ", 0), 0u) << hook.value();
        }
        // The note stays for the reserved-name check.
        EXPECT_TRUE(g.guard.schema_changed);
    }
    // Without a schema change the schema is not asked.
    Guarded g;
    execOrFail(g.db, "create virtual table ft using fts5(body); create table c(x references ft_data(id))");
    g.guard.enter(Scope::application);
    EXPECT_EQ(shadowTableHook(g.db, g.guard).value(), "");
}

// A DROP names nothing new: the reserved-name check never reads the schema
// after one, and the shadow-table check does only while an object it found
// stands, so that dropping that object lifts it.
TEST(Guard, ADropIsReadOnlyForWhatTheShadowTableCheckFound) {
    Guarded g;
    execOrFail(g.db, "create table x(a); create virtual table ft using fts5(body)");
    g.guard.enter(Scope::application);
    ASSERT_TRUE(g.db.exec("drop table x").ok());
    EXPECT_FALSE(g.guard.schema_changed);
    EXPECT_EQ(reservedNameCreated(g.db, g.guard).value(), "");
    EXPECT_EQ(shadowTableHook(g.db, g.guard).value(), "");

    // An index written below the guard stands until it is dropped.
    g.guard.enter(Scope::internal);
    execOrFail(g.db, "create index i on ft_data(block); create table y(a)");
    ASSERT_TRUE(noteStandingSchema(g.db, g.guard).ok());
    ASSERT_NE(g.guard.shadow_hook, "");
    g.guard.enter(Scope::application);
    for (const char* sql : {"drop table y", "drop index i"}) {
        SCOPED_TRACE(sql);
        ASSERT_TRUE(g.db.exec(sql).ok()) << g.db.errmsg();
        EXPECT_FALSE(g.guard.schema_changed);
        g.guard.shadow_hook = shadowTableHook(g.db, g.guard).value();
        EXPECT_EQ(g.guard.scope, Scope::application);
    }
    EXPECT_EQ(g.guard.shadow_hook, "");
}

// The second line: whatever an application defined that the system's own
// statement reaches is refused there, and named.
TEST(Guard, InternalScopeRefusesApplicationObjects) {
    struct Case {
        int action;
        const char* arg1;
        const char* db_name;
        const char* context;
        const char* refusal; // null: allowed
    } cases[] = {
        {SQLITE_UPDATE, "__quend_sessions", "main", "evil_t", "trigger or view \"evil_t\""},
        {SQLITE_SELECT, nullptr, nullptr, "v", "trigger or view \"v\""},
        {SQLITE_READ, "evil", "main", nullptr, nullptr},
        {SQLITE_UPDATE, "__quend_meta", "main", nullptr, nullptr},
        {SQLITE_DELETE, "__QUEND_sessions", "main", nullptr, nullptr},
        {SQLITE_INSERT, "sqlite_master", "main", nullptr, nullptr},
        {SQLITE_INSERT, "evil", "vacuum_db", nullptr, nullptr},
        {SQLITE_READ, "__quend_meta", "main", "__quend_c", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.action) + " " + (c.arg1 ? c.arg1 : "") + " " +
                     (c.context ? c.context : ""));
        Guard g{Scope::internal};
        EXPECT_EQ(Guard::authorize(&g, c.action, c.arg1, nullptr, c.db_name, c.context),
                  c.refusal ? Decision::deny : Decision::allow);
        if (c.refusal)
            EXPECT_NE(g.internal_refusal.find(c.refusal), std::string::npos) << g.internal_refusal;
        else
            EXPECT_TRUE(g.internal_refusal.empty());
    }
    // The first refusal is the one named, until the scope is entered again.
    Guard g{Scope::internal};
    (void)Guard::authorize(&g, SQLITE_DELETE, "t", nullptr, "main", "a");
    (void)Guard::authorize(&g, SQLITE_DELETE, "t", nullptr, "main", "b");
    EXPECT_NE(g.internal_refusal.find("\"a\""), std::string::npos);
    g.enter(Scope::internal);
    EXPECT_TRUE(g.internal_refusal.empty());

    // On a connection: a trigger that a schema written below the guard put on
    // a system table fails the system's statement, and changes nothing.
    Guarded c;
    execOrFail(c.db, "commit; pragma foreign_keys = on; begin;"
                     "create unique index __quend_meta_k on __quend_meta(k);"
                     "create trigger evil_t after update on __quend_meta begin delete from t; end;"
                     "create table child(k references __quend_meta(k) on delete cascade);"
                     "insert into child values ('id')");
    const std::string before = c.snapshot();
    ASSERT_FALSE(c.db.exec("update __quend_meta set v = 2").ok());
    EXPECT_EQ(c.db.extendedErrcode(), SQLITE_AUTH);
    EXPECT_NE(c.guard.internal_refusal.find("\"evil_t\""), std::string::npos) << c.guard.internal_refusal;
    // A foreign-key action shows the authorizer no name: the system asks
    // the schema before a write that could run one.
    c.guard.enter(Scope::internal);
    auto reached = foreignKeyIntoSystemTable(c.db, c.guard);
    ASSERT_TRUE(reached.ok());
    EXPECT_TRUE(reached.value());
    EXPECT_NE(c.guard.internal_refusal.find("foreign-key action on table \"child\""), std::string::npos)
        << c.guard.internal_refusal;
    Guarded clean;
    EXPECT_FALSE(foreignKeyIntoSystemTable(clean.db, clean.guard).value());
    EXPECT_TRUE(clean.guard.internal_refusal.empty());
    EXPECT_EQ(c.snapshot(), before);
}

// A member's connection carries every client's SQL: it refuses what would
// stay on the connection, which a local caller keeps.
TEST(Guard, MemberRefusesWhatWouldStayOnTheConnection) {
    struct Case {
        const char* sql;
        bool local_allowed;
    } cases[] = {
        {"create temp table x(a)", true},
        {"CREATE TEMPORARY TABLE x(a)", true},
        {"create table temp.x(a)", true},
        {"create temp table x as select 1", true},
        {"create temp view v as select 1", true},
        {"create view temp.v as select 1", true},
        {"create temp trigger tr after insert on t begin select 1; end", true},
        {"create trigger temp.tr after insert on t begin select 1; end", true},
        {"create virtual table temp.f using fts5(a)", true},
        {"pragma ignore_check_constraints = 1", true},
        {"pragma max_page_count = 1", true},
        {"pragma foreign_keys = off", true},
        {"pragma cache_size = 10", true},
        {"PRAGMA Main.Recursive_Triggers(1)", true},
        {"pragma journal_mode = delete", false},
    };
    for (Host host : {Host::local, Host::member}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.sql) + (host == Host::member ? " on a member" : " locally"));
            Guarded g;
            g.guard.host = host;
            // SQLite opens the empty temporary database as soon as a
            // statement names it, refused or not.
            execOrFail(g.db, "select count(*) from temp.sqlite_schema");
            std::string before = g.snapshot();
            g.guard.enter(Scope::application);
            Status s = g.db.exec(c.sql);
            if (host == Host::local && c.local_allowed) {
                EXPECT_TRUE(s.ok()) << g.db.errmsg();
                continue;
            }
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(g.db.extendedErrcode(), SQLITE_AUTH) << g.db.errmsg();
            EXPECT_EQ(g.snapshot(), before);
            g.guard.enter(Scope::internal);
            EXPECT_EQ(g.allRows("select count(*) from temp.sqlite_schema"), "0,;");
        }
    }
    // A temporary index needs a temporary table; the code is refused alone.
    Guard member{Scope::application, Host::member};
    EXPECT_EQ(Guard::authorize(&member, SQLITE_CREATE_TEMP_INDEX, "i", "x", "temp", nullptr), Decision::deny);
    EXPECT_EQ(Guard::authorize(&member, SQLITE_CREATE_INDEX, "i", "x", "temp", nullptr), Decision::deny);
    EXPECT_EQ(Guard::authorize(&member, SQLITE_CREATE_INDEX, "i", "t", "main", nullptr), Decision::allow);
    EXPECT_EQ(Guard::authorize(&member, SQLITE_INSERT, "sqlite_temp_master", nullptr, "temp", nullptr),
              Decision::deny);
    EXPECT_EQ(Guard::authorize(&member, SQLITE_INSERT, "t", nullptr, "main", nullptr), Decision::allow);
    // Reading the temporary schema creates nothing.
    EXPECT_EQ(Guard::authorize(&member, SQLITE_READ, "sqlite_temp_master", "sql", "temp", nullptr),
              Decision::allow);
}

// What a member still lets application SQL give a value: a pragma whose
// value names what to read, or one that leaves no setting behind.
TEST(Guard, MemberPragmaValues) {
    struct Case {
        const char* name;
        const char* value;
        Decision decision;
    } cases[] = {
        {"user_version", "7", Decision::allow},       {"Application_Id", "5", Decision::allow},
        {"defer_foreign_keys", "1", Decision::allow}, {"table_info", "t", Decision::allow},
        {"integrity_check", "1", Decision::allow},    {"foreign_keys", nullptr, Decision::allow},
        {"optimize", nullptr, Decision::allow},       {"optimize", "0x10002", Decision::deny},
        {"foreign_keys", "on", Decision::deny},       {"user_versions", "7", Decision::deny},
        {"schema_version", "1", Decision::deny},      {"busy_timeout", "1", Decision::deny},
        {"temp_store", "2", Decision::deny},          {"journal_mode", "wal", Decision::deny},
    };
    for (const Case& c : cases) {
        Guard g{Scope::application, Host::member};
        EXPECT_EQ(Guard::authorize(&g, SQLITE_PRAGMA, c.name, c.value, "main", nullptr), c.decision)
            << c.name << " " << (c.value ? c.value : "(none)");
    }
}

TEST(Guard, NamesReserved) {
    struct Case {
        const char* name;
        bool reserved;
    };
    const Case cases[] = {
        {nullptr, false},         {"", false},
        {"__quend", false},       {"__quend_", true},
        {"__quend_meta", true},   {"__QUEND_META", true},
        {"__qUeNd_x", true},      {"_quend_meta", false},
        {"__quendx_meta", false}, {"x__quend_", false},
        {"__quend-meta", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(namesReserved(c.name), c.reserved) << (c.name ? c.name : "(null)");
}

TEST(CaptureContract, JournalModeIsWalInAnyCase) {
    struct Case {
        const char* mode;
        bool wal;
    };
    const Case cases[] = {{"wal", true}, {"WAL", true}, {"Wal", true},     {"wal2", false},
                          {"wa", false}, {"", false},   {"delete", false}, {"memory", false}};
    for (const Case& c : cases)
        EXPECT_EQ(journalModeIsWal(c.mode), c.wal) << c.mode;
}

TEST(CaptureContract, HoldsInsideTheNodeTransaction) {
    Guarded g;
    g.guard.scope = Scope::application;
    ASSERT_TRUE(g.db.exec("insert into t values (2)").ok());
    ASSERT_FALSE(g.db.exec("commit").ok());
    g.guard.scope = Scope::internal;
    EXPECT_TRUE(verifyCaptureContract(g.db, 4096, &g.committed_frames).ok());
    execOrFail(g.db, "commit");
    EXPECT_GT(g.committed_frames, 0u) << "the hook still counts commits";
}

TEST(CaptureContract, Violations) {
    struct Case {
        const char* what;
        bool wal;
        const char* internal_sql; // run after the node's transaction began
        std::uint32_t expected_page_size;
        bool other_counter;
    };
    const Case cases[] = {
        {"transaction committed", true, "commit", 4096, false},
        {"hook replaced", true, "pragma wal_autocheckpoint = 0", 4096, false},
        {"page size differs", true, nullptr, 8192, false},
        {"hook counts elsewhere", true, nullptr, 4096, true},
        {"journal mode not wal", false, nullptr, 4096, false},
    };
    for (const Case& c : cases) {
        Guarded g(c.wal);
        if (c.internal_sql) execOrFail(g.db, c.internal_sql);
        std::uint32_t other = 0;
        std::uint32_t* counter = c.other_counter ? &other : &g.committed_frames;
        Status s = verifyCaptureContract(g.db, c.expected_page_size, counter);
        ASSERT_FALSE(s.ok()) << c.what;
        EXPECT_EQ(s.error(), Error::CaptureContractViolated) << c.what;
    }
}

// The check puts the frame-counter hook back even when it fails on it.
TEST(CaptureContract, ReinstallsTheHook) {
    Guarded g;
    execOrFail(g.db, "pragma wal_autocheckpoint = 0");
    ASSERT_FALSE(verifyCaptureContract(g.db, 4096, &g.committed_frames).ok());
    EXPECT_TRUE(verifyCaptureContract(g.db, 4096, &g.committed_frames).ok());
    g.committed_frames = 0;
    execOrFail(g.db, "commit");
    EXPECT_GT(g.committed_frames, 0u);
}

} // namespace
} // namespace quend::guard
