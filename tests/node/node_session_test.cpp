// Sessions: the sequence table, replays that run no SQL, failed writes that
// stay retryable, expiry, and session state that survives a restart and a
// rebuild from the journal.
#include <functional>

#include "node_fixture.h"

namespace quend::node::testing {
namespace {

using Kind = Node::SessionCheck::Kind;

// One local node with table t, on which each test opens its own sessions.
class SessionTest : public NodeTest {
  protected:
    std::unique_ptr<Node> n = openLocal();

    void SetUp() override {
        ASSERT_TRUE(n);
        write(*n, "create table t(a)");
    }

    std::uint64_t open() {
        auto id = n->openSession();
        // On failure the test is marked failed and 0 is returned, so the test goes on with a
        // session id that was never issued.
        EXPECT_TRUE(id.ok()) << errorName(id.error());
        return id.ok() ? id.value() : 0;
    }

    // "execute", "replay" or the error's name.
    std::string check(std::uint64_t id, std::uint64_t sequence) {
        auto c = n->checkSession(id, sequence);
        if (!c.ok()) return std::string(errorName(c.error()));
        return c.value().kind == Kind::execute ? "execute" : "replay";
    }

    // Builds an insert of `rows` rows, such as "insert into t values (0), (0), (0)" for 3, so the
    // number of changes tells which sequence a stored or replayed result came from.
    ExecResult insert(std::uint64_t id, std::uint64_t sequence, int rows) {
        std::string sql = "insert into t values (0)";
        for (int i = 1; i < rows; i++)
            sql += ", (0)";
        auto r = n->execIdempotent(sql.c_str(), id, sequence);
        EXPECT_TRUE(r.ok()) << errorName(r.error()) << " " << n->savedError();
        return r.ok() ? r.value() : ExecResult{};
    }
};

TEST_F(SessionTest, SequenceTable) {
    const std::uint64_t id = open();
    // A new session executes sequence 1 only; sequence 2 would skip one.
    EXPECT_EQ(check(id, 1), "execute");
    EXPECT_EQ(check(id, 2), "SequenceGap");
    EXPECT_EQ(check(id + 1, 1), "UnknownSession");
    for (std::uint64_t s = 1; s <= 5; s++)
        insert(id, s, int(s));

    struct Case {
        std::uint64_t sequence;
        const char* outcome;
    } cases[] = {
        {5, "replay"}, {4, "ResultExpired"}, {1, "ResultExpired"}, {6, "execute"}, {7, "SequenceGap"}};
    for (const auto& c : cases)
        EXPECT_EQ(check(id, c.sequence), c.outcome) << "sequence " << c.sequence;

    auto stored = n->checkSession(id, 5);
    ASSERT_TRUE(stored.ok());
    // Sequence 5 inserted five rows, so its stored result reports 5 changes; the test expects slot
    // 0 in it.
    EXPECT_EQ(stored.value().replay.changes, 5);
    EXPECT_EQ(stored.value().replay.slot, 0u);
    EXPECT_TRUE(stored.value().replay.replayed);
}

TEST_F(SessionTest, ReplayRunsNoSql) {
    const std::uint64_t id = open();
    const ExecResult first = insert(id, 1, 3);
    EXPECT_FALSE(first.replayed);
    EXPECT_EQ(first.changes, 3);
    const std::uint64_t slot = n->applied_slot;

    // The resent SQL differs from the first and would insert one row, yet the reply is the stored
    // 3 changes. The slot and the row count stay unchanged, which shows that no SQL ran.
    auto again = n->execIdempotent("insert into t values (1)", id, 1);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again.value().replayed);
    EXPECT_EQ(again.value().changes, 3);
    EXPECT_EQ(n->applied_slot, slot);
    EXPECT_EQ(liveScalar(*n, "select count(*) from t"), 3);

    // Sequence 0 lies below the last one, 1, and is expired; sequence 3 skips 2.
    auto old = n->execIdempotent("insert into t values (1)", id, 0);
    ASSERT_FALSE(old.ok());
    EXPECT_EQ(old.error(), Error::ResultExpired);
    auto gap = n->execIdempotent("insert into t values (1)", id, 3);
    ASSERT_FALSE(gap.ok());
    EXPECT_EQ(gap.error(), Error::SequenceGap);
    EXPECT_EQ(liveScalar(*n, "select count(*) from t"), 3);
}

TEST_F(SessionTest, EveryIdempotentVariantCarriesTheSession) {
    const std::uint64_t id = open();
    const prepared::Value one[] = {prepared::Value::ofInteger(1)};
    const std::vector<prepared::Value> rows[] = {{prepared::Value::ofInteger(2)},
                                                 {prepared::Value::ofInteger(3)}};
    const prepared::Statement statements[] = {{"insert into t values (?1)", one},
                                              {"insert into t values (4) returning a", {}}};
    // The four variants take sequences 1 through 4. Each must store its change count, here 1, 1, 2
    // and 2, so that the same sequence replays it, and leave the next sequence free to execute.
    struct Case {
        const char* name;
        std::function<Result<ExecResult>(std::uint64_t sequence)> run;
        std::int64_t changes;
    } cases[] = {
        {"raw", [&](std::uint64_t s) { return n->execIdempotent("insert into t values (0)", id, s); }, 1},
        {"prepared",
         [&](std::uint64_t s) {
             return n->execIdempotentPrepared({"insert into t values (?1)", one}, id, s);
         },
         1},
        {"prepared batch",
         [&](std::uint64_t s) {
             return n->execIdempotentPreparedBatch("insert into t values (?1)", rows, id, s);
         },
         2},
        {"statements", [&](std::uint64_t s) { return n->execIdempotentStatements(statements, id, s); }, 2},
    };
    std::uint64_t sequence = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sequence++;
        auto ran = c.run(sequence);
        ASSERT_TRUE(ran.ok()) << errorName(ran.error());
        EXPECT_EQ(ran.value().changes, c.changes);
        EXPECT_FALSE(ran.value().replayed);
        EXPECT_EQ(check(id, sequence), "replay");
        EXPECT_EQ(check(id, sequence + 1), "execute");
        EXPECT_EQ(n->checkSession(id, sequence).value().replay.changes, c.changes);
    }
    // Total rows inserted: 1 + 1 + 2 + 2 = 6.
    EXPECT_EQ(liveScalar(*n, "select count(*) from t"), 6);
}

TEST_F(SessionTest, AFailedWriteLeavesItsSequenceRetryable) {
    write(*n, "create table u(a unique)");
    const std::uint64_t id = open();
    insert(id, 1, 1);
    // The first row goes in before the second breaks the constraint: the
    // whole transaction, session row included, rolls back.
    auto failed = n->execIdempotent("insert into u values (1), (1)", id, 2);
    ASSERT_FALSE(failed.ok());
    // The rollback also removed the session update, so sequence 2 can still execute and sequence 1
    // still replays.
    EXPECT_EQ(check(id, 2), "execute");
    EXPECT_EQ(check(id, 1), "replay");
    EXPECT_EQ(liveScalar(*n, "select count(*) from u"), 0);
    // The retry uses the same sequence with rows that satisfy the constraint, and both rows are
    // stored.
    auto retried = n->execIdempotent("insert into u values (1), (2)", id, 2);
    ASSERT_TRUE(retried.ok()) << errorName(retried.error());
    EXPECT_EQ(retried.value().changes, 2);
    EXPECT_EQ(check(id, 2), "replay");
}

TEST_F(SessionTest, Expiry) {
    const std::uint64_t old = open();  // write_seq 1
    const std::uint64_t used = open(); // write_seq 2
    EXPECT_EQ(used, old + 1);
    insert(used, 1, 1); // write_seq 3, its activity 3

    // With a window of 100, no session is old enough to expire.
    auto none = n->expireSessions(100);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none.value().changes, 0);
    EXPECT_EQ(check(old, 1), "execute");

    // Activity below 3 - 1 goes: only the session never used since 1.
    auto expired = n->expireSessions(1);
    ASSERT_TRUE(expired.ok());
    EXPECT_EQ(expired.value().changes, 1);
    EXPECT_EQ(check(old, 1), "UnknownSession");
    EXPECT_EQ(check(used, 1), "replay");
    EXPECT_EQ(check(used, 2), "execute");
    // Ids are never handed out twice.
    EXPECT_EQ(open(), used + 1);
}

TEST_F(SessionTest, ExactlyOnceAcrossCloseAndReopen) {
    const std::uint64_t id = open();
    insert(id, 1, 1);
    insert(id, 2, 2);
    // Closing and reopening the node must keep the session rows: sequence 2's result is replayed
    // with its 2 changes.
    n.reset();
    n = openLocal();
    ASSERT_TRUE(n);
    auto replayed = n->execIdempotent("insert into t values (9)", id, 2);
    ASSERT_TRUE(replayed.ok());
    EXPECT_TRUE(replayed.value().replayed);
    EXPECT_EQ(replayed.value().changes, 2);
    EXPECT_EQ(check(id, 1), "ResultExpired");
    insert(id, 3, 1);
    // 1 + 2 + 1 rows: the replay at sequence 2 added nothing.
    EXPECT_EQ(liveScalar(*n, "select count(*) from t"), 4);
    EXPECT_EQ(open(), id + 1);

    // The session rows travel in the batches: an image rebuilt from the
    // journal alone holds the same state.
    const std::string rebuilt = scratch.pathOf("rebuilt");
    n.reset();
    // The image is rebuilt from a copy of the journal, so every check below reads state that came
    // only from the batches.
    copyForRebuild(path, rebuilt);
    OpenOptions o = localOptions();
    o.directory = rebuilt;
    auto r = Node::open(scratch.rt, o);
    ASSERT_TRUE(r.ok()) << errorName(r.error());
    n = std::move(r).value();
    EXPECT_EQ(check(id, 3), "replay");
    EXPECT_EQ(check(id, 4), "execute");
    // Session id + 1, opened before the close, also survived and can execute its first sequence.
    EXPECT_EQ(check(id + 1, 1), "execute");
}

} // namespace
} // namespace quend::node::testing
