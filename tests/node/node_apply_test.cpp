// Applying chosen entries: the leader's own batch, a follower's offline
// apply, the chain check, trims.
#include <filesystem>

#include "cluster_fixture.h"
#include "node_fixture.h"
#include "support/child.h"
#include "support/files.h"

namespace quend::node::testing {
namespace {

namespace fs = std::filesystem;

constexpr U128 database_id = 0x5eed;

// Each test runs two members, ids 1 and 2, each in its own scratch directory; both name members
// {1, 2} and share database_id.
class ApplyTest : public NodeTest {
  protected:
    std::string dir1 = scratch.pathOf("n1"), dir2 = scratch.pathOf("n2");

    // Id 1 opens in dir1 and any other id opens in dir2. On failure it records a test failure and
    // returns nullptr, so callers check ASSERT_TRUE(a && b) before using the members.
    std::unique_ptr<Node> member(std::uint32_t id) {
        auto n = Node::open(scratch.rt, memberOptions(id == 1 ? dir1 : dir2, id, {1, 2}, database_id));
        EXPECT_TRUE(n.ok()) << errorName(n.error());
        return n.ok() ? std::move(n).value() : nullptr;
    }

    // Runs sql on the leader, delivers every pending message, then requires that the leader has
    // applied at least the slot the write was given. A failed ASSERT here returns from this helper
    // only, not from the test.
    static void leaderWrite(Node& leader, const std::vector<Node*>& nodes, const char* sql) {
        auto r = leader.exec(sql);
        ASSERT_TRUE(r.ok()) << errorName(r.error());
        deliver(nodes);
        EXPECT_GE(leader.applied_slot, r.value().slot);
    }
};

// A fresh follower has no image: its first batch creates "current.db".
TEST_F(ApplyTest, FollowerAppliesOfflineFromNoImage) {
    auto a = member(1), b = member(2);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(fs::exists(dir2 + "/current.db"));
    std::vector<Node*> nodes = {a.get(), b.get()};
    elect(nodes);
    // The schema bootstrap is proposed by the leader and must be delivered before the first write.
    ASSERT_TRUE(a->bootstrapSchemaIfMissing().ok());
    deliver(nodes);
    leaderWrite(*a, nodes, "create table t(a)");
    leaderWrite(*a, nodes, "insert into t values (1), (2)");
    // The follower applied every batch itself: the same slot, chain and history hash as the
    // leader, and no resync pending.
    EXPECT_FALSE(b->needs_resync);
    EXPECT_EQ(b->applied_slot, a->applied_slot);
    EXPECT_EQ(b->last_chain, a->last_chain);
    EXPECT_EQ(b->history_hash, a->history_hash);
    EXPECT_EQ(scalar(dir2 + "/current.db", "select count(*) from t"), 2);
}

// A follower whose payload is missing refuses the batch before it touches
// a file: no image is created and the WAL it has stays.
TEST_F(ApplyTest, OfflineApplyChecksThePayloadFirst) {
    auto a = member(1), b = member(2);
    ASSERT_TRUE(a && b);
    std::vector<Node*> nodes = {a.get(), b.get()};
    elect(nodes);
    ASSERT_TRUE(a->bootstrapSchemaIfMissing().ok());
    // Keeps the last batch-carrying envelope in the leader's outbox. It may be an accept or a
    // commit, so entry and slot are read from whichever field the kind selects.
    const Envelope* sent = nullptr;
    for (const Envelope& e : a->outbox)
        if (batchOf(e)) sent = &e;
    ASSERT_NE(sent, nullptr);
    const Entry entry = sent->message.kind == protocol::MessageKind::accept ? sent->message.accept.value
                                                                            : sent->message.commit.value;
    const std::uint64_t slot = sent->message.kind == protocol::MessageKind::accept
                                   ? sent->message.accept.slot
                                   : sent->message.commit.slot;
    // A WAL placed beforehand, so the test can see that the refused apply left it untouched.
    support::writeFile(dir2 + "/current.db-wal", std::string_view("kept"));
    ASSERT_FALSE(b->db_open);
    // No deliver ran after the bootstrap, so b's store never received the payload, and the apply
    // must fail before it creates any image.
    auto applied = b->applyChosen(slot, entry);
    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.error(), Error::PayloadMissing) << errorName(applied.error());
    EXPECT_FALSE(fs::exists(dir2 + "/current.db"));
    EXPECT_EQ(support::readFile<std::string>(dir2 + "/current.db-wal"), "kept");
}

// With its live connection open a follower leaves the batch to a resync.
TEST_F(ApplyTest, FollowerWithLiveConnectionOnlyMarksResync) {
    auto a = member(1), b = member(2);
    ASSERT_TRUE(a && b);
    std::vector<Node*> nodes = {a.get(), b.get()};
    elect(nodes);
    ASSERT_TRUE(a->bootstrapSchemaIfMissing().ok());
    deliver(nodes);
    // With b's connection open, the chosen batch is not written into the image; it only sets
    // needs_resync.
    ASSERT_TRUE(b->openLiveDatabase().ok());
    leaderWrite(*a, nodes, "create table t(a)");
    EXPECT_TRUE(b->needs_resync);
    // The resync closes the live connection and leaves an image that holds t with no rows.
    ASSERT_TRUE(b->resyncImage().ok());
    EXPECT_FALSE(b->db_open);
    EXPECT_EQ(scalar(dir2 + "/current.db", "select count(*) from t"), 0);
}

// Flipping one bit of the follower's last chain makes the next batch's base chain disagree with
// it. Delivery is done by hand so that the first failing step status is kept.
TEST_F(ApplyTest, ChainMismatchLogsAndStopsWrites) {
    auto a = member(1), b = member(2);
    ASSERT_TRUE(a && b);
    std::vector<Node*> nodes = {a.get(), b.get()};
    elect(nodes);
    ASSERT_TRUE(a->bootstrapSchemaIfMissing().ok());
    deliver(nodes);
    b->last_chain[0] ^= 1; // the follower's history no longer matches
    ASSERT_TRUE(a->exec("create table t(a)").ok());
    // A moved-from vector is valid but unspecified, so it is cleared before reuse.
    std::vector<Envelope> out = std::move(a->outbox);
    a->outbox.clear();
    ::testing::internal::CaptureStderr();
    Status failed = okStatus();
    for (bool moved = true; moved;) {
        moved = false;
        for (const Envelope& e : out) {
            // Member ids 1 and 2 index nodes[0] and nodes[1].
            Node* to = nodes[e.to - 1];
            if (const auto* batch = batchOf(e)) {
                // Each batch's payload is copied into the recipient's store first, so the chain
                // check, not PayloadMissing, is what fails.
                ASSERT_TRUE(
                    to->store.putNamed(batch->payload_hash, a->store.load(batch->payload_hash).value().span())
                        .ok());
            }
            auto s = to->stepEnvelope(e);
            if (!s.ok()) failed = s;
        }
        out.clear();
        for (Node* n : nodes) {
            for (auto& e : n->outbox)
                out.push_back(e);
            n->outbox.clear();
        }
        // Rounds stop when nothing is left to send or a step has failed.
        moved = !out.empty() && failed.ok();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), Error::ChainMismatch);
    EXPECT_TRUE(b->fatal_storage_error);
    EXPECT_NE(err.find("chain mismatch at slot "), std::string::npos) << err;
    EXPECT_NE(err.find("database match true descriptor self-check true; hint: keep this data directory"),
              std::string::npos)
        << err;
    // Once the mismatch is recorded, the follower refuses every write as a storage failure.
    EXPECT_EQ(b->exec("create table u(a)").error(), Error::StorageFailed);
}

// Two trims with the same through slot: the second is a duplicate; another
// hash at that slot means the histories diverged.
TEST_F(NodeTest, TrimDuplicateAndDivergence) {
    auto n = openLocal();
    ASSERT_TRUE(n);
    write(*n, "create table t(a)");
    command::TrimRecord t{};
    // Trims through the current applied slot, carrying the node's current history hash.
    t.through_slot = n->applied_slot;
    t.configuration_id = 1;
    t.history_hash = n->history_hash;
    // Appends a trim through the log and returns the status of consuming its effects.
    auto propose = [&](const command::TrimRecord& r) {
        EXPECT_TRUE(n->log->append(*n->effects, command::Command::ofTrim(r)).ok());
        return n->consumeEffects();
    };
    ASSERT_TRUE(propose(t).ok());
    // The first trim is taken: trim_state holds its slot, and the journal records the same
    // decision slot.
    EXPECT_EQ(n->trim_state.through_slot, t.through_slot);
    EXPECT_EQ(n->journal->trimDecisionSlot(), n->trim_state.decision_slot);
    ::testing::internal::CaptureStderr();
    // The same record again succeeds and only counts as ignored.
    ASSERT_TRUE(propose(t).ok());
    EXPECT_EQ(n->trim_ignored_count, 1u);
    // Same through slot, different hash: rejected as a regression, after which the node refuses
    // writes.
    t.history_hash[0] ^= 1;
    auto diverged = propose(t);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(diverged.ok());
    EXPECT_EQ(diverged.error(), Error::TrimRegression);
    EXPECT_EQ(n->exec("insert into t values (1)").error(), Error::StorageFailed);
}

// A follower dies just before it writes a chosen batch into its image; the
// batch was acknowledged by the leader and is there after the reopen.
TEST_F(ApplyTest, CrashBeforeApply) {
    {
        // The first session creates t on both members; the scope closes them before the child
        // reopens the same directories.
        auto a = member(1), b = member(2);
        ASSERT_TRUE(a && b);
        std::vector<Node*> nodes = {a.get(), b.get()};
        elect(nodes);
        ASSERT_TRUE(a->bootstrapSchemaIfMissing().ok());
        deliver(nodes);
        leaderWrite(*a, nodes, "create table t(a)");
    }
    auto outcome = support::runChild([&] {
        ::setenv("QUEND_FAILPOINT", "before_apply", 1);
        auto a = member(1), b = member(2);
        // Exit 2 marks a failed open, and exit 1 a run where the failpoint never fired.
        if (!a || !b) std::_Exit(2);
        std::vector<Node*> nodes = {a.get(), b.get()};
        elect(nodes);
        (void)a->exec("insert into t values (1)");
        deliver(nodes);
        std::_Exit(1);
    });
    // The child must end with 137, not either of its own exit codes, with only the failpoint's
    // line on stderr.
    EXPECT_EQ(outcome.status, 137) << outcome.stderr_text;
    EXPECT_EQ(outcome.stderr_text, "quend: failpoint 'before_apply' hit\n");
    {
        // Reopening the follower alone brings in the acknowledged insert, giving the count of 1
        // checked below.
        auto b = member(2);
        ASSERT_TRUE(b);
    }
    EXPECT_EQ(scalar(dir2 + "/current.db", "select count(*) from t"), 1);
    const std::string fresh = scratch.pathOf("fresh");
    // A directory rebuilt from b's copy must produce an image identical byte for byte to b's.
    copyForRebuild(dir2, fresh);
    {
        auto n = Node::open(scratch.rt, memberOptions(fresh, 2, {1, 2}, database_id));
        ASSERT_TRUE(n.ok()) << errorName(n.error());
    }
    EXPECT_EQ(support::readFile(dir2 + "/current.db"), support::readFile(fresh + "/current.db"));
}

} // namespace
} // namespace quend::node::testing
