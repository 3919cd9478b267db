/*
 * Tests the effects gate that orders a node's output, and the two ways the durable state folds
 * writes. A step fills one effects record. Its writes must be confirmed durable before its
 * messages are read or the next step begins, and only a leader's accepts may leave early; the
 * death tests hold these rules to their exact abort texts. The fold tests run each write through
 * strict apply and through lenient replayFold from the same state, check that a refused write
 * changes nothing, and then match a trim anchor read at open against the journal's.
 */
#include <gtest/gtest.h>

#include "paxos_harness.h"

namespace quend::paxos_test {
namespace {

using Opts = replicated_log::Options;
using H = Harness<Opts>;
using Write = H::Write;
using DurableState = H::DurableState;
using protocol::WriteKind;

// A follower given a commit for slot 1 produces one commit write, one committed entry and no
// reply, and a commit write does not call for a power-loss barrier.
TEST(EffectsGate, CommitOnlyStepsNeedNoBarrierAndReleaseMessagesAtOnce) {
    H h({1, 2, 3});
    auto& n2 = h.node(2);
    ASSERT_TRUE(n2.step(h.fx(2), envelope(1u, 2u, Message::ofCommit(val(1), 1))).ok());
    ASSERT_EQ(h.fx(2).writesSlice().size(), 1u);
    EXPECT_EQ(h.fx(2).writesSlice()[0].kind, WriteKind::commit);
    EXPECT_FALSE(h.fx(2).requiresPowerLossBarrier());
    // Confirming has to come first: reading messages before it aborts, as a death test below
    // shows.
    h.fx(2).confirmWritesDurable();
    EXPECT_TRUE(h.fx(2).messagesSlice().empty());
    EXPECT_EQ(h.fx(2).committedSlice().size(), 1u);
}

// A leader's proposal both writes its accept and sends it. preDurableMessages walks only what may
// go out before the sync, here the accepts to members 2 and 3, and then returns nullptr.
TEST(EffectsGate, OnlyTheLeadersAcceptsMayLeaveBeforeTheSync) {
    H h({1, 2, 3});
    h.elect(1);
    ASSERT_TRUE(h.node(1).propose(h.fx(1), val(5)).ok());
    auto& fx = h.fx(1);
    EXPECT_TRUE(fx.requiresPowerLossBarrier());
    auto it = fx.preDurableMessages();
    std::vector<std::uint32_t> to;
    while (const auto* e = it.next()) {
        EXPECT_EQ(e->message.kind, protocol::MessageKind::accept);
        to.push_back(e->to);
    }
    EXPECT_EQ(to, (std::vector<std::uint32_t>{2, 3}));
    // absorb records the writes, confirms them and steps node 1's messages to itself, so no
    // unconfirmed write is left behind for node 1's next step.
    h.absorb(1);

    // A follower's answer to a prepare (a promise write, then promises and a
    // range) offers nothing before the sync.
    ASSERT_TRUE(h.node(3).step(h.fx(3), envelope(2u, 3u, Message::ofPrepare(ballot(9, 0, 2), 1))).ok());
    EXPECT_TRUE(h.fx(3).requiresPowerLossBarrier());
    auto follower = h.fx(3).preDurableMessages();
    EXPECT_EQ(follower.next(), nullptr);
    // An accepted reply waits for the sync too.
    ASSERT_TRUE(
        h.node(2).step(h.fx(2), envelope(1u, 2u, Message::ofAccept(val(6), h.node(1).ballot, 2))).ok());
    auto acceptor = h.fx(2).preDurableMessages();
    EXPECT_EQ(acceptor.next(), nullptr);
    h.fx(2).confirmWritesDurable();
    h.fx(3).confirmWritesDurable();
}

// Node 2 accepts slot 1 and so has a write pending. The expected pattern, anchored with ^ and
// ending in \n, must match the whole abort line.
TEST(EffectsGateDeathTest, ReadingMessagesBeforeConfirmingAborts) {
    EXPECT_DEATH(
        {
            H h({1, 2, 3});
            (void)h.node(2).step(h.fx(2), envelope(1u, 2u, Message::ofAccept(val(1), ballot(1, 0, 1), 1)));
            (void)h.fx(2).messagesSlice();
        },
        "^paxos: messagesSlice before confirmWritesDurable\n");
}

// Each step resets the effects record. The second step would drop the first accept's unconfirmed
// write, so it aborts instead.
TEST(EffectsGateDeathTest, SteppingPastUnconfirmedWritesAborts) {
    EXPECT_DEATH(
        {
            H h({1, 2, 3});
            auto& n = h.node(2);
            (void)n.step(h.fx(2), envelope(1u, 2u, Message::ofAccept(val(1), ballot(1, 0, 1), 1)));
            (void)n.step(h.fx(2), envelope(1u, 2u, Message::ofAccept(val(2), ballot(1, 0, 1), 2)));
        },
        "^paxos: reset discarded unconfirmed writes\n");
}

// The loop runs max_requests + 1 times, so the last addRequest trips the capacity assertion. The
// record is created on its own, outside any harness.
TEST(EffectsGateDeathTest, OverfillingAListStops) {
    EXPECT_DEATH(
        {
            auto fx = H::Effects::create().value();
            for (std::size_t i = 0; i <= H::Effects::max_requests; i++)
                fx->addRequest({protocol::HostRequestKind::serve_range, 1, 2, 1});
        },
        "assertion failed: request_count_ < max_requests");
}

// --- The strict and lenient folds of the durable state.

struct FoldCase {
    const char* name;
    std::vector<Write> before; // applied with apply
    Write write;
    Error apply_error; // Error{} with ok: success
    bool apply_ok;
    // replay_error and replay_ok give replayFold's expected result for the same write from the
    // same state. As with apply, the error is read only when the ok flag is false.
    Error replay_error;
    bool replay_ok;
};

Write accept(std::uint64_t value, protocol::Ballot b, std::uint64_t slot) {
    return Write::ofAccept(val(value), b, slot);
}
Write commit(std::uint64_t value, std::uint64_t slot) { return Write::ofCommit(val(value), slot); }
// The hash is one byte repeated, so two cases can differ in hash by a single number.
Write anchor(std::uint64_t id, std::uint64_t slot, std::uint8_t hash) {
    protocol::TrimAnchor a{id, slot, {}};
    a.history_hash.fill(hash);
    return Write::ofTrimAnchor(a);
}

TEST(DurableState, StrictAndLenientFoldsTable) {
    // Slots W apart share one cell, as slots 3 and 3 + W do below, and as slots 2 and 2050 do in
    // the next test.
    const std::uint64_t W = 2048;
    auto b1 = ballot(1, 0, 1), b2 = ballot(2, 0, 1);
    // Some writes that apply refuses are folded or skipped by replayFold: a lower promise, an
    // accept below the promise, and an accept that meets another slot in its cell. An accept at
    // slot 0 or a second value under the same ballot fails both ways, and in those cases replay
    // reports CorruptJournal.
    FoldCase cases[] = {
        {"lower promise",
         {Write::ofPromise(b2)},
         Write::ofPromise(b1),
         Error::PromiseRegression,
         false,
         {},
         true},
        {"equal promise", {Write::ofPromise(b2)}, Write::ofPromise(b2), {}, true, {}, true},
        {"accept at slot 0", {}, accept(1, b1, 0), Error::InvalidSlot, false, Error::CorruptJournal, false},
        {"accept below the promise",
         {Write::ofPromise(b2)},
         accept(1, b1, 3),
         Error::PromiseRegression,
         false,
         {},
         true},
        {"accept into a newer slot's cell",
         {accept(1, b1, 3 + W)},
         accept(2, b1, 3),
         Error::WindowOverrun,
         false,
         {},
         true},
        // A node rebuilt above slot 3 empties its cell without a record;
        // replay must accept what that node wrote next.
        {"accept over an older unchosen slot",
         {accept(1, b1, 3)},
         accept(2, b1, 3 + W),
         Error::WindowOverrun,
         false,
         {},
         true},
        {"accept over an older chosen slot",
         {accept(1, b1, 3), commit(1, 3)},
         accept(2, b1, 3 + W),
         {},
         true,
         {},
         true},
        {"same ballot, other value",
         {accept(1, b1, 3)},
         accept(2, b1, 3),
         Error::ConflictingValue,
         false,
         Error::CorruptJournal,
         false},
        {"higher ballot, other value", {accept(1, b1, 3)}, accept(2, b2, 3), {}, true, {}, true},
        {"commit at slot 0", {}, commit(1, 0), Error::InvalidSlot, false, Error::InvalidSlot, false},
        {"commit into a newer slot's cell", {accept(1, b1, 3 + W)}, commit(2, 3), {}, true, {}, true},
        {"commit of another value",
         {commit(1, 3)},
         commit(2, 3),
         Error::ConflictingCommit,
         false,
         Error::ConflictingCommit,
         false},
        {"commit of the same value", {commit(1, 3)}, commit(1, 3), {}, true, {}, true},
        {"older trim id",
         {anchor(5, 10, 1)},
         anchor(4, 10, 1),
         Error::TrimRegression,
         false,
         Error::TrimRegression,
         false},
        {"lower trim slot",
         {anchor(5, 10, 1)},
         anchor(6, 9, 1),
         Error::TrimRegression,
         false,
         Error::TrimRegression,
         false},
        {"same trim id, other hash",
         {anchor(5, 10, 1)},
         anchor(5, 10, 2),
         Error::TrimRegression,
         false,
         Error::TrimRegression,
         false},
        {"same trim again", {anchor(5, 10, 1)}, anchor(5, 10, 1), {}, true, {}, true},
        {"newer trim", {anchor(5, 10, 1)}, anchor(6, 12, 3), {}, true, {}, true},
    };
    // Both states are created once and reused. clear resets state for each run, and snapshot holds
    // the state as it stood after the `before` writes.
    auto state = DurableState::create().value();
    auto snapshot = DurableState::create().value();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs twice from the same starting state, first through apply and then through
        // replayFold.
        for (bool strict : {true, false}) {
            state->clear();
            for (const auto& w : c.before)
                ASSERT_TRUE(state->apply(w).ok());
            snapshot->copyFrom(*state);
            Status s = strict ? state->apply(c.write) : state->replayFold(c.write);
            bool want_ok = strict ? c.apply_ok : c.replay_ok;
            ASSERT_EQ(s.ok(), want_ok) << (strict ? "apply" : "replayFold");
            if (!s.ok()) {
                // Errors are compared by name, so a mismatch prints readable names.
                EXPECT_STREQ(errorName(s.error()), errorName(strict ? c.apply_error : c.replay_error));
                // A refused write changes nothing.
                EXPECT_EQ(state->promised, snapshot->promised);
                EXPECT_EQ(state->anchor, snapshot->anchor);
                // Cells are compared by their slot only.
                for (std::size_t i = 0; i < W; i++)
                    ASSERT_EQ(state->cells[i].slot, snapshot->cells[i].slot);
            }
        }
    }
}

// Replay keeps the higher of two promises, round 5 over round 3. It skips the accept for slot 2
// because that cell already holds slot 2050, which is 2 + W.
TEST(DurableState, ReplaySkipsStaleAcceptsAndKeepsTheHigherPromise) {
    auto state = DurableState::create().value();
    ASSERT_TRUE(state->replayFold(Write::ofPromise(ballot(5, 0, 2))).ok());
    ASSERT_TRUE(state->replayFold(Write::ofPromise(ballot(3, 0, 1))).ok());
    EXPECT_EQ(state->promised, ballot(5, 0, 2));
    ASSERT_TRUE(state->replayFold(accept(9, ballot(5, 0, 2), 2050)).ok());
    ASSERT_TRUE(state->replayFold(accept(8, ballot(4, 0, 2), 2)).ok()); // stale: the cell holds 2050
    EXPECT_EQ(state->cellOf(2).slot, 2050u);
    EXPECT_EQ(state->cellOf(2).accepted->value, val(9));
    // An accept below the promise is still folded: the journal holds it, so
    // the acceptor did accept it.
    ASSERT_TRUE(state->replayFold(accept(7, ballot(1, 0, 1), 4)).ok());
    EXPECT_EQ(state->promised, ballot(5, 0, 2));
    EXPECT_EQ(state->cellOf(4).accepted->ballot, ballot(1, 0, 1));
}

// The table shows that an id of 0 on both sides passes and that an equal id must bring the same
// slot and hash. A newer id passes unless its slot is lower, and an older id is refused. Every
// refusal is TrimRegression, and a pass leaves the file's id in the anchor.
TEST(DurableState, TrimFileAtOpen) {
    struct Case {
        const char* name;
        std::uint64_t journal_id, journal_slot;
        std::uint8_t journal_hash;
        std::uint64_t file_id, file_slot;
        std::uint8_t file_hash;
        bool ok;
        std::uint64_t want_id;
    };
    Case cases[] = {
        {"both empty", 0, 0, 0, 0, 0, 0, true, 0},
        {"file equal", 7, 20, 1, 7, 20, 1, true, 7},
        {"file equal id, other slot", 7, 20, 1, 7, 21, 1, false, 0},
        {"file equal id, other hash", 7, 20, 1, 7, 20, 2, false, 0},
        {"file newer", 7, 20, 1, 9, 25, 3, true, 9},
        {"file newer, slot regresses", 7, 20, 1, 9, 19, 3, false, 0},
        {"file older", 7, 20, 1, 6, 20, 1, false, 0},
    };
    auto state = DurableState::create().value();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state->clear();
        // When the journal id is 0, the case applies no journal anchor and the state stays
        // cleared.
        if (c.journal_id != 0) {
            ASSERT_TRUE(state->apply(anchor(c.journal_id, c.journal_slot, c.journal_hash)).ok());
        }
        protocol::Hash hash;
        hash.fill(c.file_hash);
        Status s = state->installTrimAtOpen(c.file_id, c.file_slot, hash);
        ASSERT_EQ(s.ok(), c.ok);
        if (!s.ok())
            EXPECT_EQ(s.error(), Error::TrimRegression);
        else
            EXPECT_EQ(state->anchor.trim_id, c.want_id);
    }
}

} // namespace
} // namespace quend::paxos_test
