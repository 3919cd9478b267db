// A seeded random run of interactive transactions, savepoints, statement
// batches, scripts and reads, among them statements that fail, that the
// guard refuses, that fail only at the commit, and pragmas that run ANALYZE
// on their own. Every few steps the live image must equal, page for page,
// the image rebuilt from the journal alone: whatever the application did,
// the image holds exactly what the log carries.
#include <sqlite3.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "node_fixture.h"

namespace quend::node::testing {
namespace {

// The run picks from this table uniformly, in live transactions, scripts and batches alike, so the
// same statement is tried on every write path; failing or refused entries must leave the image
// matching what the journal carries.
const char* const statements[] = {
    "insert into a(v) values (abs(random()) % 100)",
    "insert into a(v) select v + 1 from a order by rowid desc limit 5",
    "update a set v = v + 1 where rowid % 3 = 0",
    "delete from a where rowid % 4 = 1",
    "insert into a(rowid, v) values (1, 0)", // a conflict once row 1 exists
    "insert into a(v) values (-1)",          // a check constraint
    "insert into b(w) values (zeroblob(3000))",
    "delete from b where rowid % 2 = 0",
    "create index if not exists a_v on a(v)",
    "drop index if exists a_v",
    "analyze a",
    "analyze",                   // reaches the internal tables: refused
    "pragma optimize = 0x10002", // ANALYZE run on the pragma's behalf, then refused
    "pragma optimize",
    "delete from sqlite_stat1 where tbl = 'b'",
    "insert into c(pid) values (abs(random()) % 3)", // deferred: fails at the commit unless p has it
    "insert or ignore into p(id) values (2)",
    "delete from p where id = 2",
    "select * from __quend_meta",        // refused
    "alter table b rename to __quend_b", // refused after it ran
    "alter table b rename to b2",
    "alter table b2 rename to b",
};

const char* const reads[] = {
    "select count(*) from a",     "select * from pragma_optimize", "pragma optimize",
    "select * from sqlite_stat1", "pragma foreign_keys = off",
};

// The image as a connection of its own reads it, WAL included.
std::vector<unsigned char> imageBytes(const std::string& db_path) {
    auto conn = sqlite::core::Db::openWithOptions(db_path.c_str(), 0, true);
    EXPECT_TRUE(conn.ok());
    if (!conn.ok()) return {};
    sqlite3_int64 size = 0;
    // With flags 0 sqlite3_serialize returns a copy of the whole main database allocated by
    // SQLite, so the vector copies it and sqlite3_free releases it; `size` is its byte length.
    unsigned char* bytes = sqlite3_serialize(conn.value().handle, "main", &size, 0);
    EXPECT_NE(bytes, nullptr);
    std::vector<unsigned char> out(bytes, bytes + size);
    sqlite3_free(bytes);
    return out;
}

class LiveRandomTest : public NodeTest {
  protected:
    // Reseeded at the start of each seed's run, so each run is reproducible.
    std::mt19937 rng;
    // Gives each rebuild its own directory name within the scratch directory.
    int rebuilds = 0;

    // Uniform in [0, n-1], e.g. below(3) yields 0, 1 or 2; n must be at least 1.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
    const char* anyStatement() { return statements[below(std::size(statements))]; }

    // The rebuild opens a node on a copy of the identity, journal and payloads only, so its image
    // comes from the journal; the two images must then match byte for byte.
    void expectImageMatchesRebuild(Node& n, int step) {
        const std::string fresh = scratch.pathOf("rebuild-" + std::to_string(rebuilds++));
        copyForRebuild(path, fresh);
        OpenOptions o = localOptions();
        o.directory = fresh;
        {
            auto rebuilt = Node::open(scratch.rt, o);
            ASSERT_TRUE(rebuilt.ok()) << errorName(rebuilt.error());
        }
        const auto live = imageBytes(path + "/current.db");
        const auto rebuilt = imageBytes(fresh + "/current.db");
        // Equal sizes let the page loop read both buffers at the same offsets.
        ASSERT_EQ(live.size(), rebuilt.size()) << "step " << step;
        // With a page size of 4096 and a 12288-byte image, pages 0, 1 and 2 start at 0, 4096 and
        // 8192; the message reports them 1-based.
        for (std::size_t page = 0; page * n.page_size < live.size(); page++) {
            const auto at = std::ptrdiff_t(page * n.page_size);
            ASSERT_TRUE(std::equal(live.begin() + at, live.begin() + at + n.page_size, rebuilt.begin() + at))
                << "step " << step << ": page " << page + 1 << " differs";
        }
        // Removed so that up to 30 rebuilds per seed do not pile up.
        std::filesystem::remove_all(fresh);
    }
};

TEST_F(LiveRandomTest, LiveImageAlwaysEqualsTheRebuild) {
    constexpr int steps = 240;
    // 240 steps compared every 8 give at most 30 comparisons per seed.
    constexpr int compare_every = 8;
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        rng.seed(seed);
        // Each seed starts from an empty data directory.
        std::filesystem::remove_all(path);
        auto n = openLocal();
        ASSERT_TRUE(n);
        // The check on a rejects the insert of -1, and the deferred reference from c to p fails
        // only at the commit.
        write(*n, "create table a(v integer check (v >= 0));"
                  "create table b(w);"
                  "create table p(id integer primary key);"
                  "create table c(pid integer references p(id) deferrable initially deferred);"
                  "insert into p(id) values (0), (1)");
        int compared = 0;
        int live_commits = 0;
        for (int step = 1; step <= steps; step++) {
            if (n->live_transaction) {
                // Inside a transaction: 50% statements, 10% savepoints, 8% releases, 10% rollbacks
                // to a savepoint, 10% commits, 5% rollbacks, 7% reads; savepoint indexes run 0 to
                // 2.
                const std::size_t pick = below(100);
                const std::uint32_t index = std::uint32_t(below(3));
                if (pick < 50) {
                    WriteCapture capture;
                    (void)n->liveExec({anyStatement(), {}}, capture);
                } else if (pick < 60) {
                    (void)n->liveSavepoint(index);
                } else if (pick < 68) {
                    (void)n->liveReleaseSavepoint(index);
                } else if (pick < 78) {
                    (void)n->liveRollbackToSavepoint(index);
                } else if (pick < 88) {
                    // Only commits that succeed count toward the final check.
                    if (n->commitLive().ok()) live_commits++;
                } else if (pick < 93) {
                    (void)n->rollbackLive();
                } else {
                    (void)n->queryPreparedTypedWithLimits(reads[below(std::size(reads))], {}, QueryLimits{});
                }
            } else {
                // Outside one: 30% scripts, 25% batches, 25% begins, 10% reads, 5% descriptions,
                // 5% closing the live connection.
                const std::size_t pick = below(100);
                if (pick < 30) {
                    std::string script = anyStatement();
                    // Half the scripts hold two statements.
                    if (below(2) == 0) script += std::string("; ") + anyStatement();
                    (void)n->exec(script.c_str());
                } else if (pick < 55) {
                    std::vector<prepared::Statement> batch;
                    for (std::size_t i = 0, count = 1 + below(4); i < count; i++)
                        batch.push_back({anyStatement(), {}});
                    (void)n->writePreparedTransaction(guard::Scope::application, batch, nullptr,
                                                      std::nullopt);
                } else if (pick < 80) {
                    ASSERT_TRUE(n->beginLive().ok());
                } else if (pick < 90) {
                    (void)n->queryPreparedTypedWithLimits(reads[below(std::size(reads))], {}, QueryLimits{});
                } else if (pick < 95) {
                    (void)n->statementInfo(below(2) == 0 ? anyStatement() : reads[below(std::size(reads))]);
                } else {
                    // Reads and descriptions then run on connections of their own.
                    n->closeLiveDatabase();
                }
            }
            ASSERT_FALSE(n->fatal_storage_error) << "step " << step;
            // The images are compared only when nothing is in flight: a live transaction, a
            // pending resync or a capture batch can hold work the journal does not yet carry.
            const bool idle = !n->live_transaction && !n->needs_resync && !n->capture_batch_id;
            if (idle && (step % compare_every == 0 || step == steps)) {
                expectImageMatchesRebuild(*n, step);
                // An ASSERT failing inside the helper returns only from the helper, so the run is
                // stopped here.
                if (HasFatalFailure()) return;
                compared++;
            }
        }
        // An open transaction is rolled back before the node is dropped.
        if (n->live_transaction) {
            ASSERT_TRUE(n->rollbackLive().ok());
        }
        // 240 / 8 / 4 is 7, so more than 7 idle comparisons must have run.
        EXPECT_GT(compared, steps / compare_every / 4);
        EXPECT_GT(live_commits, 2) << "the run must seal interactive transactions";
    }
}

} // namespace
} // namespace quend::node::testing
