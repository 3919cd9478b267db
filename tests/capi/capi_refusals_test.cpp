// What a local handle refuses, through every path an application can take,
// and what a refusal or a failed commit leaves behind: nothing changed, and
// SQLite's own account of the failure in the last error.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "capi/capi.h"
#include "support/scratch_dir.h"

namespace quend::capi {
namespace {

// The ways application SQL reaches the node.
enum class Path { exec, live_exec, query, describe };

const char* pathName(Path p) {
    switch (p) {
    case Path::exec:
        return "exec";
    case Path::live_exec:
        return "live_exec";
    case Path::query:
        return "query_json";
    case Path::describe:
        return "describe";
    }
    return "?";
}

constexpr Path all_paths[] = {Path::exec, Path::live_exec, Path::query, Path::describe};

class Refusals : public ::testing::Test {
  protected:
    support::ScratchDir scratch;
    quendalog* db = nullptr;

    void SetUp() override {
        ASSERT_EQ(quendalog_open(scratch.pathOf("data").c_str(), &db), 0);
        ok("create table t(k integer primary key, v integer check (v >= 0))");
        ok("create table p(id integer primary key)");
        ok("create table c(pid integer references p(id) deferrable initially deferred)");
        ok("insert into t values (1, 1), (2, 2)");
    }
    void TearDown() override {
        if (quendalog_live_active(db)) quendalog_live_rollback(db);
        quendalog_close(db);
    }

    node::Node& node() { return *fromC(db)->node; }
    std::string lastError() const { return quendalog_last_error(db); }

    void ok(const char* sql) { ASSERT_EQ(quendalog_exec(db, sql, nullptr), 0) << sql << ": " << lastError(); }

    // The code of `sql` taken through `path`; a live statement runs in a
    // transaction of its own that is rolled back afterwards.
    int run(Path path, const char* sql) {
        switch (path) {
        case Path::exec:
            return quendalog_exec(db, sql, nullptr);
        case Path::live_exec: {
            EXPECT_EQ(quendalog_live_begin(db), 0);
            const int rc = quendalog_live_exec(db, sql, nullptr, 0, nullptr, nullptr);
            const std::string text = lastError();
            EXPECT_TRUE(quendalog_live_active(db)) << "a refused statement ends no transaction";
            EXPECT_EQ(quendalog_live_rollback(db), 0);
            fromC(db)->setError(text);
            return rc;
        }
        case Path::query: {
            char* json = nullptr;
            const int rc = quendalog_query_json(db, sql, &json);
            quendalog_free(json);
            return rc;
        }
        case Path::describe: {
            quendalog_statement_info info{};
            return quendalog_statement_describe(db, sql, &info);
        }
        }
        return -1;
    }

    // The first row of a read, as its JSON cells ("<code>" when it failed).
    std::string read(const char* sql) {
        char* json = nullptr;
        const int rc = quendalog_query_json(db, sql, &json);
        if (rc != 0) return "<" + std::to_string(rc) + ">";
        std::string out(json);
        quendalog_free(json);
        const std::size_t rows = out.find("\"rows\":[[");
        return rows == std::string::npos ? "<no row>"
                                         : out.substr(rows + 9, out.find(']', rows + 9) - rows - 9);
    }
};

// The guard's refusal of a name with the reserved prefix: it names the
// object and the rule.
bool refusedForThePrefix(const std::string& text) {
    return text.rfind("not authorized: ", 0) == 0 &&
           text.find("a name beginning with \"__quend_\" belongs to the system's own tables") !=
               std::string::npos;
}

// Heap limits are the whole process's: one handle's SQL must not make every
// other database of the process fail with "out of memory". Reading them is
// harmless.
TEST_F(Refusals, HeapLimitsAreNeverSet) {
    const sqlite3_int64 soft_before = sqlite3_soft_heap_limit64(-1);
    const sqlite3_int64 hard_before = sqlite3_hard_heap_limit64(-1);
    for (Path path : all_paths) {
        for (const char* sql : {"pragma soft_heap_limit = 1000000", "pragma hard_heap_limit = 1000000",
                                "PRAGMA Soft_Heap_Limit(1000000)"}) {
            SCOPED_TRACE(std::string(pathName(path)) + ": " + sql);
            EXPECT_NE(run(path, sql), 0);
            EXPECT_EQ(sqlite3_soft_heap_limit64(-1), soft_before);
            EXPECT_EQ(sqlite3_hard_heap_limit64(-1), hard_before);
        }
    }
    EXPECT_EQ(read("pragma soft_heap_limit"), "\"" + std::to_string(soft_before) + "\"");
    EXPECT_EQ(read("select * from pragma_hard_heap_limit"), "\"" + std::to_string(hard_before) + "\"");
    // Whatever happened above, later tests of this process start from the default.
    sqlite3_soft_heap_limit64(soft_before);
    sqlite3_hard_heap_limit64(hard_before);
}

// SQLite applies these while merely preparing them, so a description or a
// read, which never run a statement, would still change the connection.
TEST_F(Refusals, DescriptionsAndReadsChangeNothing) {
    for (Path path : {Path::query, Path::describe}) {
        for (const char* sql :
             {"pragma foreign_keys = off", "pragma ignore_check_constraints = 1", "pragma user_version = 5",
              "pragma recursive_triggers(1)", "pragma optimize", "pragma optimize = 0x10002"}) {
            SCOPED_TRACE(std::string(pathName(path)) + ": " + sql);
            EXPECT_NE(run(path, sql), 0);
        }
    }
    // Read-only to SQLite, yet it runs ANALYZE when stepped.
    EXPECT_EQ(run(Path::query, "select * from pragma_optimize"), sql_code);
    EXPECT_EQ(read("pragma foreign_keys"), "\"1\"");
    EXPECT_EQ(read("pragma user_version"), "\"0\"");
    EXPECT_EQ(read("select count(*) from sqlite_schema where name = 'sqlite_stat1'"), "\"0\"");
    // Both checks still hold.
    EXPECT_EQ(quendalog_exec(db, "insert into t values (3, -1)", nullptr), 1);
    EXPECT_EQ(quendalog_last_error_category(db), category_constraint);
    EXPECT_EQ(quendalog_exec(db, "insert into c values (99)", nullptr), 1);
    EXPECT_EQ(quendalog_last_error_category(db), category_constraint);

    // A setting in a read is a write; pragmas whose argument names what to
    // read stay readable.
    char* json = nullptr;
    EXPECT_EQ(quendalog_query_json(db, "pragma user_version = 5", &json), 2);
    EXPECT_EQ(lastError(), "statement is not read-only");
    EXPECT_EQ(read("select count(*) from pragma_table_info('t')"), "\"2\"");
    EXPECT_EQ(read("pragma table_info(t)"), "\"0\",\"k\",\"INTEGER\",\"0\",null,\"1\"");
    EXPECT_EQ(read("pragma index_list(t)"), "<no row>");
    EXPECT_EQ(read("pragma integrity_check(10)"), "\"ok\"");
    quendalog_statement_info info{};
    EXPECT_EQ(quendalog_statement_describe(db, "pragma table_info(t)", &info), 0);
}

// The authorizer sees only the old name of a renamed table; the new one in
// the reserved prefix is refused all the same, and nothing is renamed.
TEST_F(Refusals, RenameIntoTheReservedPrefix) {
    for (Path path : {Path::exec, Path::live_exec}) {
        for (const char* sql :
             {"alter table t rename to __quend_x", "ALTER TABLE t RENAME TO \"__QUEND_meta2\"",
              "alter table main.t rename to [__Quend_y]"}) {
            SCOPED_TRACE(std::string(pathName(path)) + ": " + sql);
            EXPECT_EQ(run(path, sql), sql_code);
            EXPECT_TRUE(refusedForThePrefix(lastError())) << lastError();
            EXPECT_EQ(read("select count(*) from t"), "\"2\"");
        }
    }
    // A statement after the refused one in the same text is undone with it.
    EXPECT_EQ(quendalog_exec(db, "alter table t rename to __quend_x; create table later(a)", nullptr), 1);
    EXPECT_EQ(read("select count(*) from sqlite_schema where name in ('later', '__quend_x')"), "\"0\"");
    // A live transaction goes on after the refusal.
    ASSERT_EQ(quendalog_live_begin(db), 0);
    EXPECT_EQ(quendalog_live_exec(db, "alter table t rename to __quend_x", nullptr, 0, nullptr, nullptr), 1);
    EXPECT_EQ(quendalog_live_exec(db, "alter table t rename to u", nullptr, 0, nullptr, nullptr), 0);
    ASSERT_EQ(quendalog_live_commit(db, nullptr), 0);
    EXPECT_EQ(read("select count(*) from u"), "\"2\"");
    ok("alter table u rename to t");
}

// A column in the reserved prefix would make every read of its table fail.
// The authorizer never sees a column's name; it is refused all the same,
// and nothing is created or altered.
TEST_F(Refusals, ReservedPrefixInColumns) {
    for (Path path : {Path::exec, Path::live_exec}) {
        for (const char* sql :
             {"create table x(__quend_x int)", "create table x(a, \"__QUEND_b\")",
              "create table x as select 1 as __quend_q", "create temp table x(__quend_x)",
              "create virtual table x using fts5(__quend_x)", "alter table t add column __quend_y",
              "alter table main.t rename column v to [__Quend_v]"}) {
            SCOPED_TRACE(std::string(pathName(path)) + ": " + sql);
            EXPECT_EQ(run(path, sql), sql_code);
            EXPECT_TRUE(refusedForThePrefix(lastError())) << lastError();
            EXPECT_EQ(read("select count(*) from sqlite_schema where name = 'x'"), "\"0\"");
            EXPECT_EQ(read("select * from t"), "\"1\",\"1\"");
        }
    }
    // The whole text is undone with the statement that was refused.
    EXPECT_EQ(quendalog_exec(db, "create table x(a); alter table x add __quend_z", nullptr), sql_code);
    EXPECT_EQ(read("select count(*) from sqlite_schema where name = 'x'"), "\"0\"");
    // A table dropped again in the same text leaves nothing to refuse.
    ok("create table x(__quend_x int); drop table x");
    ok("create table x(__quendx int, _quend_y int)");
}

// DDL that merely holds the prefix in a value, or inside a name, is
// ordinary schema; DDL that names it is refused, naming the object.
TEST_F(Refusals, ReservedPrefixOnlyWhereItBeginsAName) {
    for (const char* sql : {
             "create table a1(n text check (n <> '__quend_meta'))",
             "create table a2(s default 'prefix __QUEND_ reserved')",
             "create index a3 on t(v) where v <> '__quend_x'",
             "create view a4 as select '__quend_meta' as label, k from t",
             "create table a5(x__quend_y, \"y__QUEND_z\")",
             "create trigger a6 after insert on t begin insert into p values (length('__quend_sessions')); "
             "end",
             "create virtual table a7 using fts5(body, tokenize = 'unicode61 tokenchars ''__quend_''')",
         }) {
        SCOPED_TRACE(sql);
        ok(sql);
    }
    // Each runs as written.
    ok("insert into a1 values ('x'); insert into a2 default values; insert into t values (3, 3)");
    EXPECT_EQ(quendalog_exec(db, "insert into a1 values ('__quend_meta')", nullptr), sql_code);
    EXPECT_EQ(read("select s from a2"), "\"prefix __QUEND_ reserved\"");
    EXPECT_EQ(read("select label from a4 limit 1"), "\"__quend_meta\"");

    struct Case {
        const char* sql;
        const char* refusal; // after "not authorized: ", before the rule
    } refused[] = {
        {"create table b1(k references __quend_meta(key))", "table \"b1\" names \"__quend_meta\""},
        {"create table b2(k references '__quend_meta'(key))", "table \"b2\" names \"__quend_meta\""},
        {"create view b3 as select * from '__QUEND_SESSIONS'", "view \"b3\" names \"__QUEND_SESSIONS\""},
        {"create view b4 as select 1 as [__quend_a]", "view \"b4\" names \"__quend_a\""},
        {"create table b5(a, __quend_b)", "table \"b5\" names \"__quend_b\""},
        {"create trigger b6 after insert on t begin delete from __quend_sessions; end",
         "trigger \"b6\" names \"__quend_sessions\""},
        {"alter table t rename to __quend_t", "table \"__quend_t\" takes a reserved name"},
        {"create table __quend_b7(a)", "\"__quend_b7\""},
        {"create index b8 on t(v); create index __quend_b8 on t(k)", "\"__quend_b8\""},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(quendalog_exec(db, c.sql, nullptr), sql_code);
        EXPECT_EQ(lastError(), std::string("not authorized: ") + c.refusal +
                                   ": a name beginning with \"__quend_\" belongs to the system's own tables");
        EXPECT_EQ(
            read("select count(*) from sqlite_schema where name in ('b1', 'b2', 'b3', 'b4', 'b5', 'b6', "
                 "'b8', '__quend_t', '__quend_b7', '__quend_b8')"),
            "\"0\"");
        EXPECT_EQ(read("select count(*) from t"), "\"3\"");
    }
}

// A virtual table writes its shadow tables when SQLite flushes it: at a
// savepoint and inside the commit, where the system's statements run and
// no bound holds. An application object on a shadow table would run there;
// each is refused before anything can flush through it, and full-text and
// vector search work as before.
TEST_F(Refusals, ShadowTablesTakeNoApplicationObject) {
    ok("create table work(n); insert into work values (50000); create table hits(n)");
    ok("create virtual table ft using fts5(body)");
    ok("insert into ft values ('first')");
    // The sequence that ran an application trigger inside the commit: its
    // cost is read from a data table, and an optimize prepares the flush.
    const char* trigger =
        "create trigger shadow after insert on ft_data begin insert into hits with recursive c(i) as "
        "(select 1 union all select i + 1 from c where i < (select n from work)) select count(*) from c; end";
    for (Path path : {Path::exec, Path::live_exec}) {
        SCOPED_TRACE(pathName(path));
        EXPECT_EQ(run(path, trigger), sql_code);
        EXPECT_EQ(lastError(), "cannot create triggers on shadow tables");
    }
    ok("insert into ft(ft) values ('optimize')");
    ok("insert into ft values ('boom')");
    EXPECT_EQ(read("select count(*) from hits"), "\"0\"");
    EXPECT_EQ(read("select rowid from ft where ft match 'boom'"), "\"2\"");

    struct Case {
        const char* sql;
        const char* error;        // part of the refusal
        bool script_only = false; // several statements: live_exec runs one
    } cases[] = {
        {"create temp trigger shadow after insert on ft_data begin insert into hits values (1); end",
         "cannot create triggers on shadow tables"},
        {"create trigger w after insert on hits begin delete from ft_data; end",
         "may not write to shadow table"},
        {"insert into ft_data values (1000, x'00')", "table ft_data may not be modified"},
        {"create index i on ft_data(length(block))", "index \"i\" is on shadow table \"ft_data\""},
        {"alter table work add column x references ft_data(id)",
         "table \"work\" has a foreign key into shadow table \"ft_data\""},
        // With a foreign key into a shadow table, the flush at the next
        // savepoint recurses until the process dies: the statements after
        // it in the same text never run.
        {"create table kid(x references ft_data(id)); insert into ft values ('a'); insert into ft values "
         "('b'); "
         "delete from ft where rowid = 1",
         "table \"kid\" has a foreign key into shadow table \"ft_data\"", true},
        {"create table kid(x references ft_data(id))",
         "table \"kid\" has a foreign key into shadow table \"ft_data\""},
    };
    for (Path path : {Path::exec, Path::live_exec}) {
        for (const Case& c : cases) {
            if (c.script_only && path != Path::exec) continue;
            SCOPED_TRACE(std::string(pathName(path)) + ": " + c.sql);
            EXPECT_EQ(run(path, c.sql), sql_code);
            EXPECT_NE(lastError().find(c.error), std::string::npos) << lastError();
            EXPECT_EQ(read("select count(*) from sqlite_schema where name in ('kid', 'i', 'w', 'shadow')"),
                      "\"0\"");
            EXPECT_EQ(read("select count(*) from pragma_foreign_key_list('work')"), "\"0\"");
        }
    }
    // A live transaction goes on after the refusal, and flushes as before.
    ASSERT_EQ(quendalog_live_begin(db), 0);
    EXPECT_EQ(
        quendalog_live_exec(db, "create table kid(x references ft_data(id))", nullptr, 0, nullptr, nullptr),
        1);
    EXPECT_EQ(quendalog_live_exec(db, "insert into ft values ('c')", nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(quendalog_live_exec(db, "insert into ft(ft) values ('optimize')", nullptr, 0, nullptr, nullptr),
              0);
    ASSERT_EQ(quendalog_live_commit(db, nullptr), 0);
    EXPECT_EQ(read("select count(*) from ft where ft match 'boom OR c OR first'"), "\"3\"");

    // Vector search keeps its shadow tables too.
    ok("create virtual table vt using vec0(embedding float[4])");
    ok("insert into vt(rowid, embedding) values (1, '[1,0,0,0]'), (2, '[0,1,0,0]')");
    EXPECT_EQ(read("select rowid from vt where embedding match '[0,1,0,0.1]' and k = 1"), "\"2\"");
    EXPECT_EQ(quendalog_exec(db, "create trigger v after insert on vt_chunks begin select 1; end", nullptr),
              sql_code);
    EXPECT_EQ(lastError(), "cannot create triggers on shadow tables");
    ok("drop table vt; drop table ft");
}

// The one caller of a local database owns its connection: its temporary
// tables stay its own to use.
TEST_F(Refusals, TemporaryTablesStayLocal) {
    ok("create temp table scratch(a)");
    ok("insert into scratch values (1), (2)");
    EXPECT_EQ(read("select count(*) from scratch"), "\"2\"");
    ok("insert into t select a + 10, a from scratch");
    EXPECT_EQ(read("select count(*) from t"), "\"4\"");
}

// Inside a live transaction, SQLite keeps what ANALYZE wrote before the
// guard refused the pragma that ran it; the statement must change nothing.
TEST_F(Refusals, ARefusedStatementInALiveTransactionChangesNothing) {
    ok("create index t_v on t(v)");
    ASSERT_EQ(quendalog_live_begin(db), 0);
    ASSERT_EQ(quendalog_live_exec(db, "insert into t values (3, 3)", nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(quendalog_live_exec(db, "pragma optimize = 0x10002", nullptr, 0, nullptr, nullptr), 1);
    // Its ANALYZE reached the system's table.
    EXPECT_TRUE(refusedForThePrefix(lastError())) << lastError();
    EXPECT_EQ(quendalog_live_exec(db, "insert into t values (1, 1)", nullptr, 0, nullptr, nullptr), 1);
    ASSERT_EQ(quendalog_live_commit(db, nullptr), 0);
    EXPECT_EQ(read("select count(*) from sqlite_schema where name = 'sqlite_stat1'"), "\"0\"");
    EXPECT_EQ(read("select count(*) from t"), "\"3\"");
}

// A deferred constraint fails only at the commit; its text must survive the
// rollback that follows, and an earlier statement's failure is not the
// commit's.
TEST_F(Refusals, ADeferredConstraintFailsTheCommitWithSqlitesText) {
    EXPECT_EQ(quendalog_exec(db, "insert into c values (7)", nullptr), sql_code);
    EXPECT_EQ(lastError(), "FOREIGN KEY constraint failed");
    EXPECT_EQ(quendalog_last_error_category(db), category_constraint);

    quendalog_transaction* batch = nullptr;
    ASSERT_EQ(quendalog_transaction_begin(db, &batch), 0);
    ASSERT_EQ(quendalog_transaction_exec(batch, "insert into c values (8)", nullptr, 0), 0);
    EXPECT_EQ(quendalog_transaction_commit(batch, nullptr), sql_code);
    quendalog_transaction_close(batch);
    EXPECT_EQ(lastError(), "FOREIGN KEY constraint failed");

    ASSERT_EQ(quendalog_live_begin(db), 0);
    EXPECT_EQ(quendalog_live_exec(db, "insert into nowhere values (1)", nullptr, 0, nullptr, nullptr), 1);
    EXPECT_EQ(lastError(), "no such table: nowhere");
    ASSERT_EQ(quendalog_live_exec(db, "insert into c values (9)", nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(quendalog_live_commit(db, nullptr), sql_code);
    EXPECT_EQ(lastError(), "FOREIGN KEY constraint failed");
    EXPECT_EQ(quendalog_last_error_category(db), category_constraint);
    EXPECT_FALSE(quendalog_live_active(db));
    EXPECT_EQ(read("select count(*) from c"), "\"0\"");

    // The commit clears the saved text first: a failure it does not save
    // itself falls back to the connection, never to the statement's text.
    ASSERT_EQ(quendalog_live_begin(db), 0);
    EXPECT_EQ(quendalog_live_exec(db, "insert into nowhere values (1)", nullptr, 0, nullptr, nullptr), 1);
    (void)node().commitLive();
    EXPECT_EQ(node().saved_error_len, 0u);
}

// The flag belongs to the statement: an INSERT that changed rows, whatever
// rowid the connection held before.
TEST_F(Refusals, LastInsertRowidComesFromTheStatement) {
    ok("create table a(v)");
    ok("create table b(v)");
    struct Case {
        const char* sql;
        bool has;
        std::int64_t rowid;
    } cases[] = {
        {"insert into a(v) values (1)", true, 1},
        {"insert into b(v) values (1)", true, 1},
        {"update a set v = 2", false, 0},
        {"insert or ignore into t values (1, 1)", false, 0},
        {"/* c */ with x(n) as (select 5) insert into a(rowid, v) select n, n from x", true, 5},
        {"replace into b(rowid, v) values (1, 3)", true, 1},
        {"with insert_rows as (select 1) select * from insert_rows", false, 0},
        {"delete from b", false, 0},
    };
    for (bool live : {false, true}) {
        ok("delete from a");
        ok("delete from b");
        if (live) {
            ASSERT_EQ(quendalog_live_begin(db), 0);
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(live ? "live: " : "write: ") + c.sql);
            quendalog_exec_result r{};
            const int rc = live ? quendalog_live_exec(db, c.sql, nullptr, 0, &r, nullptr)
                                : quendalog_exec_prepared_result(db, c.sql, nullptr, 0, &r, nullptr);
            ASSERT_EQ(rc, 0) << lastError();
            EXPECT_EQ(r.has_last_insert_rowid, c.has);
            EXPECT_EQ(r.last_insert_rowid, c.rowid);
        }
        if (live) {
            ASSERT_EQ(quendalog_live_commit(db, nullptr), 0);
        }
    }
}

TEST_F(Refusals, ABackupToAnEmptyPathIsABadParameter) {
    EXPECT_EQ(quendalog_backup(db, ""), unavailable_code);
    EXPECT_EQ(lastError(), "BadParam");
    EXPECT_EQ(node().backup("").error(), Error::BadParam);
}

// Texts longer than SQLite's limit for one statement are refused before
// SQLite sees them (it would spin or overflow its lengths). Only the length
// is ever looked at: the bytes behind these views are a few.
TEST_F(Refusals, StatementTextsLongerThanSqlitesLimit) {
    node::Node& n = node();
    static const char text[] = "select 1";
    for (std::size_t length : {std::size_t(1000000001), std::size_t(1) << 31, std::size_t(1) << 32}) {
        SCOPED_TRACE(length);
        const std::string_view huge(text, length);
        auto read = n.queryPreparedTypedWithLimits(huge, {}, node::QueryLimits{});
        ASSERT_FALSE(read.ok());
        EXPECT_STREQ(errorName(read.error()), "StatementTooLong");
        auto info = n.statementInfo(huge);
        ASSERT_FALSE(info.ok());
        EXPECT_STREQ(errorName(info.error()), "StatementTooLong");
        auto wrote = n.execPrepared(prepared::Statement{huge, {}});
        ASSERT_FALSE(wrote.ok());
        EXPECT_STREQ(errorName(wrote.error()), "StatementTooLong");
        EXPECT_EQ(mapError(*fromC(db), wrote.error()), misuse_code);
        EXPECT_EQ(lastError(), "StatementTooLong");
    }
    // A NUL-terminated script is measured against the connection's limit,
    // lowered here so that the test needs no gigabyte.
    ASSERT_TRUE(n.db_open);
    sqlite3_limit(n.db.handle, SQLITE_LIMIT_SQL_LENGTH, 40);
    auto wrote = n.exec("insert into t values (3, 3); insert into t values (4, 4)");
    ASSERT_FALSE(wrote.ok());
    EXPECT_STREQ(errorName(wrote.error()), "StatementTooLong");
    EXPECT_EQ(read("select count(*) from t"), "\"2\"");
}

} // namespace
} // namespace quend::capi
