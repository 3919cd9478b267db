// The guard on a local node: application schema that would name the
// system's tables is refused and undone, and a schema that already names
// them (written below the guard) fails the system's own statements loudly
// instead of running inside them.
#include <sqlite3.h>

#include <string>

#include "node_fixture.h"

namespace quend::node::testing {
namespace {

// Every object of the schema, and the rows of the tables the tests write,
// read on a connection of its own.
std::string schemaAndRows(const std::string& db_path) {
    auto db = sqlite::core::Db::open(db_path.c_str());
    EXPECT_TRUE(db.ok());
    if (!db.ok()) return "<no image>";
    std::string out;
    for (const char* sql : {"select type, name, sql from sqlite_schema order by name",
                            "select * from __quend_sessions order by id", "select a from t order by a"}) {
        auto stmt = db.value().prepare(sql);
        if (!stmt.ok()) return out + "<" + errorName(stmt.error()) + ">";
        for (;;) {
            auto step = stmt.value().step();
            if (!step.ok() || step.value() != sqlite::core::StepOutcome::row) break;
            for (int i = 0; i < stmt.value().columnCount(); i++)
                out += std::string(stmt.value().columnText(i)) + ",";
            out += ";";
        }
        out += "|";
    }
    return out;
}

// The guard's refusal of a name with the reserved prefix: it names the
// name and the rule.
bool refusedForThePrefix(std::string_view text) {
    return text.rfind("not authorized: ", 0) == 0 &&
           text.find("a name beginning with \"__quend_\" belongs to the system's own tables") !=
               std::string_view::npos;
}

template <class T> Status statusOf(const Result<T>& r) {
    if (!r.ok()) return r.error();
    return okStatus();
}

class GuardNodeTest : public NodeTest {
  protected:
    std::string image() const { return path + "/current.db"; }

    void SetUp() override { start(); }

    // A node of its own in `data`, with one row in t.
    void start(const std::string& data = "data") {
        n.reset();
        path = scratch.pathOf(data);
        n = openLocal();
        ASSERT_TRUE(n);
        write(*n, "create table t(a)");
        write(*n, "insert into t values (1)");
    }

    // Writes `sql` as a batch with the guard taken off the connection (what
    // a data directory from before the guard's checks may hold), then
    // closes the node and opens it again on that directory.
    void belowTheGuard(const char* sql) {
        ASSERT_TRUE(n->db_open);
        sqlite3_set_authorizer(n->db.handle, nullptr, nullptr);
        sqlite3_db_config(n->db.handle, SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr);
        auto written = n->writeTransaction(guard::Scope::internal, sql, std::nullopt);
        sqlite3_db_config(n->db.handle, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        n->guard.install(n->db);
        ASSERT_TRUE(written.ok()) << errorName(written.error()) << " " << n->savedError();
        n.reset();
        n = openLocal();
        ASSERT_TRUE(n);
    }

    std::unique_ptr<Node> n;
};

// Each shape is refused as the guard refuses, in one write or after others
// in the same text, and leaves the schema, the rows and the log as they were.
TEST_F(GuardNodeTest, SchemaNamingTheSystemTablesIsRefused) {
    const char* shapes[] = {
        // the attack: a generated column's foreign key into the system's
        // table, and a trigger that rewrites the session table
        "create table evil(a); insert into evil values (1); alter table evil add column k text as "
        "('batch_id') references __quend_meta(key) on delete cascade; create trigger evil_t after delete "
        "on evil begin update __quend_sessions set last_sequence = next_sequence, last_changes = 1; "
        "insert into evil(a) values (1); end;",
        "create table c(k references __quend_meta(key) on delete cascade)",
        "create table c(k text, foreign key (k) references __QUEND_META(key))",
        "create table c(a, k as ('batch_id') references __quend_meta(key))",
        "alter table t add column k references __quend_sessions(id) on delete set null",
        "alter table t add column k text as ('write_seq') references [__quend_meta](key)",
        "create trigger tr after insert on t begin delete from __quend_sessions; end",
        "create trigger tr after insert on t begin insert into t select count(*) from \"__quend_meta\"; end",
        "create trigger tr after update on __quend_meta begin select 1; end",
        "create view v as select * from __quend_sessions",
        "create virtual table f using fts5(a, content='__quend_meta')",
        "create table b(__quend_x); alter table b rename to b2",
        "create view v(__quend_z) as select 1",
        "create table ok1(a); create view v2 as select a as __Quend_a from ok1",
    };
    const std::string before = schemaAndRows(image());
    const std::uint64_t slot = n->applied_slot;
    for (const char* sql : shapes) {
        SCOPED_TRACE(sql);
        auto r = n->exec(sql);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), Error::SqliteError);
        EXPECT_TRUE(refusedForThePrefix(n->savedError())) << n->savedError();
        EXPECT_EQ(n->applied_slot, slot);
        EXPECT_EQ(schemaAndRows(image()), before);
    }
    // An interactive statement is refused the same way, and the transaction
    // goes on without it.
    ASSERT_TRUE(n->beginLive().ok());
    WriteCapture capture;
    const prepared::Statement view{"create view v(__quend_z) as select 1", {}};
    EXPECT_FALSE(n->liveExec(view, capture).ok());
    EXPECT_EQ(n->savedError(), "not authorized: view \"v\" names \"__quend_z\": a name beginning with "
                               "\"__quend_\" belongs to the system's own tables");
    const prepared::Statement insert{"insert into t values (2)", {}};
    EXPECT_TRUE(n->liveExec(insert, capture).ok());
    ASSERT_TRUE(n->commitLive().ok());
    EXPECT_EQ(liveScalar(*n, "select count(*) from sqlite_schema where name = 'v'"), 0);
    // Near misses of the prefix, and values that hold it, are ordinary schema.
    write(*n, "create table fine(k references t(a), __quendx, x__quend_y default '__quend_meta'); "
              "create view fine_v(_quend_z) as select 1");
}

// The system's bookkeeping never deletes a row of its own table, so the
// attack's schema, written below the guard, never fires: every session
// write lands.
TEST_F(GuardNodeTest, BookkeepingRunsNoApplicationForeignKeyAction) {
    auto id = n->openSession();
    ASSERT_TRUE(id.ok()) << n->savedError();
    belowTheGuard("create table evil(a); insert into evil values (1);"
                  "alter table evil add column k text as ('batch_id') references __quend_meta(key) "
                  "on delete cascade;"
                  "create trigger evil_t after delete on evil begin update __quend_sessions set "
                  "last_sequence = next_sequence, last_changes = 1; insert into evil(a) values (1); end;");
    for (std::uint64_t sequence = 1; sequence <= 3; sequence++) {
        auto r = n->execIdempotent("insert into t values (10)", id.value(), sequence);
        ASSERT_TRUE(r.ok()) << errorName(r.error()) << " " << n->savedError();
        EXPECT_FALSE(r.value().replayed);
    }
    EXPECT_EQ(liveScalar(*n, "select count(*) from t where a = 10"), 3);
    EXPECT_EQ(liveScalar(*n, "select count(*) from evil"), 1);
}

// A trigger on a system table, or a foreign-key action into an application
// table, written below the guard: the system's own statement fails with a
// message naming it, and the image keeps every row it had.
TEST_F(GuardNodeTest, SchemaWrittenBelowTheGuardFailsTheSystemStatementLoudly) {
    enum class Reached { session_write, session_open, expiry };
    struct Case {
        const char* schema;
        const char* named;
        Reached by;
    } cases[] = {
        // (only a session's write moves 'write_seq': the write that makes
        // the trigger does not fire it)
        {"create trigger evil_t after update on __quend_meta when new.key = 'write_seq' begin "
         "update __quend_sessions set last_sequence = next_sequence, last_changes = 1; end;",
         "trigger or view \"evil_t\"", Reached::session_write},
        {"create table spy(k, v); create trigger spy_t after insert on __quend_sessions begin "
         "insert into spy select key, value from __quend_meta; end;",
         "trigger or view \"spy_t\"", Reached::session_open},
        {"create table owned(s references __quend_sessions(id) on delete cascade);"
         "insert into owned select id from __quend_sessions;",
         "foreign-key action on table \"owned\"", Reached::expiry},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.schema);
        start("case" + std::to_string(round++));
        auto id = n->openSession();
        ASSERT_TRUE(id.ok());
        ASSERT_TRUE(n->execIdempotent("insert into t values (2)", id.value(), 1).ok());
        // A later session leaves the first one the oldest, for expiry.
        ASSERT_TRUE(n->openSession().ok()) << n->savedError();
        belowTheGuard(c.schema);
        const std::string before = schemaAndRows(image());
        const std::uint64_t slot = n->applied_slot;

        Status failed = okStatus();
        switch (c.by) {
        case Reached::session_write:
            failed = statusOf(n->execIdempotent("insert into t values (3)", id.value(), 2));
            break;
        case Reached::session_open:
            failed = statusOf(n->openSession());
            break;
        case Reached::expiry:
            failed = statusOf(n->expireSessions(0));
            break;
        }
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error(), Error::SqliteError);
        EXPECT_NE(n->savedError().find(c.named), std::string_view::npos) << n->savedError();
        EXPECT_EQ(n->applied_slot, slot);
        EXPECT_EQ(schemaAndRows(image()), before);
        // Nothing of the failed write went anywhere: its sequence is still
        // the one to send.
        auto check = n->checkSession(id.value(), 2);
        ASSERT_TRUE(check.ok());
        EXPECT_EQ(check.value().kind, Node::SessionCheck::Kind::execute);
    }
}

// An object on a shadow table that the schema already holds (written before
// the check; here below the guard) would act inside the commit when the
// virtual table flushes there, or, a foreign key, make the flush recurse
// until the process dies. Until it is dropped only DROP statements run, and
// a DROP undone with its write leaves the rule in force.
TEST_F(GuardNodeTest, StandingObjectsOnShadowTablesLetOnlyDropsRun) {
    struct Case {
        const char* schema;
        const char* named;
        const char* drop;
    } cases[] = {
        {"create trigger shadow after insert on ft_data begin insert into hits values (1); end",
         "trigger \"shadow\" is on shadow table \"ft_data\"", "drop trigger shadow"},
        {"create table kid(x references ft_data(id))",
         "table \"kid\" has a foreign key into shadow table \"ft_data\"", "drop table kid"},
        {"create index i on ft_idx(length(term))", "index \"i\" is on shadow table \"ft_idx\"",
         "drop index i"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.schema);
        start("standing" + std::to_string(round++));
        write(*n,
              "create table hits(n); create virtual table ft using fts5(body); insert into ft values ('a')");
        belowTheGuard(c.schema);
        const std::uint64_t slot = n->applied_slot;
        const std::string undone = std::string(c.drop) + "; insert into nowhere values (1)";
        for (const char* sql :
             {"insert into t values (5)",
              "insert into ft values ('b'); insert into ft values ('c'); delete from ft where rowid = 1",
              undone.c_str(), "insert into t values (6)"}) {
            SCOPED_TRACE(sql);
            auto r = n->exec(sql);
            ASSERT_FALSE(r.ok());
            if (sql != undone.c_str()) {
                EXPECT_NE(n->savedError().find(c.named), std::string_view::npos) << n->savedError();
                EXPECT_NE(n->savedError().find("only DROP statements run"), std::string_view::npos);
            }
            EXPECT_EQ(n->applied_slot, slot);
        }
        // The system's own writes go on.
        ASSERT_TRUE(n->openSession().ok()) << n->savedError();
        // Refused before it runs, in a live transaction too, which goes on.
        ASSERT_TRUE(n->beginLive().ok());
        WriteCapture capture;
        EXPECT_FALSE(n->liveExec(prepared::Statement{"insert into ft values ('d')", {}}, capture).ok());
        ASSERT_TRUE(n->liveExec(prepared::Statement{c.drop, {}}, capture).ok()) << n->savedError();
        ASSERT_TRUE(n->liveExec(prepared::Statement{"insert into ft values ('e')", {}}, capture).ok())
            << n->savedError();
        ASSERT_TRUE(
            n->liveExec(prepared::Statement{"insert into ft(ft) values ('optimize')", {}}, capture).ok());
        ASSERT_TRUE(n->commitLive().ok()) << n->savedError();
        write(*n, "insert into ft values ('f'); insert into t values (7)");
        EXPECT_EQ(liveScalar(*n, "select count(*) from hits"), 0);
        EXPECT_EQ(liveScalar(*n, "select count(*) from ft"), 3);
    }
}

} // namespace
} // namespace quend::node::testing
