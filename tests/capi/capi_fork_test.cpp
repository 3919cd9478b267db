// Handles across fork(): a child that inherited a local, embedded or remote
// handle has every call refused (code 2, category 4, "handle was opened in
// another process") before anything of the handle is touched, so a lock of
// the handle that a parent thread held at the fork never hangs it; its
// close releases nothing, and the parent goes on with a directory that
// still opens and still holds every row it acknowledged.
//
// Each child runs its checks and exits with 0, or with the number of the
// first check that failed; the parent waits for it within a bound and kills
// it past the bound (a hung child fails the test, never the run).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capi/capi.h"
#include "capi/cluster_fixture.h"
#include "support/child.h"
#include "support/scratch_dir.h"
#include "support/wait_for.h"

namespace quend::capi {
namespace {

using namespace std::chrono_literals;

// Runs `checks` in a forked child; it must exit with 0 within the bound.
template <class Checks> void expectChildPasses(Checks checks) {
    // The child runs `checks` and leaves through _exit with its result, so it never returns into
    // the test runner and never runs the exit handlers or static destructors it inherited from the
    // parent.
    support::Child child = support::Child::start([&] { ::_exit(checks()); });
    std::optional<support::ChildOutcome> outcome;
    // Polls every 5 ms for up to 30 s; `outcome` keeps the last poll, which is set once the child
    // has ended.
    const bool ended = support::waitFor(
        30s,
        [&] {
            outcome = child.poll();
            return outcome.has_value();
        },
        5ms);
    // Past the bound, the child is killed so it cannot outlive the test. FAIL returns from this
    // function, so `outcome` is never dereferenced while it is still empty.
    if (!ended) {
        child.kill(SIGKILL);
        FAIL() << "the child hung on a handle it inherited";
    }
    // When `exited` is false the child ended on a signal, and `status` names that signal;
    // otherwise `status` is the child's exit code.
    EXPECT_TRUE(outcome->exited) << "signal " << outcome->status << "\n" << outcome->stderr_text;
    EXPECT_EQ(outcome->status, 0) << "the child's check " << outcome->status << " failed\n"
                                  << outcome->stderr_text;
}

// The child's side: each call must be refused as misuse; the first one that
// is not gives its number (from 1).
using Call = std::function<int()>;

// Returns the 1-based number of the first call that was not refused, or 0 if all were refused. For
// example, it returns 3 when the third call gives anything but misuse_code, or gives it with the
// wrong text or category. The text and category readers are passed in so that each kind of handle
// can supply its own. A caller with no category reader can pass a constant, and then only the code
// and the text are checked.
int firstAnswered(const std::vector<Call>& calls, const std::function<std::string()>& text,
                  const std::function<int()>& category) {
    for (std::size_t i = 0; i < calls.size(); i++) {
        if (calls[i]() != misuse_code) return int(i) + 1;
        // Text and category are read after every call, not once at the end, so a call that is
        // refused with the wrong text is numbered itself.
        if (text() != foreign_process_text || category() != category_misuse) return int(i) + 1;
    }
    return 0;
}

// Returns -1 when the query or the cell read fails, which no real count can be. The cell is read
// from row 0, column 0, and only its integer is used after the result is closed.
std::int64_t countRows(quendalog* db) {
    quendalog_result* result = nullptr;
    if (quendalog_query_prepared_result(db, "select count(*) from t", nullptr, 0, &result) != 0) return -1;
    quendalog_value cell;
    const int rc = quendalog_result_value(result, 0, 0, &cell);
    quendalog_result_close(result);
    return rc == 0 ? cell.integer : -1;
}

// Inserts first, first+1, …, first+count-1, one prepared exec each. On a failure ASSERT_EQ returns
// from this helper only, and the caller goes on.
void insertRows(quendalog* db, int first, int count) {
    for (int i = first; i < first + count; i++) {
        // The fields are, in order: type, integer, real, byte pointer and byte length.
        const quendalog_value v{QUENDALOG_INTEGER, i, 0, nullptr, 0};
        ASSERT_EQ(quendalog_exec_prepared(db, "insert into t values (?)", &v, 1, nullptr), 0)
            << quendalog_last_error(db);
    }
}

// Leaves 50 committed rows and one open transaction holding an uncommitted insert of -1, so the
// child inherits a handle with a batch in flight.
TEST(ForkTest, AChildIsRefusedEveryCallOnALocalHandleAndTheParentKeepsItsDirectory) {
    support::ScratchDir scratch;
    const std::string directory = scratch.pathOf("data");
    quendalog* db = nullptr;
    ASSERT_EQ(quendalog_open(directory.c_str(), &db), 0);
    ASSERT_EQ(quendalog_exec(db, "create table t(v)", nullptr), 0);
    insertRows(db, 0, 50);
    quendalog_transaction* batch = nullptr;
    ASSERT_EQ(quendalog_transaction_begin(db, &batch), 0);
    ASSERT_EQ(quendalog_transaction_exec(batch, "insert into t values (-1)", nullptr, 0), 0);

    // The order of `calls` gives the number the child exits with: 1 for quendalog_exec through 25
    // for quendalog_search. Committing the inherited batch is number 11.
    expectChildPasses([&] {
        const quendalog_value one{QUENDALOG_INTEGER, 1, 0, nullptr, 0};
        quendalog_exec_result out{};
        quendalog_result* result = nullptr;
        char* json = nullptr;
        quendalog_statement_info info{};
        char name[16];
        std::uint64_t session = 0;
        std::int64_t count = 0;
        bool replayed = false;
        quendalog_transaction* other = nullptr;
        // A minimal but complete search request, so the call is as well formed as the others.
        quendalog_search_options search{};
        search.fts_table = "t";
        search.text = "x";
        search.text_length = 1;
        search.k = 1;
        // The backup call would write this path beside the data directory; a refusal leaves it
        // unwritten.
        const std::string copy = directory + "-copy";
        const std::vector<Call> calls = {
            [&] { return quendalog_exec(db, "insert into t values (1)", &count); },
            [&] { return quendalog_exec_prepared(db, "insert into t values (?)", &one, 1, &count); },
            [&] {
                return quendalog_exec_prepared_result(db, "insert into t values (1)", nullptr, 0, &out,
                                                      &result);
            },
            [&] { return quendalog_query_json(db, "select 1", &json); },
            [&] { return quendalog_query_prepared_json(db, "select ?", &one, 1, &json); },
            [&] { return quendalog_query_prepared_result(db, "select 1", nullptr, 0, &result); },
            [&] { return quendalog_statement_describe(db, "select 1", &info); },
            [&] { return quendalog_statement_parameter_name(db, "select :a", 1, name, sizeof name); },
            [&] { return quendalog_transaction_begin(db, &other); },
            [&] { return quendalog_transaction_exec(batch, "insert into t values (1)", nullptr, 0); },
            [&] { return quendalog_transaction_commit(batch, &count); },
            [&] { return quendalog_session_open(db, &session); },
            [&] {
                return quendalog_exec_idempotent(db, 1, 1, "insert into t values (1)", &count, &replayed);
            },
            [&] { return quendalog_expire_sessions(db, 0, &count); },
            [&] { return quendalog_live_begin(db); },
            [&] { return quendalog_live_exec(db, "insert into t values (1)", nullptr, 0, &out, &result); },
            [&] { return quendalog_live_savepoint(db, 1); },
            [&] { return quendalog_live_release_savepoint(db, 1); },
            [&] { return quendalog_live_rollback_to_savepoint(db, 1); },
            [&] { return quendalog_live_commit(db, &count); },
            [&] { return quendalog_live_rollback(db); },
            [&] { return quendalog_backup(db, copy.c_str()); },
            [&] { return quendalog_integrity_check(db); },
            [&] { return quendalog_state_anchor(db); },
            [&] { return quendalog_search(db, &search, &result); },
        };
        // The handle's own last-error text and category are read after each call.
        if (const int failed = firstAnswered(
                calls, [&] { return std::string(quendalog_last_error(db)); },
                [&] { return quendalog_last_error_category(db); }))
            return failed;
        // live_begin was refused, so no live transaction may show as active. The code 100 keeps
        // this case apart from the call numbers 1–25.
        if (quendalog_live_active(db)) return 100;
        // Closing the inherited batch and handle in the child is part of what the test checks: the
        // parent's use below shows that these closes released nothing.
        quendalog_transaction_close(batch);
        quendalog_close(db);
        return 0;
    });

    // The parent's handle goes on where it was, and still holds the
    // directory: the child's close released nothing.
    insertRows(db, 50, 50);
    // 50 + 50 rows; the -1 row is still in the uncommitted batch and is not counted.
    EXPECT_EQ(countRows(db), 100);
    quendalog* second = nullptr;
    // A second open of the same directory is refused while the parent's handle still holds it, so
    // the child's close did not drop that hold.
    EXPECT_EQ(quendalog_open(directory.c_str(), &second), unavailable_code);
    // The batch begun before the fork still commits in the parent, adding the -1 row.
    ASSERT_EQ(quendalog_transaction_commit(batch, nullptr), 0);
    quendalog_transaction_close(batch);
    quendalog_close(db);
    // After a close and a reopen, 100 + 1 = 101 rows show that every acknowledged row was kept.
    ASSERT_EQ(quendalog_open(directory.c_str(), &db), 0);
    EXPECT_EQ(countRows(db), 101);
    EXPECT_EQ(quendalog_integrity_check(db), 0);
    quendalog_close(db);
}

// Sets up one cluster member on a unix socket in the scratch directory, and a remote client seeded
// with that one address. The table is created through the client.
class ForkClusterTest : public testing::Test {
  protected:
    void SetUp() override {
        support::ClusterSpec spec;
        spec.directory = scratch.pathOf("member");
        // The same "unix:" address serves as the member's own address and as the client's only
        // seed.
        address = "unix:" + scratch.pathOf("m.sock");
        spec.add(1, address);
        quendalog_cluster_options_v2 o = spec.options();
        quendalog_cluster* opened = nullptr;
        ASSERT_EQ(quendalog_cluster_open_v2(&o, &opened), 0);
        // ClusterPtr owns the member. Members are destroyed in reverse order, so it closes after
        // TearDown has closed the client and before the scratch directory goes.
        cluster.reset(opened);
        const char* seeds[] = {address.c_str()};
        quendalog_remote_options r{};
        r.seeds = seeds;
        r.seed_count = 1;
        // The timeouts are converted to milliseconds for the options.
        r.connect_timeout_ms = std::uint64_t(support::scaled(5s).count());
        r.operation_timeout_ms = std::uint64_t(support::scaled(10s).count());
        ASSERT_EQ(quendalog_remote_open(&r, &remote), 0);
        ASSERT_EQ(quendalog_remote_exec(remote, "create table t(v)", nullptr, 0, nullptr), 0)
            << quendalog_remote_last_error(remote);
    }
    void TearDown() override { quendalog_remote_close(remote); }

    // Counts rows through the remote client; like countRows, it gives -1 on any failure.
    std::int64_t remoteCount() {
        quendalog_result* result = nullptr;
        if (quendalog_remote_query(remote, "select count(*) from t", nullptr, 0, 2, 0, &result) != 0)
            return -1;
        quendalog_value cell;
        const int rc = quendalog_result_value(result, 0, 0, &cell);
        quendalog_result_close(result);
        return rc == 0 ? cell.integer : -1;
    }

    support::ScratchDir scratch;
    std::string address;
    support::ClusterPtr cluster;
    quendalog_remote* remote = nullptr;
};

// One row is committed before the fork, so the parent's final count can tell whether any of the
// child's inserts landed.
TEST_F(ForkClusterTest, AChildIsRefusedEveryCallOnEmbeddedAndRemoteHandles) {
    ASSERT_EQ(quendalog_remote_exec(remote, "insert into t values (1)", nullptr, 0, nullptr), 0);
    // The child gets a copy of this pointer and so reaches the member the parent opened.
    quendalog_cluster* c = cluster.get();
    expectChildPasses([&] {
        const quendalog_value one{QUENDALOG_INTEGER, 1, 0, nullptr, 0};
        quendalog_exec_result out{};
        quendalog_result* result = nullptr;
        char* json = nullptr;
        std::int64_t changes = 0;
        quendalog_search_options search{};
        search.fts_table = "t";
        search.text = "x";
        search.text_length = 1;
        search.k = 1;
        const std::vector<Call> cluster_calls = {
            [&] { return quendalog_cluster_call_json(c, R"({"op":"status"})", false, &json); },
            [&] { return quendalog_cluster_exec(c, "insert into t values (2)", &changes); },
            [&] { return quendalog_cluster_query_json(c, "select 1", &json); },
        };
        // No category reader is passed for the cluster handle, so the constant makes firstAnswered
        // check only the code and the text.
        if (const int failed = firstAnswered(
                cluster_calls, [&] { return std::string(quendalog_cluster_last_error(c)); },
                [] { return category_misuse; }))
            return failed;
        // quendalog_cluster_state reports through both its return value and the buffer: it must
        // give misuse_code and fill `failure` with the foreign-process text. The exit codes 10 and
        // 11 mark those two checks.
        char failure[64];
        if (quendalog_cluster_state(c, failure, sizeof failure) != misuse_code) return 10;
        if (std::strcmp(failure, foreign_process_text) != 0) return 11;
        // Remote calls are numbered 21–26 through `20 + failed`, apart from the cluster's 1–3 and
        // 10–11.
        const std::vector<Call> remote_calls = {
            [&] { return quendalog_remote_exec(remote, "insert into t values (2)", nullptr, 0, &out); },
            [&] { return quendalog_remote_exec_batch(remote, "insert into t values (?)", &one, 1, 1, &out); },
            [&] { return quendalog_remote_query(remote, "select 1", nullptr, 0, 0, 0, &result); },
            [&] { return quendalog_remote_search(remote, &search, 0, 0, &result); },
            [&] { return quendalog_remote_status_json(remote, &json); },
            [&] { return quendalog_remote_resolve_pending(remote, &out); },
        };
        if (const int failed = firstAnswered(
                remote_calls, [&] { return std::string(quendalog_remote_last_error(remote)); },
                [&] { return quendalog_remote_last_error_category(remote); }))
            return 20 + failed;
        // These closes run in the child; the parent checks below that its member and client still
        // serve.
        quendalog_remote_close(remote);
        quendalog_cluster_close(c);
        return 0;
    });
    // The member still runs and the client's connections still serve.
    EXPECT_EQ(quendalog_cluster_state(c, nullptr, 0), QUENDALOG_CLUSTER_HEALTHY);
    // The client's connections still work in the parent after the child closed its copy.
    ASSERT_EQ(quendalog_remote_exec(remote, "insert into t values (3)", nullptr, 0, nullptr), 0)
        << quendalog_remote_last_error(remote);
    // Rows 1 and 3 only, so the child's inserts of 2 never reached the member.
    EXPECT_EQ(remoteCount(), 2);
}

// A lock of each kind of handle, held by the parent at the fork as a thread
// inside a call holds it: the child's calls are refused all the same.
TEST_F(ForkClusterTest, AHandleLockHeldAtTheForkNeverHangsTheChild) {
    // A local handle in its own directory, so one test covers all three kinds of handle.
    support::ScratchDir local_scratch;
    quendalog* db = nullptr;
    ASSERT_EQ(quendalog_open(local_scratch.pathOf("data").c_str(), &db), 0);
    ASSERT_EQ(quendalog_exec(db, "create table t(v)", nullptr), 0);

    // fromC exposes the internal handles, whose mutexes are locked directly below. In the child no
    // thread owns these locks, so any call that tried to take one would wait forever; the refusal
    // must come before it.
    Handle& local = *fromC(db);
    ClusterHandle& member = *fromC(cluster.get());
    RemoteHandle& client = *fromC(remote);
    // One lock of each kind: the local handle's last-error lock, the member's client lock and the
    // client's calls lock. They stay held across the fork.
    local.last_error.mutex.lock();
    member.member->client_mutex.lock();
    client.calls_mutex.lock();
    quendalog_cluster* c = cluster.get();
    expectChildPasses([&] {
        std::int64_t changes = 0;
        // quendalog_last_error is read in the child even though the parent held last_error.mutex
        // at the fork, so reading the text must not wait on that lock either.
        if (quendalog_exec(db, "insert into t values (1)", &changes) != misuse_code) return 1;
        if (std::string(quendalog_last_error(db)) != foreign_process_text) return 2;
        if (quendalog_cluster_exec(c, "insert into t values (1)", &changes) != misuse_code) return 3;
        if (std::string(quendalog_cluster_last_error(c)) != foreign_process_text) return 4;
        if (quendalog_remote_exec(remote, "insert into t values (1)", nullptr, 0, nullptr) != misuse_code)
            return 5;
        if (std::string(quendalog_remote_last_error(remote)) != foreign_process_text) return 6;
        quendalog_close(db);
        quendalog_cluster_close(c);
        quendalog_remote_close(remote);
        return 0;
    });
    // Unlocked in reverse order once the child has ended, so that the parent's own calls below can
    // take the locks.
    client.calls_mutex.unlock();
    member.member->client_mutex.unlock();
    local.last_error.mutex.unlock();

    // With the locks released, the parent's local handle and remote client both accept writes
    // again.
    EXPECT_EQ(quendalog_exec(db, "insert into t values (1)", nullptr), 0) << quendalog_last_error(db);
    EXPECT_EQ(quendalog_remote_exec(remote, "insert into t values (1)", nullptr, 0, nullptr), 0)
        << quendalog_remote_last_error(remote);
    quendalog_close(db);
}

} // namespace
} // namespace quend::capi
