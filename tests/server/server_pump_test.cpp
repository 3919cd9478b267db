// The pump and what it drives: the outbox across a pending rebuild, the
// frontier places, the anchor next to a write in flight, the trim over the
// replicas' frontiers, the write waiter, the heartbeat published for the
// heartbeat thread, and the learners' feed of chosen entries from the window
// or the journal.
#include <algorithm>
#include <filesystem>
#include <map>

#include "replication_fixture.h"
#include "support/wait_for.h"

namespace quend::server::testing {
namespace {

using Message = node::Log::Message;

trim::Frontier frontierOf(std::uint32_t node_id, std::uint64_t durable) {
    trim::Frontier f{};
    f.configuration_id = 1;
    f.node_id = node_id;
    f.durable_state_slot = durable;
    f.executed_slot = durable;
    return f;
}

std::vector<std::uint8_t> bytesOf(const types::Entry& entry) {
    std::array<std::uint8_t, types::max_entry_size> buffer;
    types::Cursor out(buffer);
    types::encodeEntry(entry, out);
    return {buffer.begin(), buffer.begin() + out.offset};
}

std::vector<std::uint32_t> placed(const Server& s) {
    std::vector<std::uint32_t> ids;
    for (const auto& p : s.frontiers)
        if (p) ids.push_back(p->node_id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

class PumpTest : public ReplicationTest {
  protected:
    // Member 1 elected beside member 2, with data applied and no anchor
    // taken yet: the next pump's anchor is due.
    Member& electedWithAnchorDue() {
        Member& a = start(1);
        start(2);
        electOne();
        EXPECT_EQ(a.node().durable_state_slot, 0u);
        EXPECT_GT(a.node().last_data_slot, 0u);
        return a;
    }

    // Pumps until the anchor a pump began is taken: its long part runs on
    // the anchor thread, and a pump after that thread ended finishes it.
    static void pumpUntilAnchored(Member& a) {
        for (int i = 0; i < 4 && !a->failed; i++) {
            a->pump();
            if (!a->anchor_preparation) {
                if (a.node().durable_state_slot == a.node().applied_slot) return;
                continue;
            }
            EXPECT_TRUE(support::waitFor(std::chrono::milliseconds(20000),
                                         [&] { return a->anchor_prepared.load(); }));
        }
    }
};

// The outbox belongs to the transport of the node's configuration: while a
// rebuild is pending it is kept whole; without any sender it is dropped.
TEST_F(PumpTest, OutboxKeptUntilTheTransportMatchesTheNode) {
    Member& a = start(1);
    const wire::Envelope e{Message::ofHeartbeat(protocol::Ballot{3, 1, 1}, 0), 1, 2};
    a.node().outbox.assign(3, e);
    a->transport_configuration_id = a.node().identity.configuration_id - 1;
    ASSERT_TRUE(a->drainOutbox().ok());
    EXPECT_EQ(a.node().outbox.size(), 3u);
    a->transport_configuration_id = a.node().identity.configuration_id;
    ASSERT_TRUE(a->drainOutbox().ok());
    EXPECT_TRUE(a.node().outbox.empty());
    EXPECT_EQ(queuedKinds(*a->senderFor(2)).size(), 3u);

    a.node().outbox.assign(2, e);
    a->senders.clear();
    ASSERT_TRUE(a->drainOutbox().ok());
    EXPECT_TRUE(a.node().outbox.empty());
}

// Nine places, one per node. Once all are taken, a voting member of the
// node's configuration (nodes 1 and 2 here) displaces a node that is not
// one; anyone else's report is dropped.
TEST_F(PumpTest, FrontierPlaces) {
    Member& a = start(1);
    for (std::uint32_t id = 10; id < 19; id++)
        a->recordFrontier(frontierOf(id, 5));
    const std::vector<std::uint32_t> crowd = {10, 11, 12, 13, 14, 15, 16, 17, 18};
    EXPECT_EQ(placed(*a), crowd);

    a->recordFrontier(frontierOf(19, 5)); // a tenth non-voter
    EXPECT_EQ(placed(*a), crowd);
    a->recordFrontier(frontierOf(12, 7)); // a newer report replaces its own
    EXPECT_EQ(trim::findFrontier(a->frontiers, 12, 1)->durable_state_slot, 7u);

    a->recordFrontier(frontierOf(2, 6));
    a->recordFrontier(frontierOf(1, 6));
    auto ids = placed(*a);
    EXPECT_EQ(ids.size(), 9u);
    EXPECT_TRUE(trim::findFrontier(a->frontiers, 1, 1));
    EXPECT_TRUE(trim::findFrontier(a->frontiers, 2, 1));
    a->recordFrontier(frontierOf(2, 8));
    EXPECT_EQ(trim::findFrontier(a->frontiers, 2, 1)->durable_state_slot, 8u);
    EXPECT_EQ(placed(*a).size(), 9u);

    // With the voters placed, a data replica's report lets the trim go on.
    auto candidate = trim::candidate(a->frontiers, std::vector<std::uint32_t>{1, 2}, 1);
    ASSERT_TRUE(candidate.ok());
    EXPECT_TRUE(candidate.value());
}

// A write between sealing and its slot holds pages an anchor must not take:
// the anchor waits for the next pump instead of failing the member.
TEST_F(PumpTest, AnchorWaitsForAWriteInFlight) {
    Member& a = electedWithAnchorDue();
    if (HasFailure()) return;
    ASSERT_TRUE(a.node().exec("create table t(a)").ok());
    ASSERT_TRUE(a.node().capture_batch_id);
    std::vector<wire::Envelope> out = takeOutbox(1);
    a->pump();
    EXPECT_FALSE(a->failed);
    EXPECT_EQ(a.node().durable_state_slot, 0u);

    a.node().outbox = std::move(out);
    node::testing::deliver(voters());
    ASSERT_FALSE(a.node().capture_batch_id);
    pumpUntilAnchored(a);
    EXPECT_FALSE(a->failed);
    EXPECT_EQ(a.node().durable_state_slot, a.node().applied_slot);
}

// A member at its descriptor limit cannot open the files an anchor needs:
// the anchor fails before it changes anything and is taken on a later pump,
// instead of stopping the member.
io::FaultDecision noDescriptorLeft(void*, const io::FileOpCall& call) {
    if (call.op == io::FileOp::open && !call.done) return {EMFILE, SIZE_MAX};
    return {};
}

TEST_F(PumpTest, AnAnchorOutOfDescriptorsWaitsForALaterPump) {
    Member& a = electedWithAnchorDue();
    if (HasFailure()) return;
    scratch.rt.setFaultHook({nullptr, &noDescriptorLeft});
    a->pump();
    scratch.rt.setFaultHook({});
    EXPECT_FALSE(a->failed);
    EXPECT_FALSE(a.node().fatal_storage_error);
    EXPECT_EQ(a.node().durable_state_slot, 0u);

    pumpUntilAnchored(a);
    EXPECT_FALSE(a->failed);
    EXPECT_EQ(a.node().durable_state_slot, a.node().applied_slot);
    ASSERT_TRUE(a.node().exec("create table t(a)").ok());
}

// The leader trims through the lowest durable slot its data replicas
// report, and only when they agree on the history there.
TEST_F(PumpTest, TrimOverTheReplicasFrontiers) {
    struct Case {
        const char* name;
        bool same_history;
    } cases[] = {{"agreeing replicas", true}, {"diverged replicas", false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        members.clear();
        std::filesystem::remove_all(dirOf(1));
        std::filesystem::remove_all(dirOf(2));
        Member& a = start(1);
        start(2);
        electOne();
        ASSERT_TRUE(a.node().createStateAnchor().ok());
        const std::uint64_t durable = a.node().durable_state_slot;
        ASSERT_GT(durable, 0u);
        a->pump();
        ASSERT_FALSE(a->failed);
        ASSERT_TRUE(trim::findFrontier(a->frontiers, 1, 1));
        EXPECT_EQ(a->last_reported_durable, durable);
        EXPECT_EQ(trim::findFrontier(a->frontiers, 1, 1)->history_hash, a.node().history_hash);
        EXPECT_EQ(a.node().log->proposalFrontier(), a.node().applied_slot + 1); // no trim yet

        trim::Frontier b = frontierOf(2, durable);
        b.history_hash = a.node().history_hash;
        if (!k.same_history) b.history_hash[0] ^= 1;
        a->recordFrontier(b);
        a->pump();
        if (k.same_history) {
            EXPECT_FALSE(a->failed);
            node::testing::deliver(voters());
            EXPECT_EQ(a.node().trim_state.through_slot, durable);
        } else {
            EXPECT_TRUE(a->failed);
            EXPECT_EQ(a->first_failure, Error::HistoryMismatch);
        }
    }
}

// What the heartbeat thread sends while the mutex is held, as the pumps
// publish it: nothing before this member leads; its ballot, decided slot
// and peers once it does, and a decided slot that moved; silence while its
// transport lags its configuration, its heartbeat again once that caught
// up, and silence for good once it failed.
TEST_F(PumpTest, PublishedHeartbeatFollowsTheNode) {
    Member& a = start(1);
    start(2);
    auto published = [&] {
        io::LockGuard g(a->heartbeat_mutex);
        return a->published_heartbeat;
    };
    auto expectLeaderHeartbeat = [&] {
        const auto h = published();
        const auto& core = a.node().log->core;
        EXPECT_TRUE(h.leading);
        EXPECT_EQ(h.configuration_id, a.node().identity.configuration_id);
        EXPECT_EQ(h.ballot, core.ballot);
        EXPECT_EQ(h.decided_through, core.delivered_through);
        EXPECT_EQ(std::vector<std::uint32_t>(h.peers.begin(), h.peers.begin() + h.peer_count),
                  std::vector<std::uint32_t>{2});
    };
    a->pump();
    EXPECT_FALSE(published().leading);
    electOne();
    a->pump();
    expectLeaderHeartbeat();

    const std::uint64_t decided = published().decided_through;
    ASSERT_TRUE(a.node().exec("create table t(a)").ok());
    node::testing::deliver(voters());
    a->pump();
    EXPECT_GT(published().decided_through, decided);
    expectLeaderHeartbeat();

    a->transport_configuration_id = a.node().identity.configuration_id - 1;
    a->pump();
    EXPECT_FALSE(published().leading);
    a->transport_configuration_id = a.node().identity.configuration_id;
    a->pump();
    expectLeaderHeartbeat();

    a->failLocked(Error::StorageFailed);
    EXPECT_FALSE(published().leading);
    a->pump();
    EXPECT_FALSE(published().leading);
}

TEST_F(PumpTest, WriteWaiterCompletesOnceItsSlotIsApplied) {
    Member& a = start(1);
    start(2);
    electOne();
    const std::uint64_t applied = a.node().applied_slot;
    server_waiters::WriteWaiter later;
    later.slot = applied + 1;
    later.batch_id = 7;
    a->write_waiter = &later;
    a->pump();
    EXPECT_EQ(later.outcome, server_waiters::WriteOutcome::pending);
    EXPECT_EQ(a->write_waiter, &later);

    // Another batch took the slot.
    server_waiters::WriteWaiter lost;
    lost.slot = applied;
    lost.batch_id = 7;
    a->write_waiter = &lost;
    a->pump();
    EXPECT_EQ(lost.outcome, server_waiters::WriteOutcome::conflict);
    EXPECT_EQ(a->write_waiter, nullptr);
}

// The learners' feed reads what the window no longer holds from the journal,
// and never an earlier configuration's commit past its stop sign.
TEST_F(PumpTest, ChosenEntriesComeFromTheJournalThroughTheBoundary) {
    Member& a = start(1);
    start(2);
    electOne();
    for (const char* sql : {"create table t(a)", "insert into t values (1)", "insert into t values (2)"}) {
        ASSERT_TRUE(a.node().exec(sql).ok());
        node::testing::deliver(voters());
    }
    node::Node& n = a.node();
    const std::uint64_t applied = n.applied_slot;
    ASSERT_GE(applied, 4u);
    std::map<std::uint64_t, std::vector<std::uint8_t>> window;
    for (std::uint64_t s = 1; s <= applied; s++) {
        const node::Entry* e = n.log->read(s);
        ASSERT_NE(e, nullptr);
        window[s] = bytesOf(*e);
    }
    using Seen = std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>>;
    auto collect = [](void* p, std::uint64_t slot, const types::Entry& entry) -> Status {
        static_cast<Seen*>(p)->push_back({slot, bytesOf(entry)});
        return okStatus();
    };
    Seen seen;
    ASSERT_TRUE(n.chosenEntries(2, node::Node::max_feed_slots, &seen, collect).ok());
    ASSERT_EQ(seen.size(), applied - 1);
    EXPECT_EQ(seen.front().first, 2u);
    EXPECT_EQ(seen.back().first, applied);

    // A move to configuration 2 whose stop sign sat two slots below the
    // applied one: the window starts over, and the commits of the two slots
    // past the stop sign were never chosen in the history a learner follows.
    const std::uint64_t stop_slot = applied - 2;
    n.identity.configuration_id = 2;
    ASSERT_TRUE(n.continueOnConfiguration(stop_slot).ok());
    ASSERT_EQ(n.journal->configurationId(), 2u);
    ASSERT_EQ(n.log->read(1), nullptr);
    seen.clear();
    ASSERT_TRUE(n.chosenEntries(1, node::Node::max_feed_slots, &seen, collect).ok());
    ASSERT_EQ(seen.size(), stop_slot);
    for (std::size_t i = 0; i < seen.size(); i++) {
        EXPECT_EQ(seen[i].first, i + 1);
        EXPECT_EQ(seen[i].second, window[i + 1]) << i + 1;
    }
    seen.clear();
    ASSERT_TRUE(n.chosenEntries(applied + 1, 4, &seen, collect).ok());
    EXPECT_TRUE(seen.empty());
}

// A standby is fed every chosen slot by the leader, from the first, each
// batch's payload ahead of its commit. When it then asks for a transfer
// while the leader's log still holds what it lacks, it is fed again from
// its applied slot: a learner asks only once the feed stopped moving it, as
// after dropping commits named by a configuration it had not reached yet,
// which the leader had counted as sent.
TEST_F(PumpTest, LeaderFeedsAStandbyAndAgainFromItsSlotWhenItAsksForATransfer) {
    Member& a = start(1);
    start(2);
    electOne();
    ASSERT_TRUE(a.node().exec("create table t(a)").ok());
    node::testing::deliver(voters());
    PeerSender& standby = *a->senderFor(3);
    a->pump();
    const std::uint64_t applied = a.node().applied_slot;
    EXPECT_EQ(standby.learned_through, applied);
    auto commitsQueued = [&] {
        auto kinds = queuedKinds(standby);
        return std::size_t(std::count(kinds.begin(), kinds.end(), wire::FrameKind::learner_commit)) +
               standby.gated.size();
    };
    EXPECT_EQ(commitsQueued(), applied);
    auto kinds = queuedKinds(standby);
    EXPECT_GE(std::count(kinds.begin(), kinds.end(), wire::FrameKind::payload_data), 2);

    ASSERT_GE(applied, 2u);
    a->onSnapshotRequest(3, wire::SnapshotRequest{1});
    EXPECT_EQ(standby.learned_through, 1u);
    a->pump();
    EXPECT_EQ(standby.learned_through, applied);
    EXPECT_EQ(commitsQueued(), applied + (applied - 1));
}

// A member that took a transferred image keeps commits from before it whose
// payloads it never had, so its feed, started over from its oldest slot,
// stops at the first of them. A standby past that slot that asks for a
// transfer is fed on from its own applied slot, not from where the feed
// stopped.
TEST_F(PumpTest, AFeedStoppedBelowAStandbyGoesOnFromItsSlotWhenItAsks) {
    Member& a = start(1);
    start(2);
    electOne();
    ASSERT_TRUE(a.node().exec("create table t(a)").ok());
    node::testing::deliver(voters());
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(a.node().exec("insert into t values (1)").ok());
        node::testing::deliver(voters());
    }
    const std::uint64_t applied = a.node().applied_slot;
    const std::uint64_t gone = firstBatchSlot(a.node(), 2, applied - 2);
    ASSERT_NE(gone, 0u);
    ASSERT_TRUE(a.node().store.remove(a.node().log->read(gone)->command.transaction_batch.payload_hash).ok());

    PeerSender& standby = *a->senderFor(3);
    a->pump();
    ASSERT_EQ(standby.learned_through, gone - 1);
    a->onSnapshotRequest(3, wire::SnapshotRequest{applied - 1});
    a->pump();
    EXPECT_EQ(standby.learned_through, applied);
}

} // namespace
} // namespace quend::server::testing
