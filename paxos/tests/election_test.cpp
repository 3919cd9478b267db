#include <gtest/gtest.h>

#include "paxos_harness.h"

namespace quend::paxos_test {
namespace {

using Opts = replicated_log::Options;
using Small = replicated_log::SmallWindowOptions;
using H = Harness<Opts>;
using protocol::MessageKind;
using protocol::Role;
using protocol::WriteKind;

// Rebuilds member `id` from a durable state made of the given writes.
template <class O>
void restore(Harness<O>& h, std::uint32_t id, const std::vector<typename Harness<O>::Write>& writes,
             std::uint64_t floor = 0) {
    auto state = Harness<O>::DurableState::create().value();
    for (const auto& w : writes)
        ASSERT_TRUE(state->apply(w).ok());
    ASSERT_TRUE(h.node(id).restoreAt(id, h.membership, id, *state, floor).ok());
}

H::Write acc(std::uint64_t value, protocol::Ballot b, std::uint64_t slot) {
    return H::Write::ofAccept(val(value), b, slot);
}

std::size_t countWrites(const std::vector<H::Write>& writes, WriteKind kind) {
    std::size_t n = 0;
    for (const auto& w : writes)
        n += w.kind == kind;
    return n;
}

TEST(Campaign, BallotRoundIsOneAboveEverythingSeen) {
    struct Case {
        const char* name;
        std::uint64_t own, promised, observed;
        bool ok;
        std::uint64_t round;
    };
    Case cases[] = {
        {"fresh node", 0, 0, 0, true, 1},
        {"own ballot highest", 7, 3, 2, true, 8},
        {"promise highest", 2, 9, 4, true, 10},
        {"observed highest", 2, 3, 40, true, 41},
        {"no round left", UINT64_MAX, 0, 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        H h({1, 2, 3}, {5, 5, 5});
        auto& n = h.node(1);
        n.ballot = ballot(c.own, 5, 1);
        n.durable.promised = ballot(c.promised, 0, 2);
        n.highest_observed_round = c.observed;
        Status s = n.campaign(h.fx(1), EntryType::noop());
        ASSERT_EQ(s.ok(), c.ok);
        if (!s.ok()) {
            EXPECT_EQ(s.error(), Error::BallotExhausted);
            continue;
        }
        EXPECT_EQ(n.ballot, ballot(c.round, 5, 1));
        EXPECT_EQ(n.role, Role::preparing);
        EXPECT_FALSE(n.currentLeader().has_value());
        // A prepare to every member, this one included, in membership order.
        std::vector<std::uint32_t> to;
        for (const auto& e : h.fx(1).messagesSlice()) {
            EXPECT_EQ(e.message.kind, MessageKind::prepare);
            EXPECT_EQ(e.message.prepare.first, 1u);
            to.push_back(e.to);
        }
        EXPECT_EQ(to, (std::vector<std::uint32_t>{1, 2, 3}));
    }
}

TEST(Campaign, DisabledAndTimedCampaigns) {
    H h({1, 2, 3});
    auto& n = h.node(2);
    n.setCampaignEnabled(false);
    EXPECT_EQ(n.campaign(h.fx(2), EntryType::noop()).error(), Error::CampaignDisabled);
    for (int i = 0; i < 20; i++)
        h.tick(2);
    EXPECT_EQ(n.role, Role::follower);
    // The counter kept running while campaigning was off: the next tick campaigns.
    n.setCampaignEnabled(true);
    h.tick(2);
    EXPECT_EQ(n.role, Role::preparing);
    h.net.clear();
    n.setCampaignEnabled(false);
    n.setCampaignEnabled(true);
    EXPECT_EQ(n.role, Role::follower);
    n.election_ticks = 0;
    for (int i = 0; i < 9; i++)
        h.tick(2);
    EXPECT_EQ(n.role, Role::follower);
    h.tick(2);
    EXPECT_EQ(n.role, Role::preparing);
    // A candidate that does not complete campaigns again, higher.
    const auto first = n.ballot;
    for (int i = 0; i < 10; i++)
        h.tick(2);
    EXPECT_GT(n.ballot, first);
    n.setCampaignEnabled(false);
    EXPECT_EQ(n.role, Role::follower);
    h.net.clear();
}

// A follower told of its leader's word before every tick never campaigns; a
// candidate is not held back by it.
TEST(Campaign, LeaderContactHoldsOffAFollowersCampaign) {
    H h({1, 2, 3});
    auto& n = h.node(2);
    for (int i = 0; i < 3 * int(Opts::election_timeout_ticks); i++) {
        n.noteLeaderContact();
        h.tick(2);
    }
    EXPECT_EQ(n.role, Role::follower);
    for (int i = 0; i < int(Opts::election_timeout_ticks); i++)
        h.tick(2);
    EXPECT_EQ(n.role, Role::preparing);
    const auto first = n.ballot;
    for (int i = 0; i < int(Opts::election_timeout_ticks); i++) {
        n.noteLeaderContact();
        h.tick(2);
    }
    EXPECT_GT(n.ballot, first);
    h.net.clear();
}

TEST(Campaign, DuelsAreDecidedByPriorityThenNode) {
    struct Case {
        const char* name;
        std::uint32_t priority1, priority2;
        std::uint32_t winner;
    };
    Case cases[] = {
        {"higher priority on node 2", 5, 9, 2},
        {"higher priority on node 1", 9, 5, 1},
        {"equal priorities, higher node", 7, 7, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        H h({1, 2, 3}, {c.priority1, c.priority2, 1});
        h.campaign(1);
        h.campaign(2);
        EXPECT_EQ(h.node(1).ballot.round, h.node(2).ballot.round);
        h.deliverAll();
        std::uint32_t loser = c.winner == 1 ? 2 : 1;
        EXPECT_TRUE(h.node(c.winner).isLeader());
        EXPECT_EQ(h.node(loser).role, Role::follower);
        for (std::uint32_t id : {1u, 2u, 3u})
            EXPECT_EQ(h.node(id).currentLeader(), std::optional<std::uint32_t>(c.winner)) << id;
        ASSERT_TRUE(h.propose(c.winner, val(1)).ok());
        h.deliverAll();
        EXPECT_EQ(h.deliveredSlots(loser), std::vector<std::uint64_t>{1});
    }
}

TEST(Recovery, SingleMemberReproposesEveryUnchosenSlotUnderItsBallot) {
    H h({1});
    const auto old = ballot(1, 0, 1);
    restore(h, 1,
            {acc(1, old, 1), H::Write::ofCommit(val(1), 1), acc(3, old, 3), acc(70, old, 70),
             acc(130, old, 130)});
    h.elect(1);
    auto& n = h.node(1);
    EXPECT_EQ(n.leaderBase(), 131u);
    EXPECT_EQ(n.decidedThrough(), 130u);
    std::vector<std::uint64_t> expect;
    for (std::uint64_t s = 1; s <= 130; s++)
        expect.push_back(s);
    EXPECT_EQ(h.deliveredSlots(1), expect);
    const auto& d = h.member(1).delivered;
    EXPECT_EQ(d[2].value, val(3));
    EXPECT_EQ(d[69].value, val(70));
    EXPECT_EQ(d[129].value, val(130));
    EXPECT_EQ(d[1].value, EntryType::noop());
    for (const auto& w : h.member(1).writes) {
        if (w.kind == WriteKind::accept) {
            EXPECT_EQ(w.accept.ballot, n.ballot);
        }
    }
    ASSERT_EQ(*h.propose(1, val(999)), 131u);
}

// Candidate 1 hears two promises for slot 5: one holding the value as chosen
// (zero ballot), one with a real ballot. The real ballot wins.
TEST(Recovery, AChosenReportLosesToAnyAcceptedBallot) {
    H h({1, 2, 3});
    h.self_via_network = true; // node 1's own answers are dropped below
    h.campaign(1);
    const auto b = h.node(1).ballot;
    h.net.clear();
    auto promise = [&](std::uint32_t from, std::uint64_t value, protocol::Ballot accepted,
                       std::uint64_t slot) {
        return envelope(from, 1u, Message::ofPromise({val(value), accepted}, b, slot));
    };
    auto range = [&](std::uint32_t from, std::uint32_t count) {
        return envelope(from, 1u, Message::ofPromiseRange({b, {}, 0, 1, 64, count, false}));
    };
    // Node 2 reports slot 5 twice: it counts once.
    ASSERT_TRUE(h.deliver(promise(2, 50, ballot(0, 0, 0), 5)).ok());
    ASSERT_TRUE(h.deliver(promise(2, 50, ballot(0, 0, 0), 5)).ok());
    EXPECT_EQ(h.node(1).election[1].received_in_range, 1u);
    ASSERT_TRUE(h.deliver(promise(3, 51, ballot(1, 0, 3), 5)).ok());
    ASSERT_TRUE(h.deliver(range(2, 1)).ok());
    EXPECT_EQ(h.node(1).role, Role::preparing); // one complete range is no quorum
    ASSERT_TRUE(h.deliver(range(3, 1)).ok());
    EXPECT_TRUE(h.node(1).isLeader());
    auto& n = h.node(1);
    EXPECT_EQ(n.lead[5].proposal, std::optional<EntryType>(val(51)));
    EXPECT_EQ(n.lead[4].proposal, std::optional<EntryType>(EntryType::noop()));
    EXPECT_EQ(n.leaderBase(), 6u);
    // Malformed range descriptions.
    n.role = Role::preparing;
    const auto too_many = Message::ofPromiseRange({b, {}, 0, 1, 64, 65, false});
    EXPECT_EQ(n.step(h.fx(1), envelope(2u, 1u, too_many)).error(), Error::InvalidPromise);
    const auto reversed = Message::ofPromiseRange({b, {}, 0, 9, 8, 0, false});
    EXPECT_EQ(n.step(h.fx(1), envelope(2u, 1u, reversed)).error(), Error::InvalidPromise);
    h.fx(1).confirmWritesDurable();
}

// A candidate learns what another member already delivered, becomes leader
// above it, waits for the inherited prefix, and keeps naming itself while the
// follower's commits arrive.
TEST(Recovery, NewLeaderLearnsTheInheritedPrefixAndKeepsNamingItself) {
    H h({1, 2, 3});
    h.elect(1);
    h.pass = [](const H::Envelope& e) { return e.to != 3 && e.from != 3; };
    for (std::uint64_t i = 1; i <= 5; i++)
        ASSERT_TRUE(h.propose(1, val(i)).ok());
    h.deliverAll();
    EXPECT_EQ(h.node(2).decidedThrough(), 5u);
    h.net.clear();
    // Node 1 is gone; node 3 returns and campaigns. Node 2's commits to it are held.
    bool hold = true;
    h.pass = [&](const H::Envelope& e) {
        if (e.to == 1 || e.from == 1) return false;
        return !(hold && e.from == 2 && e.to == 3 && e.message.kind == MessageKind::commit);
    };
    h.campaign(3);
    h.deliverAll();
    auto& n = h.node(3);
    ASSERT_TRUE(n.isLeader());
    EXPECT_EQ(n.leaderBase(), 6u);
    EXPECT_FALSE(n.inheritedPrefixDelivered());
    EXPECT_EQ(h.propose(3, val(6)).error(), Error::LeaderCatchingUp);
    hold = false;
    h.deliverAll();
    EXPECT_EQ(h.deliveredSlots(3), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(n.currentLeader(), std::optional<std::uint32_t>(3));
    ASSERT_EQ(*h.propose(3, val(6)), 6u);
    h.deliverAll();
    EXPECT_EQ(h.node(2).decidedThrough(), 6u);
    EXPECT_EQ(h.node(2).currentLeader(), std::optional<std::uint32_t>(3));
}

// Node 1 holds an accepted slot beyond the first range that neither
// responder knows of. Their ranges report nothing more, yet the slot must be
// settled before node 1 leads, or the slots below it stay undelivered.
TEST(Recovery, AHeldSlotBeyondTheRangeContinuesRecovery) {
    H h({1, 2, 3});
    restore(h, 1, {acc(70, ballot(1, 0, 1), 70)});
    bool hold_self = true;
    h.self_via_network = true;
    h.pass = [&](const H::Envelope& e) { return !(hold_self && e.from == 1 && e.to == 1); };
    h.campaign(1);
    h.deliverAll();
    auto& n = h.node(1);
    // Members 2 and 3 answered both ranges; every slot up to 70 is settled
    // before node 1 leads above it.
    ASSERT_TRUE(n.isLeader());
    EXPECT_EQ(n.leaderBase(), 71u);
    EXPECT_EQ(countWrites(h.member(1).writes, WriteKind::accept), 70u);
    for (std::uint64_t s = 1; s <= 70; s++)
        EXPECT_TRUE(n.lead[s].proposal.has_value()) << s;
    hold_self = false;
    h.deliverAll();
    n.resend_ticks = 9;
    h.tick(1);
    h.deliverAll();
    EXPECT_TRUE(n.inheritedPrefixDelivered());
    auto next = h.propose(1, val(71));
    ASSERT_TRUE(next.ok()) << errorName(next.error());
    EXPECT_EQ(*next, 71u);
}

// Five members, 16-slot window, 4-slot ranges. Candidate 1 has delivered slot
// 1 but its floor is still 0, so the range 14..17 is cut at slot 16. Members
// 1, 2, 3 complete the range first; slot 15 is proposed with member 2's value
// X. Then member 4's promise reports Y for slot 15 under a higher ballot.
template <class O> Status lateHigherPromise(Harness<O>& h) {
    using W = typename Harness<O>::Write;
    auto x = W::ofAccept(val(150), ballot(1, 0, 2), 15);
    auto y = W::ofAccept(val(151), ballot(2, 0, 4), 15);
    auto far = W::ofAccept(val(17), ballot(1, 0, 2), 17);
    restore(h, 1, {W::ofPromise(ballot(5, 0, 1)), W::ofCommit(val(1), 1)});
    restore(h, 2, {x, far});
    restore(h, 3, {far});
    restore(h, 4, {y});
    EXPECT_TRUE(h.deliver(envelope(2u, 1u, Message::ofCommit(val(1), 1))).ok());
    EXPECT_EQ(h.node(1).decidedThrough(), 1u);
    h.pass = [](const typename Harness<O>::Envelope& e) { return e.from != 4 && e.from != 5; };
    h.campaign(1);
    h.deliverAll();
    auto& n = h.node(1);
    EXPECT_EQ(n.role, Role::preparing);
    EXPECT_EQ(n.recover_base, 14u);
    EXPECT_EQ(n.lead[15].proposal, std::optional<EntryType>(val(150)));
    // Member 4's answers arrive.
    Status first_error = okStatus();
    while (!h.net.empty()) {
        auto e = h.net.front();
        h.net.pop_front();
        if (e.from == 5) continue;
        Status s = h.deliver(e);
        if (!s.ok() && first_error.ok()) first_error = s;
    }
    return first_error;
}

struct Repropose : Small {
    static constexpr protocol::PlantedBug planted_bug = protocol::PlantedBug::recovery_repropose;
};

TEST(Recovery, WithinOneCampaignASlotsFirstProposalStands) {
    Harness<Small> h({1, 2, 3, 4, 5});
    Status s = lateHigherPromise(h);
    EXPECT_TRUE(s.ok()) << errorName(s.error());
    auto& n = h.node(1);
    EXPECT_EQ(n.lead[15].proposal, std::optional<EntryType>(val(150)));
    // Once the floor moves the rest of the range resolves and node 1 leads.
    ASSERT_TRUE(n.advanceMemoryFloor(1).ok());
    h.tick(1);
    h.pass = [](const Harness<Small>::Envelope& e) { return e.from != 5 && e.to != 5; };
    h.deliverAll();
    EXPECT_TRUE(n.isLeader());
}

TEST(Recovery, ReproposingALaterPromisedValueConflicts) {
    Harness<Repropose> h({1, 2, 3, 4, 5});
    Status s = lateHigherPromise(h);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), Error::ConflictingValue);
}

TEST(Recovery, ResolutionBeforeAnyCampaignLacksTheNoop) {
    H h({1});
    auto& n = h.node(1);
    n.role = Role::preparing;
    n.election[0].range_described = true;
    EXPECT_EQ(n.maybeResolveChunk(h.fx(1)).error(), Error::MissingNoop);
}

} // namespace
} // namespace quend::paxos_test
