// Client SQL under a member's statement bounds: statements that never end
// are cut at the time limit or by a stop request, rolled back, and leave the
// connection fit for the next client; no value may outgrow the length limit,
// which a local database does not have.
#include <atomic>
#include <functional>

#include "node_fixture.h"

namespace quend::node::testing {
namespace {

// Statements that never end, and write nothing.
constexpr const char* endless_count =
    "with recursive c(x) as (select 1 union all select x + 1 from c) select count(*) from c";
constexpr const char* endless_insert = "insert into t select x from (with recursive c(x) as (select 1 union "
                                       "all select x + 1 from c) select x from c) where x < 0";
// Several progress callbacks' worth of work, which a budget left behind on
// the connection (its deadline long past) would interrupt at the first; short
// enough that even a slow machine finishes it well within a fresh limit.
constexpr const char* laborious_insert =
    "insert into t select count(*) from (with recursive c(x) as (select 1 "
    "union all select x + 1 from c where x < 5000) select x from c)";

// The same work as the system would write it: into its own table, through
// a common table expression named with its prefix (the internal scope
// refuses an access on behalf of any other name, as an application's view
// or trigger would make it).
constexpr const char* laborious_internal_insert =
    "insert into __quend_meta(key, value) select 'laborious', count(*) from (with recursive "
    "__quend_c(x) as (select 1 union all select x + 1 from __quend_c where x < 5000) select x from "
    "__quend_c)";

constexpr int value_limit = int(max_payload_bytes);

class StatementBoundsTest : public NodeTest {
  protected:
    std::atomic<bool> stop{false};

    std::unique_ptr<Node> openWith(StatementBounds bounds) {
        OpenOptions o = localOptions();
        o.statement_bounds = bounds;
        auto n = Node::open(scratch.rt, o);
        EXPECT_TRUE(n.ok()) << errorName(n.error());
        if (!n.ok()) return nullptr;
        write(*n.value(), "create table t(a)");
        return std::move(n).value();
    }

    // The error of a typed read of `sql`, or none when it succeeded.
    static std::optional<Error> readError(Node& n, const char* sql) {
        auto r = n.queryPreparedTypedWithLimits(sql, {}, {});
        if (r.ok()) return std::nullopt;
        return r.error();
    }
};

TEST_F(StatementBoundsTest, EndlessStatementsStopAtTheTimeLimitAndLeaveNothingBehind) {
    auto n = openWith({value_limit, 250, &stop});
    ASSERT_TRUE(n);
    write(*n, "insert into t values (7)");
    struct Case {
        const char* name;
        std::function<Result<ExecResult>()> run;
    };
    const prepared::Statement prepared_insert{endless_insert, {}};
    const Case cases[] = {
        {"raw exec of a query", [&] { return n->exec(endless_count); }},
        {"raw insert that writes nothing", [&] { return n->exec(endless_insert); }},
        {"prepared insert", [&] { return n->execPrepared(prepared_insert); }},
        {"read",
         [&]() -> Result<ExecResult> {
             if (auto e = readError(*n, endless_count)) return *e;
             return ExecResult{};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.run();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), Error::SqliteInterrupted) << errorName(r.error());
        EXPECT_EQ(n->savedError(), "statement exceeded the time limit of 250 ms");
        EXPECT_FALSE(n->db.inTransaction());
        EXPECT_EQ(n->guard.scope, guard::Scope::internal);
        // The next statement, a long one, gets a budget of its own.
        auto next = n->exec(laborious_insert);
        ASSERT_TRUE(next.ok()) << errorName(next.error()) << " " << n->savedError();
        EXPECT_FALSE(readError(*n, "select count(*) from t"));
    }
    EXPECT_EQ(liveScalar(*n, "select count(*) from t where a = 7"), 1);
    EXPECT_EQ(liveScalar(*n, "select count(*) from t"), 1 + std::int64_t(std::size(cases)));
}

// The stop request interrupts at once, whatever time is left.
TEST_F(StatementBoundsTest, AStopRequestInterruptsClientSqlButNotTheSystems) {
    auto n = openWith({value_limit, 3'600'000, &stop});
    ASSERT_TRUE(n);
    stop = true;
    auto written = n->exec(endless_insert);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), Error::SqliteInterrupted);
    EXPECT_EQ(n->savedError(), "statement interrupted: the member is stopping");
    EXPECT_EQ(readError(*n, endless_count), Error::SqliteInterrupted);
    EXPECT_EQ(n->savedError(), "statement interrupted: the member is stopping");
    // The system's own writes are not client SQL.
    EXPECT_TRUE(n->writeTransaction(guard::Scope::internal, laborious_internal_insert, std::nullopt).ok())
        << n->savedError();
}

// "string or blob too big" on a member for anything past the largest
// payload, before it is built; a local database keeps SQLite's own limit.
TEST_F(StatementBoundsTest, NoValueOutgrowsTheLengthLimit) {
    const std::string at = "select length(zeroblob(" + std::to_string(value_limit) + "))";
    const std::string past = "select length(zeroblob(" + std::to_string(value_limit + 1) + "))";
    {
        auto member = openWith({value_limit, 0, nullptr});
        ASSERT_TRUE(member);
        for (const char* sql :
             {"select length(hex(randomblob(300000000)))", "select randomblob(1000000000)", past.c_str()}) {
            SCOPED_TRACE(sql);
            EXPECT_EQ(readError(*member, sql), Error::SqliteError);
            EXPECT_EQ(member->savedError(), "string or blob too big");
        }
        const std::string insert_past =
            "insert into t values (zeroblob(" + std::to_string(value_limit + 1) + "))";
        auto written = member->exec(insert_past.c_str());
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(member->savedError(), "string or blob too big");
        EXPECT_FALSE(readError(*member, at.c_str()));
        EXPECT_EQ(liveScalar(*member, "select count(*) from t"), 0);
    }
    OpenOptions o;
    o.directory = scratch.pathOf("local");
    auto local = Node::open(scratch.rt, o);
    ASSERT_TRUE(local.ok()) << errorName(local.error());
    auto r = local.value()->queryPreparedTypedWithLimits(past, {}, {});
    ASSERT_TRUE(r.ok()) << errorName(r.error());
    EXPECT_EQ(r.value().rows[0][0].integer, value_limit + 1);
}

} // namespace
} // namespace quend::node::testing
