/*
 * Tests the consensus core one rule at a time through the shared harness. Each test builds voters,
 * and sometimes a learner, over a membership. It drives them with step on hand-made envelopes or
 * with calls such as propose, tick and installChosenTrim. It then reads what the effects object
 * gathered: durable writes, outgoing messages, committed entries and serve requests. Tables run
 * under SCOPED_TRACE so a failing row names itself. Where messages alone would take long to reach
 * a state, a test first sets node fields such as next_slot, memory_floor or a cell; HS uses the
 * small-window options, whose 16 cells wrap after few slots.
 */
#include <gtest/gtest.h>

#include "paxos_harness.h"

namespace quend::paxos_test {
namespace {

using Opts = replicated_log::Options;
using Small = replicated_log::SmallWindowOptions;
using H = Harness<Opts>;
using HS = Harness<Small>;
using protocol::MessageKind;
using protocol::WriteKind;

// Keeps only each message's kind, in order, so a node's replies can be compared with an expected
// list in one assertion.
std::vector<MessageKind> kinds(std::span<const protocol::Envelope<EntryType>> messages) {
    std::vector<MessageKind> out;
    for (const auto& e : messages)
        out.push_back(e.message.kind);
    return out;
}

// Rejected lists are empty, contain 0, repeat an id or hold more than nine ids. Accepted lists get
// equal read and write quorums of half the count rounded down plus one: 1 gives 1, 2 gives 2, 3
// gives 2, 4 gives 3, 9 gives 5.
TEST(Membership, InitTable) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> ids;
        Error error;
        bool ok;
        std::uint16_t quorum;
    };
    Case cases[] = {
        {"none", {}, Error::EmptyMembership, false, 0},
        {"id 0", {1, 0}, Error::InvalidNodeId, false, 0},
        {"repeated id", {4, 5, 4}, Error::DuplicateNodeId, false, 0},
        {"ten ids", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, Error::TooManyMembers, false, 0},
        {"one", {7}, {}, true, 1},
        {"two", {7, 8}, {}, true, 2},
        {"three", {7, 8, 9}, {}, true, 2},
        {"four", {1, 2, 3, 4}, {}, true, 3},
        {"nine", {1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, true, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = protocol::Membership::init(c.ids);
        ASSERT_EQ(m.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(m.error(), c.error);
            continue;
        }
        EXPECT_EQ(m->read_quorum_size, c.quorum);
        EXPECT_EQ(m->write_quorum_size, c.quorum);
        EXPECT_EQ(m->positionOf(c.ids.back()), static_cast<int>(c.ids.size() - 1));
    }
}

// A voter's id must be in the membership; a learner's must be nonzero and outside it. A learner
// can neither campaign nor propose, and enabling campaigns on it leaves campaign_enabled false.
TEST(Construction, VotersAndLearnersAreChecked) {
    auto m = protocol::Membership::init(std::vector<std::uint32_t>{1, 2, 3}).value();
    auto node = H::Node::create().value();
    EXPECT_EQ(node->initWithPriority(4, m, 1).error(), Error::NotMember);
    EXPECT_EQ(node->initLearner(0, m).error(), Error::InvalidNodeId);
    EXPECT_EQ(node->initLearner(2, m).error(), Error::LearnerIsVoter);
    ASSERT_TRUE(node->initLearner(4, m).ok());
    auto fx = H::Effects::create().value();
    EXPECT_EQ(node->campaign(*fx, EntryType::noop()).error(), Error::NotVoter);
    EXPECT_EQ(node->propose(*fx, val(1)).error(), Error::NotVoter);
    node->setCampaignEnabled(true);
    EXPECT_FALSE(node->campaign_enabled);
}

// With one member the value is chosen at once: propose writes the accept and then the commit for
// slot 1, delivers it and sends no message. The writes ask for a power-loss barrier before the
// test confirms them.
TEST(Leader, SingleMemberProposeDeliversInOneStepWithoutMessages) {
    H h({1});
    h.elect(1);
    auto& n = h.node(1);
    auto& fx = h.fx(1);
    auto slot = n.propose(fx, val(7));
    ASSERT_TRUE(slot.ok());
    EXPECT_EQ(*slot, 1u);
    auto writes = fx.writesSlice();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_TRUE(writes[0] == H::Write::ofAccept(val(7), n.ballot, 1));
    EXPECT_TRUE(writes[1] == H::Write::ofCommit(val(7), 1));
    ASSERT_EQ(fx.committedSlice().size(), 1u);
    EXPECT_EQ(fx.committedSlice()[0].slot, 1u);
    EXPECT_EQ(fx.committedSlice()[0].value, val(7));
    EXPECT_TRUE(fx.requiresPowerLossBarrier());
    fx.confirmWritesDurable();
    EXPECT_TRUE(fx.messagesSlice().empty());
    EXPECT_EQ(n.decidedThrough(), 1u);
}

// Refusals come in a fixed order: not being leader is reported first. Next comes a leader_base
// more than one slot past delivered_through. Only after both does an exhausted slot counter report
// GlobalSlotExhausted, which is why leader_base is reset to 1 before the last call.
TEST(Leader, ProposalsAreRefusedInOrder) {
    H h({1, 2, 3});
    auto& n = h.node(1);
    EXPECT_EQ(h.propose(1, val(1)).error(), Error::NotLeader);
    h.elect(1);
    // An inherited prefix not yet delivered holds proposals back.
    n.leader_base = n.delivered_through + 2;
    EXPECT_EQ(h.propose(1, val(1)).error(), Error::LeaderCatchingUp);
    n.leader_base = 1;
    n.next_slot = UINT64_MAX;
    EXPECT_EQ(h.propose(1, val(1)).error(), Error::GlobalSlotExhausted);
}

// A single-member leader fills slots 1 to 2048 with the floor at 0. The frontier is then 2049, and
// 2049 minus 0 exceeds 2048, so the next proposal is WindowFull. With the floor at 1 the gap is
// 2048, and that proposal takes slot 2049.
TEST(Leader, WindowFullAtOneSlotPastTheWindow) {
    struct Case {
        const char* name;
        std::uint64_t floor_after; // advance the floor to this after filling
        bool next_ok;
    };
    Case cases[] = {{"2049 slots ahead of the floor", 0, false}, {"floor moved by one", 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        H h({1});
        h.elect(1);
        for (std::uint64_t i = 1; i <= 2048; i++) {
            auto slot = h.propose(1, val(i));
            ASSERT_TRUE(slot.ok()) << i << " " << errorName(slot.error());
            ASSERT_EQ(*slot, i);
        }
        EXPECT_EQ(h.node(1).proposalFrontier() - h.node(1).memory_floor, 2049u);
        ASSERT_TRUE(h.node(1).advanceMemoryFloor(c.floor_after).ok());
        auto next = h.propose(1, val(9999));
        EXPECT_EQ(next.ok(), c.next_ok);
        if (!c.next_ok)
            EXPECT_EQ(next.error(), Error::WindowFull);
        else
            EXPECT_EQ(*next, 2049u);
    }
}

// A refused proposal leaves no trace: the slot is not taken, no proposal is
// stored and the promise does not move.
TEST(Leader, WindowOverrunChangesNothing) {
    // The window check passes here: frontier 17 minus floor 1 is 16, which fits 16 cells. The
    // refusal comes from cell 1, which slot 17 shares with slot 1, still accepted and unchosen.
    // The zero slot read from the leader table below means nothing was recorded for that cell.
    HS h({1, 2, 3});
    h.elect(1);
    auto& n = h.node(1);
    const std::uint64_t slot = n.next_slot; // 1
    // The cell of the next slot still holds an older slot that was never chosen.
    auto& cell = n.durable.cellOf(slot + 16);
    cell.slot = slot;
    cell.accepted = H::Core::Accepted{val(1), ballot(1, 0, 2)};
    n.next_slot = slot + 16;
    n.memory_floor = slot;
    n.delivered_through = slot;
    const auto promised = n.durable.promised;
    auto r = h.propose(1, val(5));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::WindowOverrun);
    EXPECT_EQ(n.next_slot, slot + 16);
    EXPECT_EQ(n.lead[(slot + 16) % 16].slot, 0u);
    EXPECT_EQ(n.durable.promised, promised);
    EXPECT_TRUE(h.fx(1).writesSlice().empty());
}

// Node 2 sees five accepts for slot 3 in order. A repeat of value and ballot is answered again
// without a write. The same ballot with another value is an error. A higher ballot replaces both
// the value and the promise. A lower ballot afterwards is nacked and changes nothing, so value 6
// and ballot b2 remain.
TEST(Acceptor, DuplicateConflictingAndStaleAccepts) {
    struct Step {
        const char* name;
        std::uint64_t value;
        protocol::Ballot ballot;
        bool ok;
        Error error;
        std::size_t writes;
        MessageKind reply;
    };
    const auto b1 = ballot(1, 0, 1), b2 = ballot(2, 0, 1);
    Step steps[] = {
        {"first accept", 5, b1, true, {}, 1, MessageKind::accepted},
        {"duplicate", 5, b1, true, {}, 0, MessageKind::accepted},
        {"same ballot, other value", 6, b1, false, Error::ConflictingValue, 0, MessageKind::accepted},
        {"higher ballot, other value", 6, b2, true, {}, 1, MessageKind::accepted},
        {"lower ballot", 7, b1, true, {}, 0, MessageKind::nack},
    };
    H h({1, 2, 3});
    auto& n = h.node(2);
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        Status r = n.step(h.fx(2), envelope(1u, 2u, Message::ofAccept(val(s.value), s.ballot, 3)));
        ASSERT_EQ(r.ok(), s.ok);
        h.fx(2).confirmWritesDurable();
        EXPECT_EQ(h.fx(2).writesSlice().size(), s.writes);
        if (!s.ok) {
            EXPECT_EQ(r.error(), s.error);
            continue;
        }
        ASSERT_EQ(kinds(h.fx(2).messagesSlice()), std::vector<MessageKind>{s.reply});
        EXPECT_EQ(h.fx(2).messagesSlice()[0].to, 1u);
    }
    EXPECT_EQ(n.durable.cellOf(3).accepted->value, val(6));
    EXPECT_EQ(n.durable.promised, b2);
    EXPECT_EQ(n.currentLeader(), std::optional<std::uint32_t>(1));
}

// Slot 3 is stored but held behind the gap; a repeat is a no-op and another value is
// ConflictingCommit. Slot 2 is stored, and slot 1 then delivers 1, 2 and 3 together. With the
// floor at 3, a commit for slot 2 is dropped without a write. With a trim anchor at 4, slot 4 is
// dropped too. Slot 5 is stored and delivered alone. The two named rows change the node before
// their step, so row order matters.
TEST(Acceptor, CommitsAtAndAboveTheFloor) {
    struct Step {
        const char* name;
        std::uint64_t slot;
        std::uint64_t value;
        bool ok;
        std::size_t writes;
        std::vector<std::uint64_t> delivered;
    };
    Step steps[] = {
        {"ahead of a gap", 3, 30, true, 1, {}},
        {"same value again", 3, 30, true, 0, {}},
        {"another value", 3, 31, false, 0, {}},
        {"fills the gap", 2, 20, true, 1, {}},
        {"first slot delivers all three", 1, 10, true, 1, {1, 2, 3}},
        {"at the floor", 2, 99, true, 0, {}},
        {"at the trim anchor", 4, 40, true, 0, {}},
        {"above both", 5, 50, true, 1, {5}},
    };
    H h({1, 2, 3});
    auto& n = h.node(2);
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        if (std::string(s.name) == "at the floor") {
            ASSERT_TRUE(n.advanceMemoryFloor(3).ok());
        }
        if (std::string(s.name) == "at the trim anchor") {
            // The floor stays at 3; the anchor covers slot 4 once it is delivered.
            n.delivered_through = 4;
            ASSERT_TRUE(n.installChosenTrim(h.fx(2), 1, 4, {}).ok());
            h.fx(2).confirmWritesDurable();
        }
        Status r = n.step(h.fx(2), envelope(1u, 2u, Message::ofCommit(val(s.value), s.slot)));
        ASSERT_EQ(r.ok(), s.ok);
        if (!r.ok()) {
            EXPECT_EQ(r.error(), Error::ConflictingCommit);
        }
        h.fx(2).confirmWritesDurable();
        EXPECT_EQ(h.fx(2).writesSlice().size(), s.writes);
        std::vector<std::uint64_t> got;
        for (const auto& c : h.fx(2).committedSlice())
            got.push_back(c.slot);
        EXPECT_EQ(got, s.delivered);
    }
}

// Slots 1, 17 and 33 share cell 1, while 18 uses cell 2 and can wait there. Slot 33 is dropped:
// its cell serves slot 1 and 33 is not next to deliver. Slot 17 is next, so it is written as a
// commit and delivered without taking the cell, which releases 18; cell 1 still names slot 1.
TEST(Acceptor, ACommitWhoseCellServesAnotherSlotIsDeliveredOnlyInOrder) {
    HS h({1, 2, 3});
    auto& n = h.node(2);
    // Delivered through 16; cell 1 still holds slot 1, accepted and never
    // stored as chosen (its commit was delivered without the cell).
    n.delivered_through = 16;
    n.memory_floor = 16;
    auto& cell = n.durable.cellOf(1);
    cell.slot = 1;
    cell.accepted = HS::Core::Accepted{val(100), ballot(1, 0, 1)};
    // Slot 18 is stored but waits for 17.
    ASSERT_TRUE(n.step(h.fx(2), envelope(1u, 2u, Message::ofCommit(val(18), 18))).ok());
    h.fx(2).confirmWritesDurable();
    EXPECT_EQ(h.fx(2).writesSlice().size(), 1u);
    EXPECT_EQ(n.decidedThrough(), 16u);
    // Slot 33 is not next and its cell serves slot 1: ignored.
    ASSERT_TRUE(n.step(h.fx(2), envelope(1u, 2u, Message::ofCommit(val(33), 33))).ok());
    h.fx(2).confirmWritesDurable();
    EXPECT_TRUE(h.fx(2).writesSlice().empty());
    // Slot 17 is next: delivered without taking the cell, then 18 follows.
    ASSERT_TRUE(n.step(h.fx(2), envelope(1u, 2u, Message::ofCommit(val(17), 17))).ok());
    h.fx(2).confirmWritesDurable();
    ASSERT_EQ(h.fx(2).writesSlice().size(), 1u);
    EXPECT_TRUE(h.fx(2).writesSlice()[0] == HS::Write::ofCommit(val(17), 17));
    std::vector<std::uint64_t> slots;
    for (const auto& c : h.fx(2).committedSlice())
        slots.push_back(c.slot);
    EXPECT_EQ(slots, (std::vector<std::uint64_t>{17, 18}));
    EXPECT_EQ(n.durable.cellOf(17).slot, 1u);
}

// An acceptor takes slots only inside its window: not at or below its
// memory floor (delivered and applied there), and not more than a window
// above it, even into an empty cell (the cell's previous slot may still be
// unchosen there, and a later campaign would find its own recovery blocked).
TEST(Acceptor, AcceptsOutsideTheWindowAreIgnored) {
    // With the floor at 4 the window is slots 5 to 20. Slots 3 and 4 are at or below the floor,
    // and 21 and 37 lie above the window; each is dropped with no write, reply or error. Slots 5
    // and 20 each get one write and one reply.
    HS h({1, 2, 3});
    auto& n = h.node(2);
    h.learnCommits(2, 1, 4);
    ASSERT_TRUE(n.advanceMemoryFloor(4).ok());
    struct Case {
        std::uint64_t slot;
        bool taken;
    };
    Case cases[] = {{4, false}, {3, false}, {21, false}, {20, true}, {5, true}, {37, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slot);
        ASSERT_TRUE(
            n.step(h.fx(2), envelope(1u, 2u, Message::ofAccept(val(c.slot), ballot(1, 0, 1), c.slot))).ok());
        h.fx(2).confirmWritesDurable();
        EXPECT_EQ(h.fx(2).writesSlice().size(), c.taken ? 1u : 0u);
        EXPECT_EQ(h.fx(2).messagesSlice().size(), c.taken ? 1u : 0u);
    }
    EXPECT_EQ(n.durable.cellOf(4).slot, 20u); // slot 4 was chosen and is below the floor: its cell moved on
}

// Node 2 has decided 1 to 5 with its floor at 3. A learn needs a first slot of at least 1 and a
// count of 1 to 64, otherwise it is InvalidSlot. Commits go back from the first slot up to the
// last decided one. Slots from the first one through the floor are also passed to the host as one
// serve request: from 2 that is slots 2 and 3, a count of 2; from 3 it is one slot.
TEST(Acceptor, LearnRequestsTable) {
    struct Case {
        const char* name;
        std::uint64_t from_slot;
        std::uint32_t count;
        bool ok;
        std::vector<std::uint64_t> commits; // slots sent back
        std::uint32_t served;               // serve_range count, 0 for none
    };
    Case cases[] = {
        {"from slot 0", 0, 4, false, {}, 0},
        {"count 0", 1, 0, false, {}, 0},
        {"count 65", 1, 65, false, {}, 0},
        {"above the floor", 4, 64, true, {4, 5}, 0},
        {"across the floor", 2, 64, true, {2, 3, 4, 5}, 2},
        {"one slot at the floor", 3, 1, true, {3}, 1},
    };
    H h({1, 2, 3});
    auto& n = h.node(2);
    h.learnCommits(2, 1, 5);
    ASSERT_TRUE(n.advanceMemoryFloor(3).ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Status r = n.step(h.fx(2), envelope(3u, 2u, Message::ofLearn(c.from_slot, c.count)));
        ASSERT_EQ(r.ok(), c.ok);
        if (!r.ok()) {
            EXPECT_EQ(r.error(), Error::InvalidSlot);
            continue;
        }
        std::vector<std::uint64_t> slots;
        for (const auto& e : h.fx(2).messagesSlice()) {
            EXPECT_EQ(e.message.kind, MessageKind::commit);
            EXPECT_EQ(e.to, 3u);
            slots.push_back(e.message.commit.slot);
        }
        EXPECT_EQ(slots, c.commits);
        auto requests = h.fx(2).requestsSlice();
        if (c.served == 0) {
            EXPECT_TRUE(requests.empty());
        } else {
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].first, c.from_slot);
            EXPECT_EQ(requests[0].peer, 3u);
            EXPECT_EQ(requests[0].count, c.served);
        }
    }
}

// Each commit is followed by raising the floor, so all 18 slots end up decided. The reply follows
// ascending cell order, which puts slot 15, in the highest cell, last.
TEST(Acceptor, LearnAnswersInCellOrderAcrossTheWrap) {
    HS h({1, 2, 3});
    auto& n = h.node(2);
    for (std::uint64_t s = 1; s <= 18; s++) {
        ASSERT_TRUE(n.step(h.fx(2), envelope(1u, 2u, Message::ofCommit(val(s), s))).ok());
        h.fx(2).confirmWritesDurable();
        ASSERT_TRUE(n.advanceMemoryFloor(n.decidedThrough()).ok());
    }
    // Slots 15 to 18 sit in cells 15, 0, 1, 2.
    ASSERT_TRUE(n.step(h.fx(2), envelope(3u, 2u, Message::ofLearn(15, 4))).ok());
    std::vector<std::uint64_t> slots;
    for (const auto& e : h.fx(2).messagesSlice())
        slots.push_back(e.message.commit.slot);
    EXPECT_EQ(slots, (std::vector<std::uint64_t>{16, 17, 18, 15}));
}

// Node 2 promises ballot(5, 0, 1) through a prepare and then drops its leader hint, so each row
// shows whether the heartbeat alone names a leader. A higher ballot draws no reply and names
// nobody, and a lower one is nacked. The promised ballot names its node. If that node reports more
// decided slots than node 2 has, node 2 asks to learn from slot 1 with the largest count, 64.
TEST(Acceptor, HeartbeatsTable) {
    struct Case {
        const char* name;
        protocol::Ballot ballot;
        std::uint64_t decided;
        std::vector<MessageKind> replies;
        bool names_leader;
    };
    const auto promised = ballot(5, 0, 1);
    Case cases[] = {
        {"above the promise", ballot(6, 0, 3), 10, {}, false},
        {"below the promise", ballot(4, 0, 3), 10, {MessageKind::nack}, false},
        {"at the promise, nothing new", promised, 0, {}, true},
        {"at the promise, leader is ahead", promised, 10, {MessageKind::learn}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        H h({1, 2, 3});
        auto& n = h.node(2);
        ASSERT_TRUE(n.step(h.fx(2), envelope(1u, 2u, Message::ofPrepare(promised, 1))).ok());
        h.fx(2).confirmWritesDurable();
        n.leader_hint.reset();
        std::uint32_t from = c.ballot.node;
        ASSERT_TRUE(n.step(h.fx(2), envelope(from, 2u, Message::ofHeartbeat(c.ballot, c.decided))).ok());
        EXPECT_EQ(kinds(h.fx(2).messagesSlice()), c.replies);
        EXPECT_EQ(n.currentLeader().has_value(), c.names_leader);
        if (!c.replies.empty() && c.replies[0] == MessageKind::learn) {
            EXPECT_EQ(h.fx(2).messagesSlice()[0].message.learn.from_slot, 1u);
            EXPECT_EQ(h.fx(2).messagesSlice()[0].message.learn.count, 64u);
        }
    }
}

// Envelopes are checked before any handler: a wrong recipient or a non-member sender is refused. A
// learner refuses accepts and heartbeats but takes commits. learnChosen is only for learners, and
// its first argument must be a member; 9 is not.
TEST(Step, EnvelopesAreCheckedBeforeAnyHandler) {
    H h({1, 2, 3});
    auto& learner = h.addLearner(7);
    EXPECT_EQ(h.node(2).step(h.fx(2), envelope(1u, 3u, Message::ofCommit(val(1), 1))).error(),
              Error::WrongRecipient);
    EXPECT_EQ(h.node(2).step(h.fx(2), envelope(9u, 2u, Message::ofCommit(val(1), 1))).error(),
              Error::NotMember);
    EXPECT_EQ(learner.node->step(*learner.fx, envelope(1u, 7u, Message::ofAccept(val(1), ballot(1, 0, 1), 1)))
                  .error(),
              Error::LearnerMessageForbidden);
    EXPECT_EQ(
        learner.node->step(*learner.fx, envelope(1u, 7u, Message::ofHeartbeat(ballot(1, 0, 1), 1))).error(),
        Error::LearnerMessageForbidden);
    ASSERT_TRUE(learner.node->step(*learner.fx, envelope(1u, 7u, Message::ofCommit(val(1), 1))).ok());
    learner.fx->confirmWritesDurable();
    EXPECT_EQ(learner.node->decidedThrough(), 1u);
    EXPECT_EQ(learner.node->tick(*learner.fx, EntryType::noop()).ok(), true);
    EXPECT_EQ(h.node(2).learnChosen(h.fx(2), 1, 2, val(2)).error(), Error::NotLearner);
    EXPECT_EQ(learner.node->learnChosen(*learner.fx, 9, 2, val(2)).error(), Error::NotMember);
    ASSERT_TRUE(learner.node->learnChosen(*learner.fx, 1, 2, val(2)).ok());
    learner.fx->confirmWritesDurable();
    EXPECT_EQ(learner.node->decidedThrough(), 2u);
}

// With every message passed, all three nodes deliver slots 1 to 5 and name node 1 leader.
TEST(Leader, ReplicatesThroughAQuorumAndDeliversEverywhere) {
    H h({1, 2, 3});
    h.elect(1);
    for (std::uint64_t i = 1; i <= 5; i++)
        ASSERT_TRUE(h.propose(1, val(i)).ok());
    h.deliverAll();
    for (std::uint32_t id : {1u, 2u, 3u}) {
        EXPECT_EQ(h.deliveredSlots(id), (std::vector<std::uint64_t>{1, 2, 3, 4, 5})) << id;
        EXPECT_EQ(h.node(id).currentLeader(), std::optional<std::uint32_t>(1));
    }
}

TEST(Leader, ResendPassesRepairALaggingPeer) {
    H h({1, 2, 3});
    h.elect(1);
    // Peer 3 hears nothing while 100 slots are chosen with peer 2.
    h.pass = [](const H::Envelope& e) { return e.to != 3 && e.from != 3; };
    for (std::uint64_t i = 1; i <= 100; i++)
        ASSERT_TRUE(h.propose(1, val(i)).ok());
    h.deliverAll();
    h.net.clear();
    h.pass = [](const H::Envelope&) { return true; };
    auto& leader = h.node(1);
    // Peer 2 reports everything delivered through a learn request.
    ASSERT_TRUE(h.node(2).requestCatchUp(h.fx(2), 101, 1).ok());
    h.absorb(2);
    h.deliverAll();
    // peer_decided_through and resend_cursor are indexed by membership position: node 2 is entry 1
    // and node 3 is entry 2.
    EXPECT_EQ(leader.peer_decided_through[1], 100u);
    // Setting resend_ticks to 9 makes the next tick run a resend pass, and with heartbeat_ticks at
    // 0 nothing else goes out, as the zero count for node 2 shows. Node 3 gets one pass of 64
    // accepts, slots 1 to 64. The next pass sends 65 to 100.
    leader.resend_ticks = 9;
    leader.heartbeat_ticks = 0;
    h.tick(1);
    std::size_t to2 = 0, to3 = 0;
    for (const auto& e : h.net)
        (e.to == 2 ? to2 : to3)++;
    EXPECT_EQ(to2, 0u);
    EXPECT_EQ(to3, 64u);
    // The pass for peer 2 scanned the whole window and came back to its start.
    EXPECT_EQ(leader.resend_cursor[1], 0u);
    EXPECT_EQ(leader.resend_cursor[2], 65u);
    h.deliverAll();
    EXPECT_EQ(h.node(3).decidedThrough(), 64u);
    leader.resend_ticks = 9;
    h.tick(1);
    h.deliverAll();
    EXPECT_EQ(h.node(3).decidedThrough(), 100u);
}

// A candidate's later recovery ranges start far above what it has
// delivered; taking a prepare's first slot for progress made a leader skip
// the slots that peer still lacked, and they were never chosen.
TEST(Leader, APrepareIsNoProgressReport) {
    // Accepted replies are dropped, so the leader never learns that slots 1 to 3 are chosen. The
    // lower-ballot prepare from node 3, naming slot 88, leaves the leader in office and its record
    // for node 3 at 0. The next resend pass therefore still sends node 3 the accepts for 1, 2 and
    // 3.
    H h({1, 2, 3});
    h.elect(1);
    h.pass = [](const H::Envelope& e) { return e.message.kind != MessageKind::accepted; };
    for (std::uint64_t i = 1; i <= 3; i++)
        ASSERT_TRUE(h.propose(1, val(i)).ok());
    h.deliverAll();
    h.net.clear();
    // Peer 3, campaigning on its own at a lower ballot, prepares its fifth range.
    auto& leader = h.node(1);
    ASSERT_TRUE(h.deliver(envelope(3u, 1u, Message::ofPrepare(ballot(0, 9, 3), 88))).ok());
    EXPECT_TRUE(leader.isLeader());
    EXPECT_EQ(leader.peer_decided_through[2], 0u);
    h.net.clear();
    leader.resend_ticks = 9;
    h.tick(1);
    std::vector<std::uint64_t> to3;
    for (const auto& e : h.net)
        if (e.to == 3 && e.message.kind == MessageKind::accept) to3.push_back(e.message.accept.slot);
    EXPECT_EQ(to3, (std::vector<std::uint64_t>{1, 2, 3}));
}

// The nack meets the leader's ballot with a promise three rounds higher owned by node 3. The
// leader steps down and names node 3, the owner of that promise, rather than node 2, which sent
// the nack.
TEST(Leader, NackWithAHigherPromiseStepsDown) {
    H h({1, 2, 3});
    h.elect(1);
    auto& n = h.node(1);
    const auto nack = Message::ofNack(n.ballot, ballot(n.ballot.round + 3, 0, 3), 0);
    ASSERT_TRUE(h.deliver(envelope(2u, 1u, nack)).ok());
    EXPECT_EQ(n.role, protocol::Role::follower);
    EXPECT_EQ(n.currentLeader(), std::optional<std::uint32_t>(3));
    EXPECT_EQ(n.highest_observed_round, n.ballot.round + 3);
}

// reconnected refuses a non-member and the node itself. A leader resends what the peer may lack,
// here the single accept of slot 1. A follower told that the leader is back sends it a learn
// request instead.
TEST(Leader, ReconnectedPeers) {
    H h({1, 2, 3});
    EXPECT_EQ(h.node(1).reconnected(h.fx(1), 9).error(), Error::NotMember);
    EXPECT_EQ(h.node(1).reconnected(h.fx(1), 1).error(), Error::InvalidPeer);
    h.elect(1);
    ASSERT_TRUE(h.propose(1, val(1)).ok());
    h.net.clear();
    ASSERT_TRUE(h.node(1).reconnected(h.fx(1), 3).ok());
    h.absorb(1);
    EXPECT_EQ(h.net.size(), 1u); // the accept of slot 1 again
    h.net.clear();
    ASSERT_TRUE(h.node(2).reconnected(h.fx(2), 1).ok());
    h.absorb(2);
    ASSERT_EQ(h.net.size(), 1u);
    EXPECT_EQ(h.net.front().message.kind, MessageKind::learn);
}

// Slots 1 to 5 are chosen. Neither the floor nor a trim may pass slot 5, so 6 is InvalidSlot for
// both. A trim at 4 adds one trim_anchor write. A higher first argument with slot 3, below the
// anchor, is TrimRegression. The same first argument 2 counts as not newer and writes nothing,
// even with slot 5.
TEST(Trim, InstallAndFloorChecks) {
    H h({1});
    h.elect(1);
    for (int i = 0; i < 5; i++)
        ASSERT_TRUE(h.propose(1, val(i)).ok());
    auto& n = h.node(1);
    auto& fx = h.fx(1);
    EXPECT_EQ(n.advanceMemoryFloor(6).error(), Error::InvalidSlot);
    EXPECT_EQ(n.installChosenTrim(fx, 1, 6, {}).error(), Error::InvalidSlot);
    const std::size_t before = fx.writesSlice().size(); // the last proposal's writes
    ASSERT_TRUE(n.installChosenTrim(fx, 2, 4, {}).ok());
    EXPECT_EQ(fx.writesSlice().size(), before + 1);
    EXPECT_EQ(fx.writesSlice().back().kind, WriteKind::trim_anchor);
    EXPECT_EQ(n.installChosenTrim(fx, 3, 3, {}).error(), Error::TrimRegression);
    ASSERT_TRUE(n.installChosenTrim(fx, 2, 5, {}).ok()); // not newer: nothing
    EXPECT_EQ(fx.writesSlice().size(), before + 1);
    EXPECT_EQ(n.durable.anchor.chosen_trim_slot, 4u);
    fx.confirmWritesDurable();
}

} // namespace
} // namespace quend::paxos_test
