// Read queries: the three limits at and past their edge, statements that
// would write, the text form of values, and reads on a follower, which has
// no live connection and reads through one of its own.
#include <filesystem>

#include "cluster_fixture.h"
#include "node_fixture.h"
#include "support/files.h"

namespace quend::node::testing {
namespace {

// Work enough for a few hundred progress callbacks, in one row.
constexpr const char* counting_query = "with recursive c(x) as (select 1 union all select x + 1 from c "
                                       "where x < 20000) select count(*) from c";
// A write five times heavier than counting_query: a step budget left on the
// live connection by any earlier read would interrupt it.
constexpr const char* heavy_write = "insert into w select count(*) from (with recursive c(x) as (select 1 "
                                    "union all select x + 1 from c where x < 100000) select x from c)";

// Progress handler that adds one to the uint64 counter behind `context` on each call; returning 0
// lets the statement go on, since in SQLite a nonzero return interrupts it.
int countCallbacks(void* context) {
    ++*static_cast<std::uint64_t*>(context);
    return 0;
}

// Copies the column names into string_views so they compare with a braced list in EXPECT_EQ.
std::vector<std::string_view> names(const TypedResult& r) { return {r.columns.begin(), r.columns.end()}; }

// One local node with table t of three rows, one with a null b, and table w, which only ever
// receives heavy_write.
class ReadTest : public NodeTest {
  protected:
    // Opened as a member initializer, before SetUp runs, so SetUp asserts that the open worked
    // before writing anything.
    std::unique_ptr<Node> n = openLocal();

    void SetUp() override {
        ASSERT_TRUE(n);
        write(*n, "create table t(a integer, b text)");
        write(*n, "create table w(n)");
        // These three rows are what the 31-byte sum in LimitsAtAndOnePastTheirEdge counts; adding
        // or widening a row changes that edge.
        write(*n, "insert into t values (1, 'xy'), (2, 'xyz'), (3, null)");
    }

    // Limits go as {rows, bytes, steps}, and a zero field sets no limit: "rows at" passes {3, 0,
    // ample_steps} and still succeeds.
    Result<TypedResult> query(const char* sql, QueryLimits limits = {},
                              std::span<const prepared::Value> values = {}) {
        return n->queryPreparedTypedWithLimits(sql, values, limits);
    }

    // The progress callbacks counting_query takes on the live connection.
    std::uint64_t callbacksOfCountingQuery() {
        std::uint64_t count = 0;
        // The handler goes on the live connection, which is where query runs counting_query here.
        n->db.setProgressHandler(countCallbacks, &count);
        auto r = query(counting_query);
        // Removed before returning so no later statement counts into a local that no longer
        // exists.
        n->db.setProgressHandler(nullptr, nullptr);
        EXPECT_TRUE(r.ok());
        return count;
    }
};

TEST_F(ReadTest, LimitsAtAndOnePastTheirEdge) {
    // Measured at run time, so the step cases depend on this SQLite build's callback count, not on
    // a fixed number.
    const std::uint64_t callbacks = callbacksOfCountingQuery();
    // With more than ten callbacks, the limit that allows one callback fewer is still well above
    // zero and clearly apart from the edge.
    ASSERT_GT(callbacks, 10u);
    // The step cases show that 1000 steps buy one progress callback, rounded up. With 300
    // callbacks, 300000 and 299001 both allow 300 callbacks and pass, while 299000 allows only 299
    // and is interrupted.
    const std::uint64_t ample_steps = callbacks * 1000;
    // "select a, b from t" costs 2 for the names and 8 + 2, 8 + 3, 8 + 0 for
    // the rows: 31 bytes.
    struct Case {
        const char* name;
        const char* sql;
        QueryLimits limits;
        std::optional<Error> error;
    } cases[] = {
        {"rows at", "select a, b from t", {3, 0, ample_steps}, std::nullopt},
        {"rows past", "select a, b from t", {2, 0, ample_steps}, Error::QueryRowLimit},
        {"bytes at", "select a, b from t", {0, 31, ample_steps}, std::nullopt},
        {"bytes past", "select a, b from t", {0, 30, ample_steps}, Error::QueryResultTooLarge},
        {"steps at", counting_query, {0, 0, callbacks * 1000}, std::nullopt},
        {"steps rounded up", counting_query, {0, 0, (callbacks - 1) * 1000 + 1}, std::nullopt},
        {"steps past", counting_query, {0, 0, (callbacks - 1) * 1000}, Error::SqliteInterrupted},
        {"one step is one callback", counting_query, {0, 0, 1}, Error::SqliteInterrupted},
        {"all three at once", "select a, b from t", {3, 31, ample_steps}, std::nullopt},
    };
    // Each case is followed by heavy_write on the live connection. This proves the read, passed or
    // failed, left behind neither a narrowed guard scope nor a step budget.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = query(c.sql, c.limits);
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), *c.error) << errorName(r.error());
        } else {
            ASSERT_TRUE(r.ok()) << errorName(r.error());
            EXPECT_FALSE(r.value().rows.empty());
        }
        EXPECT_EQ(n->guard.scope, guard::Scope::internal);
        // heavy_write does five times the work of counting_query, so a leftover budget from a case
        // such as "one step is one callback" would interrupt it.
        auto written = n->exec(heavy_write);
        EXPECT_TRUE(written.ok()) << errorName(written.error()) << " " << n->savedError();
    }
    // One row in w per case shows that every heavy write went through.
    EXPECT_EQ(liveScalar(*n, "select count(*) from w"), std::int64_t(std::size(cases)));
}

// The alias abcdefghij is 10 bytes, so a limit of 9 fails on the names alone. A limit of 10 lets
// the statement step, and that stepping fails with SqliteError, so the byte limit counts a size
// equal to the limit as within it.
TEST_F(ReadTest, ColumnNamesAloneCanExceedTheByteLimit) {
    // Stepping this statement would fail with an integer overflow: the
    // limit is checked before the first row.
    const char* sql = "select abs(-9223372036854775807 - 1) as abcdefghij";
    auto r = query(sql, {0, 9, 0});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::QueryResultTooLarge);
    auto unlimited = query(sql, {0, 10, 0});
    ASSERT_FALSE(unlimited.ok());
    EXPECT_EQ(unlimited.error(), Error::SqliteError);
}

TEST_F(ReadTest, StatementsThatWriteAreRefused) {
    for (const char* sql : {"insert into t values (9, 'z')", "delete from t", "pragma user_version = 5",
                            "create table x(a)", "insert into t values (9, 'z') returning a"}) {
        SCOPED_TRACE(sql);
        auto r = query(sql);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), Error::WriteInReadQuery);
    }
    EXPECT_EQ(liveScalar(*n, "select count(*) from t"), 3);
    EXPECT_EQ(liveScalar(*n, "pragma user_version"), 0);
    EXPECT_EQ(liveScalar(*n, "select count(*) from sqlite_master where name = 'x'"), 0);
    EXPECT_TRUE(query("pragma user_version").ok());
}

// A read runs one statement: what follows it, unless blanks, comments or
// empty statements, is refused rather than silently never run.
TEST_F(ReadTest, TextsThatGoOnAfterTheirFirstStatementAreRefused) {
    // Each text has a second statement, or trailing text, after its first. None of these may run,
    // and none may be left to be silently dropped.
    for (const char* sql :
         {"select 1; delete from t", "select a from t; delete from t;", "select 1;delete from t -- gone",
          "select 1; /* c */ delete from t", "select 1 /* c */; insert into t values (9, 'z')",
          "select 1;\ndrop table t", "select 1; select 2", "select 1; x", "select 1; /*",
          "select 1; -- c\n delete from t"}) {
        SCOPED_TRACE(sql);
        // Run twice so that any state left by the first refusal, such as a kept statement or a
        // narrowed scope, would show on the second.
        for (int attempt = 0; attempt < 2; attempt++) {
            auto r = query(sql);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), Error::SqliteError);
            EXPECT_EQ(n->savedError(),
                      "a query runs one statement: the text holds more after its first statement");
            EXPECT_EQ(n->guard.scope, guard::Scope::internal);
        }
    }
    // None of the deletes, drops or inserts after the first statement ran.
    EXPECT_EQ(liveScalar(*n, "select count(*) from t"), 3);
    // Tails made only of blanks, comments or empty statements are accepted, and the one select
    // runs.
    for (const char* sql : {"select 1;", " select 1 ; ", "select 1; -- done", "select 1; /* done */",
                            "select 1;;", "select 1; /* left open", "select 1 -- done"}) {
        SCOPED_TRACE(sql);
        auto r = query(sql);
        ASSERT_TRUE(r.ok()) << errorName(r.error()) << " " << n->savedError();
        EXPECT_EQ(r.value().rows.size(), 1u);
    }
}

// An empty text and a comment-only text hold no statement and give SqliteMisuse. One value for two
// parameters gives ParameterCountMismatch. The internal table __quend_meta is hidden from reads,
// which gives SqliteError.
TEST_F(ReadTest, ErrorsAndTheSavedMessage) {
    struct Case {
        const char* sql;
        std::vector<prepared::Value> values;
        Error error;
    } cases[] = {
        {"select a from nowhere", {}, Error::SqliteError},
        {"", {}, Error::SqliteMisuse},
        {"-- only a comment", {}, Error::SqliteMisuse},
        {"select ?1, ?2", {prepared::Value::ofInteger(1)}, Error::ParameterCountMismatch},
        {"select * from __quend_meta", {}, Error::SqliteError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto r = query(c.sql, {}, c.values);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error) << errorName(r.error());
        EXPECT_EQ(n->guard.scope, guard::Scope::internal);
    }
    // savedError keeps SQLite's message for the last failed read, here naming the missing table.
    ASSERT_FALSE(query("select a from nowhere").ok());
    EXPECT_NE(n->savedError().find("no such table"), std::string_view::npos) << n->savedError();
}

// The same statement and values are read in typed and in text form. The blob holds a zero byte and
// a 0xff byte, and an empty text must stay apart from null.
TEST_F(ReadTest, TypedAndTextValues) {
    const std::uint8_t blob[] = {0x00, 0xff, 0x41};
    const prepared::Value values[] = {prepared::Value::ofBlob(blob), prepared::Value::ofText("")};
    const char* sql = "select null as n, -42 as i, 1.5 as r, 100.0 as whole, 1e300 as big, 'h\xc3\xa9' as t, "
                      "?1 as b, ?2 as empty";
    auto typed = n->queryPreparedTypedWithLimits(sql, values, {});
    ASSERT_TRUE(typed.ok()) << errorName(typed.error());
    EXPECT_EQ(names(typed.value()),
              (std::vector<std::string_view>{"n", "i", "r", "whole", "big", "t", "b", "empty"}));
    ASSERT_EQ(typed.value().rows.size(), 1u);
    const auto& row = typed.value().rows[0];
    using Tag = prepared::Value::Tag;
    EXPECT_EQ(row[0].tag, Tag::null_value);
    EXPECT_EQ(row[1].integer, -42);
    EXPECT_EQ(row[2].real, 1.5);
    EXPECT_EQ(row[6].tag, Tag::blob);
    EXPECT_EQ(std::vector<std::uint8_t>(row[6].bytes.begin(), row[6].bytes.end()),
              std::vector<std::uint8_t>(std::begin(blob), std::end(blob)));
    EXPECT_NE(row[6].bytes.data(), blob); // copied into the result
    EXPECT_EQ(row[7].tag, Tag::text);
    EXPECT_TRUE(row[7].bytes.empty());

    auto text = n->queryPreparedWithLimits(sql, values, {});
    ASSERT_TRUE(text.ok()) << errorName(text.error());
    ASSERT_EQ(text.value().rows.size(), 1u);
    const auto& cells = text.value().rows[0];
    // In text form, null is nullopt while empty text is "". Reals keep a ".0", so 1e300 reads as
    // "1.0e+300". The blob comes back as its raw bytes, which is why it is built with an explicit
    // length of 3, past the zero byte.
    const std::optional<std::string_view> expected[] = {std::nullopt,
                                                        "-42",
                                                        "1.5",
                                                        "100.0",
                                                        "1.0e+300",
                                                        "h\xc3\xa9",
                                                        std::string_view("\x00\xff\x41", 3),
                                                        ""};
    ASSERT_EQ(cells.size(), std::size(expected));
    for (std::size_t i = 0; i < cells.size(); i++)
        EXPECT_EQ(cells[i], expected[i]) << "column " << i;
}

TEST_F(ReadTest, ALargeResultLivesInItsArena) {
    // Many rows outgrow the row table several times; one cell outgrows any
    // ordinary block.
    auto many = query("with recursive c(x) as (select 1 union all select x + 1 from c where x < 5000) "
                      "select x, printf('row %d', x) from c");
    ASSERT_TRUE(many.ok());
    ASSERT_EQ(many.value().rows.size(), 5000u);
    // Reading the last and first rows after moving the result checks that its cells still point
    // into storage the move carried along.
    TypedResult moved = std::move(many.value());
    EXPECT_EQ(moved.rows[4999][0].integer, 5000);
    EXPECT_EQ(moved.rows[4999][1].text(), "row 5000");
    EXPECT_EQ(moved.rows[0][1].text(), "row 1");

    // A 3,000,000-byte cell followed by a small one. The second cell must still read back
    // correctly after the large one.
    auto big = query("select zeroblob(3000000), 'after'");
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(big.value().rows[0][0].bytes.size(), 3000000u);
    EXPECT_EQ(big.value().rows[0][1].text(), "after");
    // deinit frees the result and leaves no rows.
    big.value().deinit();
    EXPECT_TRUE(big.value().rows.empty());
}

TEST_F(ReadTest, ARepeatedReadReusesItsStatementWithEachCallsValues) {
    const char* sql = "select b from t where a = ?1";
    sqlite3_stmt* kept = nullptr;
    // Keys 1, 2, 1 and 3 bind different values into one kept statement. Key 3's b is null, which
    // text() reads as "".
    for (std::int64_t a : {1, 2, 1, 3}) {
        const prepared::Value key[] = {prepared::Value::ofInteger(a)};
        auto r = query(sql, {}, key);
        ASSERT_TRUE(r.ok()) << errorName(r.error());
        ASSERT_EQ(r.value().rows.size(), 1u);
        EXPECT_EQ(r.value().rows[0][0].text(), a == 1 ? "xy" : a == 2 ? "xyz" : "");
        // SQLite's own list of the connection's statements: one, the same
        // each time, not running, and no read transaction left open.
        sqlite3_stmt* only = sqlite3_next_stmt(n->db.handle, nullptr);
        ASSERT_NE(only, nullptr);
        EXPECT_EQ(sqlite3_next_stmt(n->db.handle, only), nullptr);
        if (kept != nullptr) {
            EXPECT_EQ(only, kept);
        }
        kept = only;
        EXPECT_FALSE(sqlite3_stmt_busy(only));
        EXPECT_EQ(sqlite3_txn_state(n->db.handle, nullptr), SQLITE_TXN_NONE);
    }
    // Four reads of one text: the first prepares the statement and the next three reuse it, so the
    // count is 3.
    EXPECT_EQ(n->db.statements.reuses, 3u);
    // Writes and the anchor's checkpoint run beside the kept statement.
    write(*n, "insert into t values (4, 'w')");
    // A write and a state anchor run with the read's statement still kept, and the next read
    // through it sees the row they added.
    ASSERT_TRUE(n->createStateAnchor().ok());
    const prepared::Value four[] = {prepared::Value::ofInteger(4)};
    auto after = query(sql, {}, four);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after.value().rows[0][0].text(), "w");
}

// Each case changes t and then reads "select * from t" again. The kept statement must return the
// new column set, or fail once t is dropped, and work again when t is recreated.
TEST_F(ReadTest, AKeptStatementFollowsSchemaChanges) {
    // Each step changes the schema between two reads of the same text.
    struct Case {
        const char* change;
        std::vector<std::string_view> names;
        std::optional<Error> error;
    } cases[] = {
        {nullptr, {"a", "b"}, std::nullopt},
        {"alter table t add column c default 7", {"a", "b", "c"}, std::nullopt},
        {"alter table t rename column a to renamed", {"renamed", "b", "c"}, std::nullopt},
        {"alter table t drop column b", {"renamed", "c"}, std::nullopt},
        {"delete from t", {"renamed", "c"}, std::nullopt},
        {"drop table t", {}, Error::SqliteError},
        {"create table t(only)", {"only"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change ? c.change : "first");
        if (c.change) write(*n, c.change);
        auto r = query("select * from t order by 1");
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), *c.error);
            EXPECT_NE(n->savedError().find("no such table: t"), std::string_view::npos) << n->savedError();
            continue;
        }
        ASSERT_TRUE(r.ok()) << errorName(r.error()) << " " << n->savedError();
        EXPECT_EQ(names(r.value()), c.names);
        for (const auto& row : r.value().rows)
            ASSERT_EQ(row.size(), c.names.size());
    }
    // The byte limit counts the new names, not the ones read before the
    // statement was recompiled.
    write(*n, "create table u(a)");
    // Column a's one-byte name fits a one-byte limit. After the rename to "longer", six bytes, the
    // same text must fail.
    ASSERT_TRUE(query("select * from u", {0, 1, 0}).ok());
    write(*n, "alter table u rename column a to longer");
    auto renamed = query("select * from u", {0, 1, 0});
    ASSERT_FALSE(renamed.ok());
    EXPECT_EQ(renamed.error(), Error::QueryResultTooLarge);
}

TEST_F(ReadTest, ARebuiltImageLeavesNoStatementOnTheOldOne) {
    const char* sql = "select count(*) from t";
    ASSERT_TRUE(query(sql).ok());
    ASSERT_EQ(n->db.statements.size(), 1u);
    // Before the rebuild, exactly one descriptor, the live connection's, is open on the image
    // file.
    const std::string image = path + "/" + image_name;
    ASSERT_EQ(support::descriptorsOpenOn(image), 1u);
    // The rebuild closes the live connection and writes a new image; the
    // read runs on a connection of its own, closed again.
    n->needs_resync = true;
    auto r = query(sql);
    ASSERT_TRUE(r.ok()) << errorName(r.error());
    EXPECT_EQ(r.value().rows[0][0].integer, 3);
    EXPECT_FALSE(n->db_open);
    EXPECT_EQ(support::descriptorsOpenOn(image), 0u);
    // The write opens a live connection again, and the read that follows sees the new fourth row.
    write(*n, "insert into t values (4, 'w')");
    EXPECT_EQ(query(sql).value().rows[0][0].integer, 4);
}

constexpr U128 read_database_id = 0x5eed;

// Two members of one database, each with its own directory. member returns nullptr when open
// fails, so each test asserts on it.
class FollowerReadTest : public NodeTest {
  protected:
    std::string dir1 = scratch.pathOf("n1"), dir2 = scratch.pathOf("n2");

    std::unique_ptr<Node> member(std::uint32_t id) {
        auto m = Node::open(scratch.rt, memberOptions(id == 1 ? dir1 : dir2, id, {1, 2}, read_database_id));
        EXPECT_TRUE(m.ok()) << errorName(m.error());
        return m.ok() ? std::move(m).value() : nullptr;
    }
};

TEST_F(FollowerReadTest, ReadsThroughAConnectionOfItsOwn) {
    auto a = member(1), b = member(2);
    ASSERT_TRUE(a && b);
    std::vector<Node*> nodes = {a.get(), b.get()};
    // Before any election or schema, the follower has no image to read.
    auto none = b->queryPreparedTypedWithLimits("select 1", {}, {});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), Error::NoDatabaseImage);

    elect(nodes);
    ASSERT_TRUE(a->bootstrapSchemaIfMissing().ok());
    deliver(nodes);
    ASSERT_TRUE(a->exec("create table t(a)").ok());
    deliver(nodes);
    ASSERT_TRUE(a->exec("insert into t values (1)").ok());
    deliver(nodes);
    ASSERT_FALSE(b->db_open);

    // The follower reads with its live connection closed, through one it opens and closes for the
    // read, as db_open shows before and after.
    auto first = b->queryPreparedTypedWithLimits("select count(*) from t", {}, {0, 0, 1000000});
    ASSERT_TRUE(first.ok()) << errorName(first.error());
    EXPECT_EQ(first.value().rows[0][0].integer, 1);
    EXPECT_FALSE(b->db_open);
    // Its own connection keeps the application scope: internal tables stay hidden.
    auto internal = b->queryPreparedTypedWithLimits("select count(*) from __quend_sessions", {}, {});
    ASSERT_FALSE(internal.ok());
    EXPECT_EQ(internal.error(), Error::SqliteError);

    // Nothing stays open on the image: the next batch applies offline and
    // the next read sees it.
    ASSERT_TRUE(a->exec("insert into t values (2)").ok());
    deliver(nodes);
    // The new batch applied without forcing a rebuild, because no connection was kept open on the
    // image, and the next read sees the second row.
    EXPECT_FALSE(b->needs_resync);
    auto second = b->queryPreparedTypedWithLimits("select count(*) from t", {}, {});
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.value().rows[0][0].integer, 2);
    EXPECT_FALSE(b->db_open);
}

} // namespace
} // namespace quend::node::testing
