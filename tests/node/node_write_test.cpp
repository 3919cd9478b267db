// Writes: what a batch carries, the checks before a write, checked
// statements, and failed captures that must leave no trace.
#include <fcntl.h>

#include <filesystem>

#include "node_fixture.h"
#include "support/files.h"

namespace quend::node::testing {
namespace {

namespace fs = std::filesystem;

TEST_F(NodeTest, WriteWithoutChangesStillCommitsABatch) {
    auto n = openLocal();
    ASSERT_TRUE(n);
    write(*n, "create table t(a)");
    const std::uint64_t before = n->applied_slot;
    auto r = n->exec("delete from t");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().changes, 0);
    EXPECT_GT(r.value().slot, before);
    EXPECT_EQ(n->last_data_slot, r.value().slot);
}

TEST_F(NodeTest, RawRunsEveryStatementPreparedRefusesMore) {
    auto n = openLocal();
    ASSERT_TRUE(n);
    write(*n, "create table t(a)");
    ASSERT_TRUE(n->exec("insert into t values (1); insert into t values (2)").ok());
    auto refused = n->execPrepared({"insert into t values (3); insert into t values (4)", {}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), Error::SqliteError);
    EXPECT_NE(n->savedError().find("exec_script"), std::string_view::npos) << n->savedError();
    EXPECT_EQ(liveScalar(*n, "select count(*) from t"), 2);
}

TEST_F(NodeTest, CaptureKeepsTheLastStatementWithColumns) {
    auto n = openLocal();
    ASSERT_TRUE(n);
    write(*n, "create table t(a)");
    const prepared::Statement statements[] = {
        {"insert into t values (1) returning a", {}},
        {"insert into t values (2)", {}},
        {"select a from t where a > 5", {}},
    };
    WriteCapture capture;
    ASSERT_TRUE(
        n->writePreparedTransaction(guard::Scope::application, statements, &capture, std::nullopt).ok());
    ASSERT_TRUE(capture.returning);
    const auto& columns = capture.returning->columns;
    EXPECT_EQ(std::vector<std::string_view>(columns.begin(), columns.end()),
              std::vector<std::string_view>{"a"});
    EXPECT_TRUE(capture.returning->rows.empty());
    EXPECT_EQ(capture.last_insert_rowid, 2);
}

TEST_F(NodeTest, CheckedStatements) {
    auto n = openLocal();
    ASSERT_TRUE(n);
    write(*n, "create table t(a)");
    write(*n, "insert into t values (1), (2)");
    using E = prepared::Expectation;
    struct Case {
        const char* name;
        std::vector<prepared::CheckedStatement> statements;
        std::optional<std::uint32_t> failing;
        std::int64_t changes;
        std::uint64_t rows;
    } cases[] = {
        {"rows 0 for update", {{"update t set a = a", {}, E::rowsExactly(0)}}, std::nullopt, 0, 0},
        {"two rows are no scalar",
         {{"select a from t order by a", {}, E::scalarEquals(prepared::Value::ofInteger(1))}},
         0,
         0,
         2},
        {"integer is not real", {{"select 1", {}, E::scalarEquals(prepared::Value::ofReal(1.0))}}, 0, 0, 1},
        {"second of three",
         {{"insert into t values (3)", {}, E::changesExactly(1)},
          {"delete from t", {}, E::changesExactly(1)},
          {"select 1", {}, E::any()}},
         1,
         3,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<CheckedFailure> failure;
        auto r =
            n->writeRequest(guard::Scope::application,
                            Node::WriteRequest::ofChecked({c.statements, &failure}), std::nullopt, nullptr);
        if (!c.failing) {
            EXPECT_TRUE(r.ok());
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), Error::ExpectationFailed);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->statement_index, *c.failing);
        EXPECT_EQ(failure->observed_changes, c.changes);
        EXPECT_EQ(failure->observed_rows, c.rows);
        EXPECT_EQ(n->savedError(), "checked transaction expectation failed");
        EXPECT_EQ(liveScalar(*n, "select count(*) from t"), 2);
    }
}

TEST_F(NodeTest, AdmissionChecks) {
    auto n = openLocal();
    ASSERT_TRUE(n);
    n->journal_cap_bytes = admission_reserve_bytes;
    EXPECT_EQ(n->exec("create table t(a)").error(), Error::RecoveryRetentionExceeded);
    n->journal_cap_bytes = 0;
    n->capture_batch_id = 1;
    EXPECT_EQ(n->exec("create table t(a)").error(), Error::WriteInFlight);
    n->capture_batch_id.reset();
    n->fatal_storage_error = true;
    EXPECT_EQ(n->exec("create table t(a)").error(), Error::StorageFailed);
}

// An interactive transaction is a write too: its begin and its commit are
// refused at the cap, and a refused commit leaves it open to roll back.
TEST_F(NodeTest, InteractiveTransactionsMeetTheAdmissionCap) {
    auto n = openLocal();
    ASSERT_TRUE(n);
    write(*n, "create table t(a)");
    n->journal_cap_bytes = admission_reserve_bytes;
    auto begun = n->beginLive();
    ASSERT_FALSE(begun.ok());
    EXPECT_EQ(begun.error(), Error::RecoveryRetentionExceeded);
    EXPECT_FALSE(n->live_transaction);

    n->journal_cap_bytes = 0;
    ASSERT_TRUE(n->beginLive().ok());
    WriteCapture capture;
    ASSERT_TRUE(n->liveExec({"insert into t values (1)", {}}, capture).ok());
    const std::uint64_t applied = n->applied_slot;
    n->journal_cap_bytes = admission_reserve_bytes;
    auto committed = n->commitLive();
    ASSERT_FALSE(committed.ok());
    EXPECT_EQ(committed.error(), Error::RecoveryRetentionExceeded);
    EXPECT_TRUE(n->live_transaction);
    EXPECT_EQ(n->applied_slot, applied);
    ASSERT_TRUE(n->rollbackLive().ok());
    EXPECT_EQ(liveScalar(*n, "select count(*) from t"), 0);
}

TEST_F(NodeTest, RefusedApplicationSqlLeavesNothing) {
    auto n = openLocal();
    ASSERT_TRUE(n);
    write(*n, "create table t(a)");
    for (const char* sql : {"insert into t values (1); commit", "pragma journal_mode = delete",
                            "insert into t values (1); pragma wal_autocheckpoint = 10"}) {
        SCOPED_TRACE(sql);
        auto r = n->exec(sql);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), Error::SqliteError);
        EXPECT_FALSE(n->savedError().empty());
    }
    write(*n, "insert into t values (2)");
    EXPECT_EQ(liveScalar(*n, "select count(*) from t"), 1);
}

// A capture that fails after its commit: the rows are in the live image but
// in no batch. They must be gone before the next use, after a reopen, and
// the image must equal a rebuild from the journal.
TEST_F(NodeTest, FailedCaptureLeavesNoTrace) {
    struct Case {
        const char* name;
        const char* sql;
        Error error;
        bool unguarded; // the authorizer removed, so the SQL can end the transaction
    } cases[] = {
        // 16,352 pages of 4096 bytes already reach the payload limit.
        {"too large", "insert into t values (zeroblob(16352 * 4096))", Error::TransactionTooLarge, false},
        {"contract broken after commit", "insert into t values (x'00'); commit",
         Error::CaptureContractViolated, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(path);
        {
            auto n = openLocal();
            ASSERT_TRUE(n);
            write(*n, "create table t(a)");
            if (c.unguarded) n->db.setAuthorizer(nullptr);
            auto r = n->exec(c.sql);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error) << errorName(r.error());
            EXPECT_TRUE(n->needs_resync);
            write(*n, "insert into t values (1)");
            EXPECT_EQ(liveScalar(*n, "select count(*) from t"), 1);
        }
        {
            auto n = openLocal();
            ASSERT_TRUE(n);
            EXPECT_EQ(liveScalar(*n, "select count(*) from t"), 1);
        }
        const std::string fresh = scratch.pathOf(std::string("rebuild-") + (c.unguarded ? "1" : "0"));
        copyForRebuild(path, fresh);
        OpenOptions o = localOptions();
        o.directory = fresh;
        {
            auto n = Node::open(scratch.rt, o);
            ASSERT_TRUE(n.ok());
        }
        EXPECT_EQ(support::readFile(path + "/current.db"), support::readFile(fresh + "/current.db"));
    }
}

// Payloads of many frames, each starting mid-WAL: a rebuild from them alone
// must give the image SQLite wrote, so every page reached its place under
// its own page number.
TEST_F(NodeTest, ManyFramePayloadsRebuildTheSameImage) {
    {
        auto n = openLocal();
        ASSERT_TRUE(n);
        write(*n, "create table t(a, b)");
        write(*n, "create index t_b on t(b)");
        for (int i = 0; i < 3; i++) {
            const std::uint32_t before = n->captured_frames;
            write(*n, "with recursive s(i) as (select 1 union all select i + 1 from s where i < 40) "
                      "insert into t select i, randomblob(700) from s");
            EXPECT_GT(n->captured_frames - before, 8u);
        }
        write(*n, "update t set b = zeroblob(3 * 4096) where a % 7 = 0");
    }
    // Opened again, so the image holds its WAL's pages.
    ASSERT_TRUE(openLocal());
    const std::string fresh = scratch.pathOf("rebuild");
    copyForRebuild(path, fresh);
    OpenOptions o = localOptions();
    o.directory = fresh;
    {
        auto n = Node::open(scratch.rt, o);
        ASSERT_TRUE(n.ok());
    }
    EXPECT_EQ(support::readFile(path + "/current.db"), support::readFile(fresh + "/current.db"));
}

// Another connection checkpoints the image: SQLite starts the WAL over at
// the next write, whose frames then begin at frame 0. A write of more
// frames than were captured before must still be sealed whole.
TEST_F(NodeTest, OutsideCheckpointNeverSealsAPartialCommit) {
    {
        auto n = openLocal();
        ASSERT_TRUE(n);
        write(*n, "create table t(a integer primary key, b)");
        for (int i = 0; i < 20; i++)
            write(*n, "insert into t(b) values (randomblob(100))");
        {
            auto outside = sqlite::core::Db::open((path + "/current.db").c_str());
            ASSERT_TRUE(outside.ok());
            ASSERT_TRUE(outside.value().exec("pragma wal_checkpoint(passive)").ok());
        }
        const std::uint32_t before = n->captured_frames;
        write(*n, "with recursive s(i) as (select 1 union all select i + 1 from s where i < 200) "
                  "insert into t(b) select randomblob(3000) from s");
        EXPECT_GT(n->committed_frames, before); // more frames than the old count
        EXPECT_EQ(liveScalar(*n, "select count(*) from t"), 220);
    }
    auto n = openLocal();
    ASSERT_TRUE(n);
    EXPECT_EQ(liveScalar(*n, "select count(*) from t"), 220);
    auto report = n->integrityCheck();
    ASSERT_TRUE(report.ok()) << errorName(report.error());
    EXPECT_TRUE(report.value().ok());
}

// A torn tail kept a batch's accept but not its commit. The opening
// campaign of the single voter chooses the slot again; it must reach the
// image before the next write builds on it, or a later rebuild from the
// journal breaks the chain.
TEST_F(NodeTest, TornCommitChosenAgainAtOpenIsApplied) {
    {
        auto n = openLocal();
        ASSERT_TRUE(n);
        write(*n, "create table t(a)");
        write(*n, "insert into t values (1)");
    }
    // Cut the last record, the commit of that batch.
    std::string segment;
    for (const auto& e : fs::directory_iterator(path + "/consensus"))
        if (e.path().extension() == ".qdj") segment = e.path();
    ASSERT_FALSE(segment.empty());
    constexpr std::size_t commit_record = 32 + 9 + 154;
    auto bytes = support::readFile(segment);
    ASSERT_GT(bytes.size(), commit_record);
    const std::size_t at = bytes.size() - commit_record;
    ASSERT_EQ(std::string(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at) + 4),
              "QDR3");
    ASSERT_EQ(bytes[at + 5], 2); // a commit
    ASSERT_EQ(::truncate(segment.c_str(), off_t(at)), 0);
    {
        auto n = openLocal();
        ASSERT_TRUE(n);
        EXPECT_EQ(liveScalar(*n, "select count(*) from t"), 1);
        write(*n, "insert into t values (2)");
    }
    auto n = openLocal();
    ASSERT_TRUE(n);
    EXPECT_EQ(liveScalar(*n, "select count(*) from t"), 2);
}

} // namespace
} // namespace quend::node::testing
