// Client SQL under a member's statement bounds: no value may outgrow the
// length limit, which a local database does not have.
#include "node_fixture.h"

namespace quend::node::testing {
namespace {

constexpr int value_limit = int(max_payload_bytes);

class StatementBoundsTest : public NodeTest {
  protected:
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

// "string or blob too big" on a member for anything past the largest
// payload, before it is built; a local database keeps SQLite's own limit.
TEST_F(StatementBoundsTest, NoValueOutgrowsTheLengthLimit) {
    const std::string at = "select length(zeroblob(" + std::to_string(value_limit) + "))";
    const std::string past = "select length(zeroblob(" + std::to_string(value_limit + 1) + "))";
    {
        auto member = openWith({value_limit});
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
