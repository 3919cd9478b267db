/*
 * Tests the replicated log layer over the consensus core. It covers stop-sign entries that end a
 * configuration, sealing against new appends while a stop sign is pending, restart from a journal,
 * and learner restore. LogCluster runs the voters of configuration 1 the way a host would. Its
 * absorb confirms a node's writes and steps self-addressed messages at once, while messages for
 * peers go to a queue that deliverAll drains through the pass filter. Tests then read
 * stop_pending, isReconfigured, stopSlot and pendingStopSign on each log.
 */
#include <gtest/gtest.h>

#include "paxos_harness.h"

namespace quend::paxos_test {
namespace {

using replicated_log::ReplicatedLog;
using replicated_log::StopSignType;
using Log = ReplicatedLog::Node;
using Effects = ReplicatedLog::Effects;
using Envelope = ReplicatedLog::Envelope;
using Write = ReplicatedLog::Write;
using DurableState = ReplicatedLog::DurableState;
using protocol::MessageKind;

// Voters of configuration 1 over the log layer, with the host's order: self
// messages stepped at once, the rest queued.
struct LogCluster {
    protocol::Membership membership;
    std::vector<std::uint32_t> ids;
    std::vector<std::unique_ptr<Log>> logs;
    std::vector<std::unique_ptr<Effects>> fxs;
    std::deque<Envelope> net;
    // Returning false holds a message back. deliverAll puts held messages back on the queue when
    // it ends, so a later drain with an open filter can still send them.
    std::function<bool(const Envelope&)> pass = [](const Envelope&) { return true; };

    // Each node is restored as a voter of configuration 1 from the same empty durable state, with
    // nothing applied.
    explicit LogCluster(std::vector<std::uint32_t> member_ids) : ids(member_ids) {
        membership = protocol::Membership::init(ids).value();
        auto empty = DurableState::create().value();
        for (auto id : ids) {
            logs.push_back(Log::create().value());
            fxs.push_back(Effects::create().value());
            EXPECT_TRUE(logs.back()->restoreAt(id, 1, membership, *empty, 0, id).ok());
        }
    }

    // Ids are found by linear search. An unknown id records a test failure and falls back to the
    // first node so the test can keep running.
    std::size_t at(std::uint32_t id) {
        for (std::size_t i = 0; i < ids.size(); i++)
            if (ids[i] == id) return i;
        ADD_FAILURE() << id;
        return 0;
    }
    Log& log(std::uint32_t id) { return *logs[at(id)]; }
    Effects& fx(std::uint32_t id) { return *fxs[at(id)]; }

    // Writes are confirmed before messages are routed. Messages a node sends to itself are stepped
    // right away in arrival order, and anything they produce is routed again until no self message
    // is left.
    void absorb(std::uint32_t id) {
        std::deque<Envelope> inbox;
        auto take = [&] {
            fx(id).confirmWritesDurable();
            for (const auto& e : fx(id).messagesSlice())
                (e.to == id ? inbox : net).push_back(e);
        };
        take();
        while (!inbox.empty()) {
            Envelope e = inbox.front();
            inbox.pop_front();
            ASSERT_TRUE(log(id).step(fx(id), e).ok());
            take();
        }
    }

    // Draining goes on until the queue is empty, including the replies each step adds through
    // absorb; a step that fails stops the test.
    void deliverAll() {
        std::deque<Envelope> held;
        while (!net.empty()) {
            Envelope e = net.front();
            net.pop_front();
            if (!pass(e)) {
                held.push_back(e);
                continue;
            }
            ASSERT_TRUE(log(e.to).step(fx(e.to), e).ok());
            absorb(e.to);
        }
        net = held;
    }

    // The campaign's prepares go out and every reply is delivered before the node is required to
    // be leader.
    void elect(std::uint32_t id) {
        ASSERT_TRUE(log(id).campaign(fx(id)).ok());
        absorb(id);
        deliverAll();
        ASSERT_TRUE(log(id).core.isLeader());
    }

    // The command carries n, so the entries differ; the result is the slot taken or the refusal.
    Result<std::uint64_t> append(std::uint32_t id, std::uint64_t n) {
        auto r = log(id).append(fx(id), command::Command::ofLeaseComplete({n}));
        absorb(id);
        return r;
    }

    Result<std::uint64_t> reconfigure(std::uint32_t id, std::uint64_t config,
                                      std::vector<std::uint32_t> members,
                                      std::vector<std::uint8_t> metadata = {}) {
        auto r = log(id).reconfigure(fx(id), config, members, metadata);
        absorb(id);
        return r;
    }
};

// Restoring needs a configuration id above 0 and, for a voter, membership. A learner must have a
// nonzero id outside the membership.
TEST(ReplicatedLog, RestoreChecks) {
    auto m = protocol::Membership::init(std::vector<std::uint32_t>{1, 2, 3}).value();
    auto state = DurableState::create().value();
    auto log = Log::create().value();
    EXPECT_EQ(log->restoreAt(1, 0, m, *state, 0, 1).error(), Error::InvalidConfigurationId);
    EXPECT_EQ(log->restoreAt(4, 1, m, *state, 0, 1).error(), Error::NotMember);
    EXPECT_EQ(log->restoreLearner(4, 0, m, *state, 0).error(), Error::InvalidConfigurationId);
    EXPECT_EQ(log->restoreLearner(0, 1, m, *state, 0).error(), Error::InvalidNodeId);
    EXPECT_EQ(log->restoreLearner(2, 1, m, *state, 0).error(), Error::LearnerIsVoter);
    EXPECT_TRUE(log->restoreLearner(4, 1, m, *state, 0).ok());
}

// After one command at slot 1, the stop sign for configuration 2 takes slot 2. The leader seals at
// once: appends and further reconfigurations fail with LogSealed while the stop sign is unchosen.
// Once it is chosen, every node reports it at slot 2 with its members and metadata, while
// configuration_id stays 1. The log remains sealed afterwards.
TEST(ReplicatedLog, AStopSignSealsTheLogUntilItIsChosenAndThenReconfigures) {
    LogCluster c({1, 2, 3});
    c.elect(1);
    ASSERT_EQ(*c.append(1, 1), 1u);
    std::vector<std::uint8_t> metadata = {1, 2, 3};
    auto stop = c.reconfigure(1, 2, {1, 2, 4}, metadata);
    ASSERT_TRUE(stop.ok());
    EXPECT_EQ(*stop, 2u);
    EXPECT_TRUE(c.log(1).stop_pending);
    EXPECT_EQ(c.append(1, 9).error(), Error::LogSealed);
    EXPECT_EQ(c.reconfigure(1, 3, {1, 2, 3}).error(), Error::LogSealed);
    EXPECT_FALSE(c.log(1).isReconfigured());
    c.deliverAll();
    for (std::uint32_t id : {1u, 2u, 3u}) {
        SCOPED_TRACE(id);
        Log& log = c.log(id);
        ASSERT_TRUE(log.isReconfigured());
        EXPECT_EQ(log.stopSlot(), 2u);
        const StopSignType* s = log.pendingStopSign();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->configuration_id, 2u);
        EXPECT_EQ(std::vector<std::uint32_t>(s->membersSlice().begin(), s->membersSlice().end()),
                  (std::vector<std::uint32_t>{1, 2, 4}));
        EXPECT_EQ(std::vector<std::uint8_t>(s->metadataSlice().begin(), s->metadataSlice().end()), metadata);
        EXPECT_EQ(log.configuration_id, 1u); // the log never moves itself
        ASSERT_NE(log.read(2), nullptr);
        EXPECT_TRUE(log.read(2)->isStop());
    }
    EXPECT_EQ(c.append(1, 9).error(), Error::LogSealed);
}

// Accepted replies are dropped, so the stop sign is never chosen. A follower still seals as soon
// as it accepts the stop sign and already reports it as pending.
TEST(ReplicatedLog, FollowersSealFromTheAcceptOn) {
    LogCluster c({1, 2, 3});
    c.elect(1);
    c.pass = [](const Envelope& e) { return e.message.kind != MessageKind::accepted; };
    ASSERT_TRUE(c.reconfigure(1, 2, {1, 2, 3}).ok());
    c.deliverAll();
    EXPECT_TRUE(c.log(2).stop_pending);
    EXPECT_FALSE(c.log(2).isReconfigured());
    EXPECT_EQ(c.log(2).pendingStopSign()->configuration_id, 2u);
}

// Each bad request fails before anything is proposed: the proposal frontier does not move and the
// log is not sealed. The configuration id must be above the current 1, and the member list follows
// the same rules as Membership::init.
TEST(ReplicatedLog, ReconfigureRefusalsChangeNothing) {
    struct Case {
        const char* name;
        std::uint64_t config;
        std::vector<std::uint32_t> members;
        std::size_t metadata;
        Error error;
    };
    Case cases[] = {
        {"same configuration", 1, {1, 2, 3}, 0, Error::ConfigurationIdRegression},
        {"lower configuration", 0, {1, 2, 3}, 0, Error::ConfigurationIdRegression},
        {"no members", 2, {}, 0, Error::EmptyMembership},
        {"member 0", 2, {1, 0}, 0, Error::InvalidNodeId},
        {"repeated member", 2, {3, 5, 3}, 0, Error::DuplicateNodeId},
        {"ten members", 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0, Error::TooManyMembers},
        {"513 bytes of metadata", 2, {1, 2, 3}, 513, Error::InvalidMetadata},
    };
    LogCluster c({1, 2, 3});
    c.elect(1);
    const auto frontier = c.log(1).proposalFrontier();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto r = c.reconfigure(1, k.config, k.members, std::vector<std::uint8_t>(k.metadata, 7));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), k.error);
        EXPECT_EQ(c.log(1).proposalFrontier(), frontier);
        EXPECT_FALSE(c.log(1).stop_pending);
    }
    // The limits themselves are fine: 9 members and 512 bytes.
    ASSERT_TRUE(c.reconfigure(1, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9}, std::vector<std::uint8_t>(512, 7)).ok());
}

TEST(ReplicatedLog, StopSignsNotAboveTheConfigurationAreIgnored) {
    LogCluster c({1, 2, 3});
    // Node 2 runs configuration 5; a stop sign naming configuration 3 is
    // accepted and chosen like any entry and neither seals nor reconfigures.
    auto state = DurableState::create().value();
    // Restoring node 2 at configuration 5 replaces the state the cluster gave it.
    ASSERT_TRUE(c.log(2).restoreAt(2, 5, c.membership, *state, 0, 2).ok());
    auto old = replicated_log::EntryType::ofStop(
        StopSignType::make(3, std::vector<std::uint32_t>{1, 2}, {}).value());
    ASSERT_TRUE(c.log(2).step(c.fx(2), envelope(1u, 2u, Message::ofAccept(old, ballot(1, 0, 1), 1))).ok());
    c.fx(2).confirmWritesDurable();
    EXPECT_FALSE(c.log(2).stop_pending);
    ASSERT_TRUE(c.log(2).step(c.fx(2), envelope(1u, 2u, Message::ofCommit(old, 1))).ok());
    c.fx(2).confirmWritesDurable();
    EXPECT_FALSE(c.log(2).stop_pending);
    EXPECT_FALSE(c.log(2).isReconfigured());
    EXPECT_EQ(c.log(2).pendingStopSign(), nullptr);
}

// A journal holds a stop sign at slot 3 that is accepted and, in one row, also committed. On
// restart, a stop sign for a configuration above 1 seals the log, and a committed one also marks
// it reconfigured at slot 3. One for configuration 1 does neither.
TEST(ReplicatedLog, RestartKeepsAnAcceptedStopSignSealed) {
    struct Case {
        const char* name;
        bool committed;
        std::uint64_t stop_config;
        bool sealed;
        bool reconfigured;
    };
    Case cases[] = {
        {"accepted, above", false, 2, true, false},
        {"chosen, above", true, 2, true, true},
        {"accepted, not above", false, 1, false, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto stop = replicated_log::EntryType::ofStop(
            StopSignType::make(k.stop_config, std::vector<std::uint32_t>{1, 2, 3}, {}).value());
        auto state = DurableState::create().value();
        ASSERT_TRUE(state->apply(Write::ofAccept(stop, ballot(1, 0, 1), 3)).ok());
        if (k.committed) {
            ASSERT_TRUE(state->apply(Write::ofCommit(stop, 3)).ok());
        }
        LogCluster c({1, 2, 3});
        ASSERT_TRUE(c.log(1).restoreAt(1, 1, c.membership, *state, 0, 1).ok());
        EXPECT_EQ(c.log(1).stop_pending, k.sealed);
        EXPECT_EQ(c.log(1).isReconfigured(), k.reconfigured);
        if (k.reconfigured) {
            EXPECT_EQ(c.log(1).stopSlot(), 3u);
        }
    }
}

// A stop sign chosen at its slot while an earlier slot is still missing is
// not delivered yet, but it is decided: a command appended now would follow
// it and could never be applied in this configuration.
TEST(ReplicatedLog, AChosenButUndeliveredStopSignKeepsTheLogSealed) {
    // Slot 2 is chosen and readable while nothing is delivered, so the log is neither reconfigured
    // nor open. Releasing the slot 1 replies delivers both slots and completes the
    // reconfiguration.
    LogCluster c({1, 2, 3});
    c.elect(1);
    ASSERT_EQ(*c.append(1, 1), 1u);
    ASSERT_EQ(*c.reconfigure(1, 2, {1, 2, 3}), 2u);
    // The replies for slot 1 are held back; slot 2 is chosen first.
    c.pass = [](const Envelope& e) {
        return !(e.message.kind == MessageKind::accepted && e.message.accepted.slot == 1);
    };
    c.deliverAll();
    Log& leader = c.log(1);
    ASSERT_NE(leader.read(2), nullptr);
    EXPECT_EQ(leader.decidedThrough(), 0u);
    EXPECT_FALSE(leader.isReconfigured());
    EXPECT_TRUE(leader.stop_pending);
    auto refused = c.append(1, 3);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), Error::LogSealed);
    c.pass = [](const Envelope&) { return true; };
    c.deliverAll();
    EXPECT_TRUE(leader.isReconfigured());
}

// Node 2 seals on accepting a stop sign at slot 1. It unseals, without reconfiguring, when slot 1
// is chosen with a no-op from another leader.
TEST(ReplicatedLog, SealingEndsWhenTheStopSlotIsChosenWithAnotherValue) {
    LogCluster c({1, 2, 3});
    auto stop = replicated_log::EntryType::ofStop(
        StopSignType::make(2, std::vector<std::uint32_t>{1, 2}, {}).value());
    Log& log = c.log(2);
    ASSERT_TRUE(log.step(c.fx(2), envelope(1u, 2u, Message::ofAccept(stop, ballot(1, 0, 1), 1))).ok());
    c.fx(2).confirmWritesDurable();
    EXPECT_TRUE(log.stop_pending);
    ASSERT_TRUE(
        log.step(c.fx(2), envelope(3u, 2u, Message::ofCommit(replicated_log::EntryType::noop(), 1))).ok());
    c.fx(2).confirmWritesDurable();
    EXPECT_FALSE(log.stop_pending);
    EXPECT_FALSE(log.isReconfigured());
}

// A later leader may re-propose, after a chosen stop sign, a value an
// earlier leader left at a later slot. The configuration ends at its first
// chosen stop sign: nothing after it is handed to the host.
TEST(ReplicatedLog, NothingIsDeliveredPastAChosenStopSign) {
    // Slots are chosen in the order 3, 2, 1. Slot 3, a stop sign for configuration 3, waits for
    // the gap, and slot 2 waits too. Slot 1, the stop sign for configuration 2, completes 1 to 3,
    // but only slot 1 is delivered. Slot 4, chosen afterwards, is not delivered either.
    LogCluster c({1, 2, 3});
    Log& log = c.log(2);
    auto stop = replicated_log::EntryType::ofStop(
        StopSignType::make(2, std::vector<std::uint32_t>{1, 2}, {}).value());
    auto stop3 =
        replicated_log::EntryType::ofStop(StopSignType::make(3, std::vector<std::uint32_t>{1}, {}).value());
    struct Step {
        std::uint64_t slot;
        replicated_log::EntryType entry;
        std::vector<std::uint64_t> delivered;
    };
    Step steps[] = {
        {3, stop3, {}},
        {2, val(2), {}},
        {1, stop, {1}}, // 1, 2 and 3 are chosen in order; only the stop sign is handed over
        {4, val(4), {}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.slot);
        ASSERT_TRUE(log.step(c.fx(2), envelope(1u, 2u, Message::ofCommit(s.entry, s.slot))).ok());
        c.fx(2).confirmWritesDurable();
        std::vector<std::uint64_t> got;
        for (const auto& k : c.fx(2).committedSlice())
            got.push_back(k.slot);
        EXPECT_EQ(got, s.delivered);
    }
    EXPECT_TRUE(log.isReconfigured());
    EXPECT_EQ(log.stopSlot(), 1u);
    EXPECT_EQ(log.pendingStopSign()->configuration_id, 2u);
    // A restart finds the same first stop sign.
    auto state = DurableState::create().value();
    // Restoring from a copy of the core's durable state finds the same stop sign at slot 1 again
    // from the journal.
    state->copyFrom(log.core.durable);
    ASSERT_TRUE(log.restoreAt(2, 1, c.membership, *state, 0, 2).ok());
    EXPECT_EQ(log.stopSlot(), 1u);
}

// Recovery settles a stop sign it finds and nothing after it: a command an
// earlier leader left past it is never re-proposed in this configuration.
TEST(ReplicatedLog, RecoveryStopsAtAStopSign) {
    // The journal holds values at slots 1 and 3 under round 1 and the stop sign at slot 2 under
    // round 2, so restore seals node 1. After election, the leader's recovery proposes the stop
    // sign for slot 2 and nothing for slot 3. A resend pass then gets slot 2 chosen everywhere,
    // while slot 3 stays unreadable on every node.
    LogCluster c({1, 2, 3});
    auto stop = replicated_log::EntryType::ofStop(
        StopSignType::make(2, std::vector<std::uint32_t>{1, 2, 3}, {}).value());
    auto state = DurableState::create().value();
    ASSERT_TRUE(state->apply(Write::ofAccept(val(1), ballot(1, 0, 3), 1)).ok());
    ASSERT_TRUE(state->apply(Write::ofAccept(val(3), ballot(1, 0, 3), 3)).ok());
    ASSERT_TRUE(state->apply(Write::ofAccept(stop, ballot(2, 0, 2), 2)).ok());
    ASSERT_TRUE(c.log(1).restoreAt(1, 1, c.membership, *state, 0, 1).ok());
    EXPECT_TRUE(c.log(1).stop_pending);
    c.elect(1);
    Log& leader = c.log(1);
    EXPECT_EQ(leader.core.lead[2].proposal, std::optional<replicated_log::EntryType>(stop));
    EXPECT_FALSE(leader.core.lead[3].proposal.has_value());
    leader.core.resend_ticks = 9;
    ASSERT_TRUE(leader.tick(c.fx(1)).ok());
    c.absorb(1);
    c.deliverAll();
    for (std::uint32_t id : {1u, 2u, 3u}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(c.log(id).isReconfigured());
        EXPECT_EQ(c.log(id).stopSlot(), 2u);
        EXPECT_EQ(c.log(id).read(3), nullptr);
    }
}

// A learner rebuilt at the host's applied slot resumes after it: nothing
// below it is delivered again.
TEST(ReplicatedLog, ALearnerRestoresAtTheAppliedSlot) {
    // Twenty slots are committed in the journal but the host applied only through 10, so the
    // learner resumes at 10. Learning slot 21 from node 1 then delivers 11 to 21 in order and
    // names node 1 leader.
    auto m = protocol::Membership::init(std::vector<std::uint32_t>{1, 2, 3}).value();
    auto state = DurableState::create().value();
    for (std::uint64_t s = 1; s <= 20; s++)
        ASSERT_TRUE(state->apply(Write::ofCommit(val(s), s)).ok());
    auto learner = Log::create().value();
    auto fx = Effects::create().value();
    ASSERT_TRUE(learner->restoreLearner(7, 1, m, *state, 10).ok());
    EXPECT_EQ(learner->decidedThrough(), 10u);
    ASSERT_TRUE(learner->learnChosen(*fx, 1, 21, val(21)).ok());
    fx->confirmWritesDurable();
    std::vector<std::uint64_t> slots;
    for (const auto& c : fx->committedSlice())
        slots.push_back(c.slot);
    std::vector<std::uint64_t> expect;
    for (std::uint64_t s = 11; s <= 21; s++)
        expect.push_back(s);
    EXPECT_EQ(slots, expect);
    EXPECT_EQ(learner->currentLeader(), std::optional<std::uint32_t>(1));
}

// In a 16-slot window a learner restored at slot 0 with the same journal
// could not take slot 17 into the cell that still holds slot 1.
TEST(ReplicatedLog, ASmallWindowLearnerRestoredAtItsFloorKeepsUp) {
    using Small = replicated_log::SmallWindowLog;
    // Sixteen commits fill every cell of the small window. Restored at applied slot 16, the
    // learner delivers each of 17 to 40 alone as it arrives, with the floor raised after each
    // delivery.
    auto m = protocol::Membership::init(std::vector<std::uint32_t>{1, 2, 3}).value();
    auto state = Small::DurableState::create().value();
    for (std::uint64_t s = 1; s <= 16; s++)
        ASSERT_TRUE(state->apply(Small::Write::ofCommit(val(s), s)).ok());
    auto learner = Small::Node::create().value();
    auto fx = Small::Effects::create().value();
    ASSERT_TRUE(learner->restoreLearner(7, 1, m, *state, 16).ok());
    for (std::uint64_t s = 17; s <= 40; s++) {
        ASSERT_TRUE(learner->learnChosen(*fx, 1, s, val(s)).ok());
        fx->confirmWritesDurable();
        ASSERT_EQ(fx->committedSlice().size(), 1u) << s;
        EXPECT_EQ(fx->committedSlice()[0].slot, s);
        ASSERT_TRUE(learner->advanceMemoryFloor(s).ok());
    }
}

} // namespace
} // namespace quend::paxos_test
