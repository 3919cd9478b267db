// The batches a commit waiter asks about: the one still pending on the
// leader, and which batch each recent slot applied, on the leader and on a
// follower that applies offline.
#include <map>

#include "cluster_fixture.h"
#include "node_fixture.h"

namespace quend::node::testing {
namespace {

constexpr U128 batches_database_id = 0xba7c;

// The place of a slot is taken over by the batch 64 slots later; slots that
// held no batch, or are not applied yet, have no answer.
TEST_F(NodeTest, RecentBatchesRingKeepsTheLast64) {
    auto n = openLocal();
    ASSERT_TRUE(n);
    write(*n, "create table t(a)");
    std::map<std::uint64_t, U128> batches;
    for (int i = 0; i < 70; i++) {
        auto r = n->exec("insert into t values (1)");
        ASSERT_TRUE(r.ok()) << errorName(r.error());
        batches[r.value().slot] = n->last_batch_id;
        EXPECT_FALSE(n->pendingBatchId());
    }
    const std::uint64_t first = batches.begin()->first, last = batches.rbegin()->first;
    ASSERT_EQ(last - first, 69u) << "each write takes the next slot";
    for (const auto& [slot, id] : batches) {
        if (slot + Node::recent_batch_count <= last)
            EXPECT_FALSE(n->batchAtSlot(slot)) << slot;
        else
            EXPECT_EQ(n->batchAtSlot(slot), std::optional<U128>(id)) << slot;
    }
    EXPECT_FALSE(n->batchAtSlot(0));
    EXPECT_FALSE(n->batchAtSlot(last + 1));
    EXPECT_FALSE(n->batchAtSlot(last + Node::recent_batch_count));
}

// A leader's batch is pending until it is chosen and applied; then both
// members name it at its slot, the follower through its offline apply.
TEST_F(NodeTest, PendingBatchThenTheSameIdOnEveryMember) {
    auto a = Node::open(scratch.rt, memberOptions(scratch.pathOf("n1"), 1, {1, 2}, batches_database_id));
    auto b = Node::open(scratch.rt, memberOptions(scratch.pathOf("n2"), 2, {1, 2}, batches_database_id));
    ASSERT_TRUE(a.ok() && b.ok());
    std::vector<Node*> nodes = {a.value().get(), b.value().get()};
    elect(nodes);
    ASSERT_TRUE(a.value()->bootstrapSchemaIfMissing().ok());
    deliver(nodes);

    auto r = a.value()->exec("create table t(a)");
    ASSERT_TRUE(r.ok()) << errorName(r.error());
    const std::uint64_t slot = r.value().slot;
    EXPECT_GE(slot, a.value()->leaderBase());
    const std::optional<U128> pending = a.value()->pendingBatchId();
    ASSERT_TRUE(pending);
    EXPECT_FALSE(a.value()->batchAtSlot(slot));

    deliver(nodes);
    EXPECT_FALSE(a.value()->pendingBatchId());
    EXPECT_EQ(a.value()->batchAtSlot(slot), pending);
    EXPECT_EQ(b.value()->batchAtSlot(slot), pending);
}

} // namespace
} // namespace quend::node::testing
