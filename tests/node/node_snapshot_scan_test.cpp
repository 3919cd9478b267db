// "hash" and "integrity" on a snapshot: offered the caller's lock, the node
// lets it go once its snapshot of the image holds, and what the caller then
// does (here: a write, as another client would) is not in the answer.
#include <thread>

#include "node_fixture.h"

namespace quend::node::testing {
namespace {

// The caller's side of the handoff: it writes as soon as the node lets go.
struct WriteOnRelease {
    Node* node = nullptr;
    bool released = false;
    bool reacquired = false;
    bool written = false;

    LockHandoff handoff() {
        return {this,
                [](void* c) {
                    auto* w = static_cast<WriteOnRelease*>(c);
                    w->released = true;
                    w->written = w->node->exec("insert into t values ('beside the scan')").ok();
                },
                [](void* c) { static_cast<WriteOnRelease*>(c)->reacquired = true; }};
    }
};

using SnapshotScanTest = NodeTest;

TEST_F(SnapshotScanTest, HashIsOfTheImageTheLockHeld) {
    auto n = openLocal();
    ASSERT_TRUE(n);
    write(*n, "create table t(v)");
    // Enough rows that the copy runs past SQLite's progress interval.
    write(*n, "with recursive c(i) as (select 1 union all select i + 1 from c where i < 2000) "
              "insert into t select 'row ' || i from c");
    auto before = n->contentHash();
    ASSERT_TRUE(before.ok()) << errorName(before.error());

    WriteOnRelease caller{n.get()};
    auto during = n->contentHash(caller.handoff());
    ASSERT_TRUE(during.ok()) << errorName(during.error());
    EXPECT_TRUE(caller.released);
    EXPECT_TRUE(caller.written);
    EXPECT_FALSE(caller.reacquired);
    EXPECT_EQ(during.value(), before.value());

    auto after = n->contentHash();
    ASSERT_TRUE(after.ok());
    EXPECT_NE(after.value(), before.value());
    EXPECT_EQ(liveScalar(*n, "select count(*) from t"), 2001);
}

TEST_F(SnapshotScanTest, IntegrityChecksBesideAWrite) {
    auto n = openLocal();
    ASSERT_TRUE(n);
    write(*n, "create table t(v)");
    write(*n, "insert into t values ('first')");
    WriteOnRelease caller{n.get()};
    auto report = n->integrityCheck(caller.handoff());
    ASSERT_TRUE(report.ok()) << errorName(report.error());
    EXPECT_TRUE(caller.released);
    EXPECT_TRUE(caller.written);
    EXPECT_TRUE(report.value().sqlite_ok);
    EXPECT_TRUE(report.value().chain_ok);
    EXPECT_TRUE(report.value().payloads_ok);
    // Every payload loaded without the lock: it was never taken back.
    EXPECT_FALSE(caller.reacquired);
}

// A side connection left open would keep reading a WAL that a resync deletes:
// closing the live connection waits until none is open.
TEST_F(SnapshotScanTest, ClosingTheLiveConnectionClosesSideConnections) {
    auto n = openLocal();
    ASSERT_TRUE(n);
    write(*n, "create table t(v)");
    auto side = n->openSideConnection();
    ASSERT_TRUE(side.ok()) << errorName(side.error());
    ASSERT_TRUE(beginReadSnapshot(side.value()).ok());
    std::thread reader([&] {
        // Reads until interrupted, then closes as a scan does.
        for (int i = 0; i < 1000000; i++) {
            if (!side.value().exec("select count(*) from t").ok()) break;
        }
        n->closeSideConnection(side.value());
    });
    n->closeLiveDatabase();
    reader.join();
    EXPECT_FALSE(side.value().isOpen());
    EXPECT_EQ(n->side.count, 0u);
}

} // namespace
} // namespace quend::node::testing
