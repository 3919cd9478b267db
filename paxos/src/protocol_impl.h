// Definitions of the consensus state machine's templates; included by
// protocol.h only.
#pragma once

#include <algorithm>

namespace quend::protocol {

// ---------------------------------------------------------------- Write

template <class V> Write<V> Write<V>::ofPromise(const Ballot& ballot) {
    // Same construction as the Write helpers above: kind and member are set together so they
    // cannot disagree.
    Write w;
    w.kind = WriteKind::promise;
    w.promise = ballot;
    return w;
}

template <class V> Write<V> Write<V>::ofAccept(const V& value, const Ballot& ballot, std::uint64_t slot) {
    Write w;
    w.kind = WriteKind::accept;
    w.accept.value = value;
    w.accept.ballot = ballot;
    w.accept.slot = slot;
    return w;
}

template <class V> Write<V> Write<V>::ofCommit(const V& value, std::uint64_t slot) {
    Write w;
    w.kind = WriteKind::commit;
    w.commit.value = value;
    w.commit.slot = slot;
    return w;
}

template <class V> Write<V> Write<V>::ofTrimAnchor(const TrimAnchor& anchor) {
    Write w;
    w.kind = WriteKind::trim_anchor;
    w.trim_anchor = anchor;
    return w;
}

// Compares only the member the kind selects; different kinds are never equal.
template <class V> bool Write<V>::operator==(const Write& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
    case WriteKind::promise:
        return promise == other.promise;
    case WriteKind::accept:
        return accept.value == other.accept.value && accept.ballot == other.accept.ballot &&
               accept.slot == other.accept.slot;
    case WriteKind::commit:
        return commit.value == other.commit.value && commit.slot == other.commit.slot;
    case WriteKind::trim_anchor:
        return trim_anchor == other.trim_anchor;
    }
    return false;
}

// ---------------------------------------------------------------- Effects

template <class V> const Envelope<V>* Effects<V>::PreDurableMessageIterator::next() {
    // Returns accept messages one at a time, resuming after the last one returned; null once the
    // list is exhausted.
    while (index < messages.size()) {
        const Envelope<V>& e = messages[index++];
        if (e.message.kind == MessageKind::accept) return &e;
    }
    return nullptr;
}

template <class V> Result<std::unique_ptr<Effects<V>>> Effects<V>::create() {
    auto* e = new (std::nothrow) Effects<V>;
    if (e == nullptr) return Error::OutOfMemory;
    return std::unique_ptr<Effects<V>>(e);
}

// Aborts on writes left unconfirmed from the previous step, then empties all lists by zeroing
// counts. With no writes pending the gate starts open.
template <class V> void Effects<V>::reset() {
    if (!writes_confirmed_) abortResetUnconfirmed();
    write_count_ = 0;
    message_count_ = 0;
    committed_count_ = 0;
    request_count_ = 0;
    writes_confirmed_ = true;
}

// Any added write closes the gate until writes_confirmed_ is set again.
template <class V> void Effects<V>::addWrite(const Write<V>& write) {
    QD_ASSERT(write_count_ < max_writes);
    writes_[write_count_++] = write;
    writes_confirmed_ = false;
}

template <class V> void Effects<V>::addMessage(const Envelope<V>& envelope) {
    QD_ASSERT(message_count_ < max_messages);
    messages_[message_count_++] = envelope;
}

template <class V> void Effects<V>::addCommitted(const Committed<V>& committed) {
    QD_ASSERT(committed_count_ < max_committed);
    committed_[committed_count_++] = committed;
}

template <class V> void Effects<V>::addRequest(const HostRequest& request) {
    QD_ASSERT(request_count_ < max_requests);
    requests_[request_count_++] = request;
}

// Trims from the tail while the slot exceeds `slot`, relying on ascending slot order. Example:
// slots 8, 9, 10 dropped after 8 leave only slot 8.
template <class V> void Effects<V>::dropCommittedAfter(std::uint64_t slot) {
    while (committed_count_ > 0 && committed_[committed_count_ - 1].slot > slot)
        committed_count_--;
}

template <class V> std::span<const Envelope<V>> Effects<V>::messagesSlice() const {
    if (!writes_confirmed_) abortMessagesUnconfirmed();
    return {messages_.data(), message_count_};
}

// True as soon as one promise or accept write is present; commit and trim-anchor writes alone do
// not require it.
template <class V> bool Effects<V>::requiresPowerLossBarrier() const {
    for (std::size_t i = 0; i < write_count_; i++)
        if (writes_[i].kind == WriteKind::promise || writes_[i].kind == WriteKind::accept) return true;
    return false;
}

// ---------------------------------------------------------------- DurableState

template <class V, std::size_t W> Result<std::unique_ptr<DurableState<V, W>>> DurableState<V, W>::create() {
    // nothrow allocation turns memory exhaustion into an OutOfMemory result.
    auto* s = new (std::nothrow) DurableState<V, W>;
    if (s == nullptr) return Error::OutOfMemory;
    return std::unique_ptr<DurableState<V, W>>(s);
}

// Returns every cell to empty (slot 0), the promise to the zero ballot and the anchor to its
// default, the state a fresh node starts from.
template <class V, std::size_t W> void DurableState<V, W>::clear() {
    for (auto& cell : cells) {
        cell.accepted.reset();
        cell.committed.reset();
        cell.slot = 0;
    }
    promised = Ballot{};
    anchor = TrimAnchor{};
}

template <class V, std::size_t W> void DurableState<V, W>::copyFrom(const DurableState& other) {
    // Copying onto itself returns at once; initWithPriority and initLearner rely on this by
    // passing the node's own durable state as the source.
    if (&other == this) return;
    for (std::size_t i = 0; i < W; i++) {
        const auto& from = other.cells[i];
        auto& to = cells[i];
        to.slot = from.slot;
        // An empty source cell resets both optionals, so no stale contents survive in a
        // destination cell marked empty.
        if (from.slot == 0) {
            to.accepted.reset();
            to.committed.reset();
        } else {
            to.accepted = from.accepted;
            to.committed = from.committed;
        }
    }
    promised = other.promised;
    anchor = other.anchor;
}

namespace detail {

// Whether a cell holding `held` (non-zero, not `slot`) may be emptied for
// `slot` without losing anything the acceptor still owes: only an older slot
// whose value is known chosen.
template <class V> bool reusable(const DurableCell<V>& cell, std::uint64_t slot) {
    // Example with W = 8: a cell holding slot 3 may serve slot 11 only if slot 3 is committed. A
    // cell holding slot 19 never serves slot 11.
    return cell.slot == 0 || cell.slot == slot || (cell.slot < slot && cell.committed.has_value());
}

template <class V> void emptyFor(DurableCell<V>& cell, std::uint64_t slot) {
    // The same slot keeps its accepted and committed values. A different slot discards both before
    // the cell is retagged.
    if (cell.slot == slot) return;
    cell.accepted.reset();
    cell.committed.reset();
    cell.slot = slot;
}

inline std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    // Unsigned overflow wraps, and a wrapped sum is smaller than a. Example: UINT64_MAX - 1 plus 5
    // wraps to 3, which is below a, so UINT64_MAX is returned.
    std::uint64_t r = a + b;
    return r < a ? UINT64_MAX : r;
}

} // namespace detail

template <class V, std::size_t W> Status DurableState<V, W>::apply(const Write<V>& write) {
    switch (write.kind) {
    case WriteKind::promise:
        // An equal promise is accepted again without error, so the same write applied twice is
        // harmless.
        if (write.promise < promised) return Error::PromiseRegression;
        promised = write.promise;
        break;
    case WriteKind::accept: {
        const auto& a = write.accept;
        if (a.slot == 0) return Error::InvalidSlot;
        // A ballot equal to the promise is allowed. Only a strictly lower one is refused, leaving
        // state unchanged.
        if (a.ballot < promised) return Error::PromiseRegression;
        auto& cell = cellOf(a.slot);
        // The cell holds a newer slot, or an older one not yet committed; emptying it would lose
        // something still owed.
        if (!detail::reusable(cell, a.slot)) return Error::WindowOverrun;
        // Same slot and same ballot with a different value is refused; the identical accept
        // re-applies without change.
        if (cell.slot == a.slot && cell.accepted && cell.accepted->ballot == a.ballot &&
            !(cell.accepted->value == a.value))
            return Error::ConflictingValue;
        detail::emptyFor(cell, a.slot);
        // a.ballot is at least the promise here, so this only raises it and keeps accepted ballot
        // at or below promise.
        promised = a.ballot;
        cell.accepted = Accepted<V>{a.value, a.ballot};
        break;
    }
    case WriteKind::commit: {
        const auto& c = write.commit;
        if (c.slot == 0) return Error::InvalidSlot;
        auto& cell = cellOf(c.slot);
        // A commit for a cell still serving another slot is dropped without error. recordCommit
        // delivers such a slot directly in that case.
        if (!detail::reusable(cell, c.slot)) break; // the cell belongs to another slot
        // A repeated identical commit re-applies; a different value for the same slot is refused.
        if (cell.slot == c.slot && cell.committed && !(*cell.committed == c.value))
            return Error::ConflictingCommit;
        detail::emptyFor(cell, c.slot);
        cell.committed = c.value;
        break;
    }
    case WriteKind::trim_anchor: {
        const auto& t = write.trim_anchor;
        // Neither the trim id nor the chosen trim slot may fall.
        if (t.trim_id < anchor.trim_id || t.chosen_trim_slot < anchor.chosen_trim_slot)
            return Error::TrimRegression;
        // A repeated non-zero id must match the stored anchor exactly. Example: with anchor {4,
        // 100, h}, {4, 100, h} passes, {4, 120, h} fails, and {5, 120, h2} replaces it.
        if (t.trim_id == anchor.trim_id && t.trim_id != 0 && !(t == anchor)) return Error::TrimRegression;
        anchor = t;
        break;
    }
    default:
        QD_PANIC("protocol: unknown write kind");
    }
    assertTouched(write);
    return okStatus();
}

template <class V, std::size_t W> Status DurableState<V, W>::replayFold(const Write<V>& write) {
    switch (write.kind) {
    case WriteKind::promise:
        // Replay keeps the highest promise seen instead of refusing a lower one.
        if (promised < write.promise) promised = write.promise;
        break;
    case WriteKind::accept: {
        const auto& a = write.accept;
        // Slot 0 is never written by a running node, so replay treats it as a damaged journal.
        if (a.slot == 0) return Error::CorruptJournal;
        auto& cell = cellOf(a.slot);
        // A newer slot already in the cell makes this record obsolete.
        if (cell.slot > a.slot) break; // stale: the cell moved on to a newer slot
        // An older slot without a commit is no corruption: a node rebuilt
        // above its floor empties such cells without a record, and its
        // later accepts reuse them.
        if (cell.slot == a.slot && cell.accepted && cell.accepted->ballot == a.ballot &&
            !(cell.accepted->value == a.value))
            return Error::CorruptJournal;
        // Unlike apply, an older uncommitted slot is discarded here; the rebuild case in the
        // comment above makes that expected.
        detail::emptyFor(cell, a.slot);
        // Raising the promise to the replayed ballot keeps the stored accepted ballot at or below
        // the promise.
        if (promised < a.ballot) promised = a.ballot;
        cell.accepted = Accepted<V>{a.value, a.ballot};
        break;
    }
    case WriteKind::commit:
    case WriteKind::trim_anchor:
        // Commits and trim anchors get the same rules in replay as in live operation.
        return apply(write);
    default:
        QD_PANIC("protocol: unknown write kind");
    }
    assertTouched(write);
    return okStatus();
}

// ---------------------------------------------------------------- Node

template <class V, std::size_t W>
Status DurableState<V, W>::installTrimAtOpen(std::uint64_t decision_slot, std::uint64_t through_slot,
                                             const Hash& history_hash) {
    // decision_slot is compared against the anchor's trim id; an older decision than the one
    // already stored is refused.
    if (decision_slot < anchor.trim_id) return Error::TrimRegression;
    if (decision_slot == anchor.trim_id) {
        // An equal non-zero decision must agree on the chosen slot and hash. Equal zero means no
        // trim on either side and is accepted.
        if (decision_slot != 0 &&
            (through_slot != anchor.chosen_trim_slot || history_hash != anchor.history_hash))
            return Error::TrimRegression;
        return okStatus();
    }
    // A newer decision goes through apply, which still refuses a chosen trim slot below the stored
    // one.
    return apply(Write<V>::ofTrimAnchor(TrimAnchor{decision_slot, through_slot, history_hash}));
}

// The promised ballot never falls in apply or replayFold, so a write can
// only break the invariants at the cell it touched; checking that cell is
// enough and keeps replay linear in the journal's length.
template <class V, std::size_t W> void DurableState<V, W>::assertTouched(const Write<V>& write) const {
    // Promise and trim-anchor writes leave slot at 0 and skip the check.
    std::uint64_t slot = 0;
    if (write.kind == WriteKind::accept) slot = write.accept.slot;
    if (write.kind == WriteKind::commit) slot = write.commit.slot;
    if (slot == 0) return;
    const auto& cell = cellOf(slot);
    QD_ASSERT(cell.slot % W == slot % W);
    if (cell.accepted) QD_ASSERT(cell.accepted->ballot <= promised);
}

// Full O(W) scan: every occupied cell sits at its own index and holds no accepted ballot above the
// promise.
template <class V, std::size_t W> void DurableState<V, W>::assertValid() const {
    for (std::size_t i = 0; i < W; i++) {
        const auto& cell = cells[i];
        if (cell.slot == 0) continue;
        QD_ASSERT(cell.slot % W == i);
        if (cell.accepted) QD_ASSERT(cell.accepted->ballot <= promised);
    }
}

// ---------------------------------------------------------------- Node: construction

template <class V, class O> ProtocolGated<V, O>::Node::Node() {
    // A null test makes endsLog false for every value until a caller installs one.
    ends_log = EndsLog{nullptr, nullptr};
    membership = Membership{};
    noop = V{};
    id = 0;
    leader_priority = 0;
    voting_member = false;
    // resetVolatile sets role, ballot and campaign state; the slot counters are set after it.
    resetVolatile();
    memory_floor = 0;
    // Slot numbering starts at 1; zero marks an empty cell and is refused as a slot everywhere.
    next_slot = 1;
    leader_base = 1;
    delivered_through = 0;
}

template <class V, class O>
Result<std::unique_ptr<typename ProtocolGated<V, O>::Node>> ProtocolGated<V, O>::Node::create() {
    auto* n = new (std::nothrow) Node;
    if (n == nullptr) return Error::OutOfMemory;
    return std::unique_ptr<Node>(n);
}

// Everything but the durable state, the membership and the identity returns
// to its start: no campaign, no proposals, no recovered values.
template <class V, class O> void ProtocolGated<V, O>::Node::resetVolatile() {
    // Every lead and recovered cell is emptied, so nothing proposed or recovered under an earlier
    // ballot survives.
    for (auto& cell : lead) {
        cell.proposal.reset();
        cell.slot = 0;
        cell.acknowledgements.clear();
    }
    for (auto& cell : recovered) {
        cell.accepted.reset();
        cell.slot = 0;
    }
    // Each peer's resend sweep starts again at cell 0.
    resend_cursor.fill(0);
    ballot = Ballot{};
    highest_observed_round = 0;
    peer_decided_through.fill(0);
    for (auto& e : election)
        e = ElectionPeer{};
    for (auto& seen : promise_seen)
        seen.clear();
    recover_base = 0;
    leader_hint.reset();
    election_ticks = 0;
    heartbeat_ticks = 0;
    resend_ticks = 0;
    // Campaigning stays off until restoreAt turns it on; a learner keeps it off.
    campaign_enabled = false;
    noop_set = false;
    role = Role::follower;
}

template <class V, class O>
Status ProtocolGated<V, O>::Node::restoreCommon(std::uint32_t node_id, const Membership& members,
                                                const DurableState& state, std::uint64_t floor) {
    // The source state is checked before it is copied; a broken state aborts here rather than
    // after the node depends on it.
    QD_ASSERT(members.count >= 1 && members.count <= O::max_members);
    state.assertValid();
    durable.copyFrom(state);
    resetVolatile();
    membership = members;
    id = node_id;
    // The floor never sits below the trim anchor's chosen slot. Example: floor 80 with anchor slot
    // 100 becomes 100.
    floor = std::max(floor, durable.anchor.chosen_trim_slot);
    // A slot at or below the floor is applied by the host; an accepted value
    // without its commit there is no longer owed to anyone.
    std::uint64_t highest = 0;
    for (auto& cell : durable.cells) {
        if (cell.slot == 0) continue;
        // Uncommitted cells at or below the floor are freed; committed ones stay so onLearn can
        // still serve them.
        if (cell.slot <= floor && !cell.committed) {
            cell.accepted.reset();
            cell.slot = 0;
            continue;
        }
        if (cell.accepted || cell.committed) highest = std::max(highest, cell.slot);
    }
    memory_floor = floor;
    delivered_through = floor;
    // Example: floor 100 and highest held slot 104 give next_slot 105; with nothing held above the
    // floor it is 101.
    next_slot = std::max(floor, highest) + 1;
    // leader_base 1 keeps the inherited-prefix gate in propose open until becomeLeader sets a real
    // base.
    leader_base = 1;
    return okStatus();
}

template <class V, class O>
Status ProtocolGated<V, O>::Node::restoreAt(std::uint32_t node_id, const Membership& members,
                                            std::uint32_t priority, const DurableState& state,
                                            std::uint64_t floor) {
    // Membership is checked before restoreCommon changes anything, so a refused restore leaves the
    // node as it was.
    if (!members.contains(node_id)) return Error::NotMember;
    QD_TRY(restoreCommon(node_id, members, state, floor));
    leader_priority = priority;
    voting_member = true;
    campaign_enabled = true;
    assertValid();
    return okStatus();
}

template <class V, class O>
Status ProtocolGated<V, O>::Node::restoreLearner(std::uint32_t node_id, const Membership& members,
                                                 const DurableState& state, std::uint64_t floor) {
    // A learner id must be non-zero and absent from the voting membership, which assertValid
    // checks on every entry point.
    if (node_id == 0) return Error::InvalidNodeId;
    if (members.contains(node_id)) return Error::LearnerIsVoter;
    QD_TRY(restoreCommon(node_id, members, state, floor));
    leader_priority = 0;
    voting_member = false;
    campaign_enabled = false;
    assertValid();
    return okStatus();
}

template <class V, class O>
Status ProtocolGated<V, O>::Node::initWithPriority(std::uint32_t node_id, const Membership& members,
                                                   std::uint32_t priority) {
    if (!members.contains(node_id)) return Error::NotMember;
    // durable is cleared and then passed as its own source; copyFrom's self-check makes that copy
    // a no-op.
    durable.clear();
    return restoreAt(node_id, members, priority, durable, 0);
}

template <class V, class O>
Status ProtocolGated<V, O>::Node::initLearner(std::uint32_t node_id, const Membership& members) {
    if (node_id == 0) return Error::InvalidNodeId;
    if (members.contains(node_id)) return Error::LearnerIsVoter;
    durable.clear();
    return restoreLearner(node_id, members, durable, 0);
}

// The cheap invariants, on entry to and exit from every entry point. The
// per-cell invariants are asserted where a cell is written (claims map a
// slot to its own cell; an accepted ballot is stored only at or below the
// promise, which never falls), and in full by DurableState::assertValid at
// restore.
template <class V, class O> void ProtocolGated<V, O>::Node::assertValid() const {
    // These checks run on entry to and exit from each public step, so a step that breaks them
    // aborts before returning.
    QD_ASSERT(id != 0);
    QD_ASSERT(membership.count >= 1 && membership.count <= O::max_members);
    if (voting_member) {
        QD_ASSERT(membership.contains(id));
    } else {
        QD_ASSERT(!membership.contains(id));
        QD_ASSERT(!campaign_enabled);
    }
    QD_ASSERT(next_slot >= 1);
    // Delivery never lags the memory floor: the floor only moves up to delivered_through, which
    // advanceMemoryFloor enforces.
    QD_ASSERT(memory_floor <= delivered_through);
}

// ---------------------------------------------------------------- Node: common steps

template <class V, class O>
void ProtocolGated<V, O>::Node::sendTo(Effects& effects, std::uint32_t peer, const Message& message) {
    // The envelope names this node as sender; the host routes it by `peer`.
    effects.addMessage(Envelope{message, id, peer});
}

template <class V, class O>
void ProtocolGated<V, O>::Node::broadcastPeers(Effects& effects, const Message& message) {
    // This node is skipped, unlike the prepare loops, which send to every member id.
    for (std::uint32_t peer : membership.idsSlice())
        if (peer != id) sendTo(effects, peer, message);
}

template <class V, class O>
void ProtocolGated<V, O>::Node::sendNack(Effects& effects, std::uint32_t to, const Ballot& rejected) {
    Message m;
    m.kind = MessageKind::nack;
    // The nack carries this node's promise and delivery point, so the rejected sender can step
    // down and the receiver can update its progress record.
    m.nack = Nack{rejected, durable.promised, delivered_through};
    sendTo(effects, to, m);
}

template <class V, class O>
void ProtocolGated<V, O>::Node::sendLearn(Effects& effects, std::uint32_t peer, std::uint64_t from_slot) {
    Message m;
    m.kind = MessageKind::learn;
    // A learn always asks for a full chunk, the most onLearn accepts.
    m.learn = Learn{from_slot, static_cast<std::uint32_t>(chunk_slots)};
    sendTo(effects, peer, m);
}

template <class V, class O>
void ProtocolGated<V, O>::Node::observeLeader(std::uint32_t from, const Ballot& seen) {
    // Hearing a leader resets the election timer. Tracking the highest round makes the next
    // campaign's ballot exceed it.
    leader_hint = from;
    election_ticks = 0;
    highest_observed_round = std::max(highest_observed_round, seen.round);
    // A node whose own ballot differs from the one seen stops leading or preparing.
    if (ballot != seen) role = Role::follower;
}

// A live claim keeps the window's promise: a slot occupies its cell only
// while its predecessor there is chosen and at or below the memory floor
// (the host has persisted and applied it). An empty cell says nothing about
// its predecessor, so a slot more than a window above the floor is refused
// even then; its sender retries once the floor has moved.
template <class V, class O>
bool ProtocolGated<V, O>::Node::liveClaimFree(const DurableCell& cell, std::uint64_t slot) const {
    // Example with floor 100 and window 64: slot 165 is refused outright. Slot 130 may take a cell
    // holding committed slot 66, but not one holding committed slot 120.
    if (slot > detail::saturatingAdd(memory_floor, window_slots)) return false;
    if (!detail::reusable(cell, slot)) return false;
    return cell.slot == 0 || cell.slot == slot || cell.slot <= memory_floor;
}

template <class V, class O>
typename ProtocolGated<V, O>::DurableCell& ProtocolGated<V, O>::Node::claim(std::uint64_t slot) {
    // The caller must have checked the cell; an unowed-loss reuse here is an assertion failure.
    DurableCell& cell = durable.cellOf(slot);
    QD_ASSERT(detail::reusable(cell, slot));
    detail::emptyFor(cell, slot);
    return cell;
}

template <class V, class O> void ProtocolGated<V, O>::Node::emitContiguous(Effects& effects) {
    // The committed list holds a window's worth plus one; what does not fit
    // is delivered by the next step that reaches here.
    while (delivered_through < UINT64_MAX && !effects.committedFull()) {
        std::uint64_t s = delivered_through + 1;
        const DurableCell& cell = durable.cellOf(s);
        // A cell holding another slot, or an uncommitted one, is a gap; nothing beyond it is
        // delivered this step.
        if (cell.slot != s || !cell.committed) break;
        effects.addCommitted(Committed{*cell.committed, s});
        delivered_through = s;
    }
}

template <class V, class O>
Status ProtocolGated<V, O>::Node::sendAccept(Effects& effects, std::uint64_t slot, const V& value) {
    LeadCell& lc = lead[slot % window_slots];
    // Within one ballot a slot is only ever proposed one value; a retry with the same value is
    // allowed.
    if (lc.slot == slot && lc.proposal && !(*lc.proposal == value)) return Error::ConflictingValue;
    DurableCell& cell = durable.cellOf(slot);
    // Checked before lc is touched, so a refusal leaves the lead cell as it was.
    if (!liveClaimFree(cell, slot)) return Error::WindowOverrun;
    if (lc.slot != slot) {
        lc.slot = slot;
        lc.proposal.reset();
    }
    lc.proposal = value;
    lc.acknowledgements.clear();

    // Proposing under a ballot below the node's own promise is an assertion failure; the promise
    // rises to the ballot.
    QD_ASSERT(durable.promised <= ballot);
    durable.promised = ballot;
    // claim empties and retags the same cell that `cell` refers to, so the accepted value lands in
    // the right slot.
    claim(slot);
    cell.accepted = Accepted{value, ballot};
    effects.addWrite(Write::ofAccept(value, ballot, slot));

    // The leader counts its own durable accept as the first acknowledgement.
    int self = membership.positionOf(id);
    QD_ASSERT(self >= 0);
    lc.acknowledgements.insert(static_cast<std::size_t>(self));
    // With a write quorum of one the leader's own accept chooses the value, so it commits before
    // any reply.
    if (membership.write_quorum_size == 1) QD_TRY(recordCommit(effects, slot, value));

    Message m;
    m.kind = MessageKind::accept;
    m.accept = Accept{value, ballot, slot};
    broadcastPeers(effects, m);
    return okStatus();
}

template <class V, class O>
Status ProtocolGated<V, O>::Node::recordCommit(Effects& effects, std::uint64_t slot, const V& value) {
    // Slot 0 is invalid; slots at or below the floor or trim anchor are already delivered and are
    // ignored.
    if (slot == 0) return Error::InvalidSlot;
    if (slot <= memory_floor || slot <= durable.anchor.chosen_trim_slot) return okStatus();
    DurableCell& cell = durable.cellOf(slot);
    // The cell still serves another slot. Only the very next slot in order is delivered, with its
    // commit journalled but not stored in a cell; later slots are left for a resend or learn.
    if (!liveClaimFree(cell, slot)) {
        // The cell still serves another slot; the next slot in order is
        // delivered without storing it.
        if (slot == delivered_through + 1 && !effects.committedFull()) {
            effects.addWrite(Write::ofCommit(value, slot));
            effects.addCommitted(Committed{value, slot});
            delivered_through = slot;
            emitContiguous(effects);
        }
        return okStatus();
    }
    // A repeat of a stored commit re-runs delivery; a different value for the same slot is
    // refused.
    if (cell.slot == slot && cell.committed) {
        if (!(*cell.committed == value)) return Error::ConflictingCommit;
        emitContiguous(effects);
        return okStatus();
    }
    claim(slot).committed = value;
    effects.addWrite(Write::ofCommit(value, slot));
    emitContiguous(effects);
    return okStatus();
}

// ---------------------------------------------------------------- Node: entry points

template <class V, class O>
Result<std::uint64_t> ProtocolGated<V, O>::Node::propose(Effects& effects, const V& value) {
    // Effects are reset first, so every refusal below returns with empty effects.
    effects.reset();
    assertValid();
    if (!voting_member) return Error::NotVoter;
    if (role != Role::leader) return Error::NotLeader;
    // With the gate option set, a new leader refuses proposals until it has delivered every slot
    // below its leader base.
    if (O::gate_proposals_on_inherited_prefix && delivered_through + 1 < leader_base)
        return Error::LeaderCatchingUp;
    // UINT64_MAX is kept unused so next_slot never wraps.
    if (next_slot == UINT64_MAX) return Error::GlobalSlotExhausted;
    // Example: floor 100, window 64, next_slot 165 gives 65 > 64, so the window is full until the
    // floor moves.
    if (next_slot - memory_floor > window_slots) return Error::WindowFull;
    std::uint64_t slot = next_slot;
    // Refuse before taking the slot, so that a refused proposal leaves no
    // trace: no slot consumed, no proposal stored, no promise raised.
    const LeadCell& lc = lead[slot % window_slots];
    if (lc.slot == slot && lc.proposal && !(*lc.proposal == value)) return Error::ConflictingValue;
    if (!liveClaimFree(durable.cellOf(slot), slot)) return Error::WindowOverrun;
    // The checks above repeat sendAccept's, so the slot consumed here is followed by a successful
    // accept.
    next_slot += 1;
    Status sent = sendAccept(effects, slot, value);
    assertValid();
    if (!sent.ok()) return sent.error();
    return slot;
}

template <class V, class O>
Status ProtocolGated<V, O>::Node::step(Effects& effects, const Envelope& envelope) {
    // Each message starts a fresh effects record; its writes must be confirmed before the next
    // step.
    effects.reset();
    assertValid();
    // Messages for another node or from outside the membership are refused before any state
    // changes.
    if (envelope.to != id) return Error::WrongRecipient;
    int pos = membership.positionOf(envelope.from);
    if (pos < 0) return Error::NotMember;

    // The sender's reported progress. A prepare says nothing about it: a
    // candidate's later ranges start far above what it has delivered, and a
    // leader that took that for progress would never resend the slots the
    // candidate still lacks.
    const Message& m = envelope.message;
    // The sender's latest report replaces the earlier one, even when it is
    // lower: a peer that crashed can lose unsynced commits and fall back, and
    // a leader that kept the highest report would never resend what the
    // peer lost. A stale report arriving late costs only a few resends.
    std::optional<std::uint64_t> reported;
    switch (m.kind) {
    case MessageKind::promise_range:
        reported = m.promise_range.chosen_through;
        break;
    case MessageKind::accepted:
        reported = m.accepted.decided_through;
        break;
    case MessageKind::nack:
        reported = m.nack.decided_through;
        break;
    case MessageKind::heartbeat:
        reported = m.heartbeat.decided_through;
        break;
    case MessageKind::learn:
        // A learn from slot s reports s - 1 delivered; a zero from_slot maps to 0 rather than
        // wrapping.
        reported = m.learn.from_slot == 0 ? 0 : m.learn.from_slot - 1;
        break;
    default:
        break;
    }
    // The report overwrites the stored value even when lower, as the comment above explains.
    if (reported) peer_decided_through[static_cast<std::size_t>(pos)] = *reported;

    Status result = okStatus();
    // A learner only accepts commits; every other kind is refused.
    if (!voting_member) {
        if (m.kind != MessageKind::commit) return Error::LearnerMessageForbidden;
        result = onCommit(effects, envelope.from, m.commit);
    } else {
        switch (m.kind) {
        case MessageKind::prepare:
            result = onPrepare(effects, envelope.from, m.prepare);
            break;
        case MessageKind::promise:
            result = onPromise(effects, envelope.from, m.promise);
            break;
        case MessageKind::promise_range:
            result = onPromiseRange(effects, envelope.from, m.promise_range);
            break;
        case MessageKind::accept:
            result = onAccept(effects, envelope.from, m.accept);
            break;
        case MessageKind::accepted:
            result = onAccepted(effects, envelope.from, m.accepted);
            break;
        case MessageKind::commit:
            result = onCommit(effects, envelope.from, m.commit);
            break;
        case MessageKind::learn:
            result = onLearn(effects, envelope.from, m.learn);
            break;
        case MessageKind::nack:
            // Nacks and heartbeats produce no error, so the result stays ok.
            onNack(m.nack);
            break;
        case MessageKind::heartbeat:
            onHeartbeat(effects, envelope.from, m.heartbeat);
            break;
        default:
            QD_PANIC("protocol: unknown message kind");
        }
    }
    assertValid();
    return result;
}

// Effects are reset even for a learner, which then returns with nothing to do.
template <class V, class O> Status ProtocolGated<V, O>::Node::tick(Effects& effects, const V& noop_value) {
    effects.reset();
    assertValid();
    if (!voting_member) return okStatus();
    // Counters saturate at UINT32_MAX instead of wrapping back to zero and restarting the timeout.
    auto bump = [](std::uint32_t& t) {
        if (t != UINT32_MAX) t++;
    };
    bump(election_ticks);
    bump(heartbeat_ticks);
    bump(resend_ticks);

    Status result = okStatus();
    switch (role) {
    case Role::preparing:
        // A preparing node retries resolution until the election timeout, for example after the
        // memory floor has moved. It then starts a new campaign with a higher round if campaigning
        // is enabled.
        if (election_ticks < O::election_timeout_ticks)
            result = maybeResolveChunk(effects);
        else if (campaign_enabled)
            result = startCampaign(effects, noop_value);
        break;
    case Role::follower:
        // A follower that has heard no leader for the timeout campaigns if allowed.
        if (election_ticks >= O::election_timeout_ticks && campaign_enabled)
            result = startCampaign(effects, noop_value);
        break;
    case Role::leader:
        // The heartbeat carries delivered_through, so followers behind it send a learn.
        if (heartbeat_ticks >= O::heartbeat_interval_ticks) {
            heartbeat_ticks = 0;
            Message m;
            m.kind = MessageKind::heartbeat;
            m.heartbeat = Heartbeat{ballot, delivered_through};
            broadcastPeers(effects, m);
        }
        // Each resend round sends each peer at most what resendTo allows per call.
        if (resend_ticks >= O::resend_interval_ticks) {
            resend_ticks = 0;
            for (std::uint32_t peer : membership.idsSlice())
                if (peer != id) resendTo(effects, peer);
        }
        // reset aborts the process when the previous step's writes were added but never confirmed
        // durable. It then empties all four lists by zeroing their counts. The write list is now
        // empty, so nothing is left to confirm and the gate is opened again.
        break;
    }
    assertValid();
    return result;
}

template <class V, class O>
Status ProtocolGated<V, O>::Node::campaign(Effects& effects, const V& noop_value) {
    effects.reset();
    assertValid();
    // Adding any write closes the gate, so messagesSlice aborts until writes_confirmed_ is set
    // again. Messages are never handed out ahead of the writes they depend on.
    if (!voting_member) return Error::NotVoter;
    if (!campaign_enabled) return Error::CampaignDisabled;
    Status result = startCampaign(effects, noop_value);
    assertValid();
    return result;
}

template <class V, class O> void ProtocolGated<V, O>::Node::setCampaignEnabled(bool enabled) {
    // A learner never campaigns.
    campaign_enabled = enabled && voting_member;
    // Disabling abandons a campaign in progress; a current leader keeps leading.
    if (!enabled && role == Role::preparing) role = Role::follower;
}

template <class V, class O>
Status ProtocolGated<V, O>::Node::reconnected(Effects& effects, std::uint32_t peer) {
    effects.reset();
    assertValid();
    // Unknown peers and this node itself are refused. A leader resends to the peer; otherwise a
    // node asks the peer it believes leads for the slots it lacks.
    if (!membership.contains(peer)) return Error::NotMember;
    if (peer == id) return Error::InvalidPeer;
    if (role == Role::leader)
        resendTo(effects, peer);
    else if (leader_hint == peer)
        sendLearn(effects, peer, delivered_through + 1);
    assertValid();
    return okStatus();
}

template <class V, class O>
Status ProtocolGated<V, O>::Node::requestCatchUp(Effects& effects, std::uint64_t from_slot,
                                                 std::uint32_t peer) {
    effects.reset();
    // Only promise and accept writes need the barrier. A step whose writes are only commits or
    // trim anchors, or that has no writes, returns false.
    assertValid();
    // A peer outside the membership is silently ignored; the result is ok either way.
    if (membership.contains(peer)) sendLearn(effects, peer, from_slot);
    assertValid();
    return okStatus();
}

template <class V, class O>
Status ProtocolGated<V, O>::Node::learnChosen(Effects& effects, std::uint32_t from, std::uint64_t slot,
                                              const V& value) {
    effects.reset();
    assertValid();
    // Only learners take chosen values this way. Voters get them through commits in step.
    if (voting_member) return Error::NotLearner;
    if (!membership.contains(from)) return Error::NotMember;
    // The source is treated as leader, and the election timer reset as on a commit.
    leader_hint = from;
    election_ticks = 0;
    Status result = recordCommit(effects, slot, value);
    assertValid();
    return result;
}

template <class V, class O>
Status ProtocolGated<V, O>::Node::installChosenTrim(Effects& effects, std::uint64_t trim_id,
                                                    std::uint64_t chosen_trim_slot,
                                                    const Hash& history_hash) {
    // A trim may not reach past what this node has delivered.
    if (chosen_trim_slot > delivered_through) return Error::InvalidSlot;
    // An equal or older trim id is ignored without error, so a repeated install is harmless.
    if (trim_id <= durable.anchor.trim_id) return okStatus();
    if (chosen_trim_slot < durable.anchor.chosen_trim_slot) return Error::TrimRegression;
    // The anchor is updated in memory and journalled in the same call; unlike the other entry
    // points, effects are not reset here.
    durable.anchor = TrimAnchor{trim_id, chosen_trim_slot, history_hash};
    effects.addWrite(Write::ofTrimAnchor(durable.anchor));
    return okStatus();
}

template <class V, class O> Status ProtocolGated<V, O>::Node::advanceMemoryFloor(std::uint64_t floor) {
    // The floor only rises, and never past delivered_through; a lower value is ignored.
    if (floor > delivered_through) return Error::InvalidSlot;
    memory_floor = std::max(memory_floor, floor);
    return okStatus();
}

template <class V, class O> const V* ProtocolGated<V, O>::Node::committedAt(std::uint64_t slot) const {
    // The pointer refers into the durable cell. A later step that reuses the cell for another slot
    // changes what it points at.
    if (slot == 0) return nullptr;
    const DurableCell& cell = durable.cellOf(slot);
    if (cell.slot != slot || !cell.committed) return nullptr;
    return &*cell.committed;
}

// ---------------------------------------------------------------- Node: acceptor and leader handlers

template <class V, class O>
Status ProtocolGated<V, O>::Node::onAccept(Effects& effects, std::uint32_t from, const Accept& accept) {
    if (accept.slot == 0) return Error::InvalidSlot;
    // A slot at or below the memory floor (or the trim anchor) is delivered
    // and applied here; accepting it again would only leave an unchosen
    // value behind in a cell the node considers free.
    if (accept.slot <= durable.anchor.chosen_trim_slot || accept.slot <= memory_floor) return okStatus();
    // A ballot below the promise is answered with a nack carrying the promise.
    if (O::planted_bug != PlantedBug::skip_promise_check && accept.ballot < durable.promised) {
        sendNack(effects, from, accept.ballot);
        return okStatus();
    }
    DurableCell& cell = durable.cellOf(accept.slot);
    // A cell still owed to another slot, or a slot past the window, is dropped silently; the
    // leader's resend retries later.
    if (!liveClaimFree(cell, accept.slot)) return okStatus();

    Message reply;
    reply.kind = MessageKind::accepted;
    reply.accepted = AcceptedMessage{accept.ballot, accept.slot, delivered_through};
    // A repeat of the accepted ballot is acknowledged again without a new write, so a lost reply
    // costs nothing.
    if (cell.slot == accept.slot && cell.accepted && cell.accepted->ballot == accept.ballot) {
        if (!(cell.accepted->value == accept.value)) return Error::ConflictingValue;
        sendTo(effects, from, reply);
        return okStatus();
    }
    claim(accept.slot);
    // The promise never falls, even where the planted bug lets a lower
    // ballot through.
    if (durable.promised < accept.ballot) durable.promised = accept.ballot;
    cell.accepted = Accepted{accept.value, accept.ballot};
    // Accepting from a sender makes it the known leader and resets the election timer.
    observeLeader(from, accept.ballot);
    effects.addWrite(Write::ofAccept(accept.value, accept.ballot, accept.slot));
    sendTo(effects, from, reply);
    return okStatus();
}

template <class V, class O>
Status ProtocolGated<V, O>::Node::onAccepted(Effects& effects, std::uint32_t from,
                                             const AcceptedMessage& accepted) {
    // Only the current leader counts acknowledgements, and only for its current ballot.
    if (role != Role::leader || accepted.ballot != ballot) return okStatus();
    if (accepted.slot == 0) return Error::InvalidSlot;
    LeadCell& lc = lead[accepted.slot % window_slots];
    int pos = membership.positionOf(from);
    // Replies for a slot the lead cell no longer tracks, or from a non-member, are ignored.
    if (lc.slot != accepted.slot || pos < 0) return okStatus();
    lc.acknowledgements.insert(static_cast<std::size_t>(pos));
    // The acknowledgement set is keyed by member position, so duplicate replies count once.
    if (lc.acknowledgements.count() < membership.write_quorum_size) return okStatus();
    const DurableCell& cell = durable.cellOf(accepted.slot);
    // Once committed, further acknowledgements cause no second commit or broadcast.
    if (cell.slot == accepted.slot && cell.committed) return okStatus();
    if (!lc.proposal) return Error::MissingProposedValue;
    V value = *lc.proposal;
    // The commit is recorded and journalled locally before it is broadcast.
    QD_TRY(recordCommit(effects, accepted.slot, value));
    Message m;
    m.kind = MessageKind::commit;
    m.commit = Commit{value, accepted.slot};
    broadcastPeers(effects, m);
    return okStatus();
}

template <class V, class O>
Status ProtocolGated<V, O>::Node::onCommit(Effects& effects, std::uint32_t from, const Commit& commit) {
    // A leader keeps naming itself: the commits it receives answer its own
    // learn requests for the prefix it inherited.
    if (role != Role::leader) leader_hint = from;
    // Any commit resets the election timer, including one answering this node's own learn.
    election_ticks = 0;
    return recordCommit(effects, commit.slot, commit.value);
}

template <class V, class O>
Status ProtocolGated<V, O>::Node::onLearn(Effects& effects, std::uint32_t from, const Learn& learn) {
    // Count must be between 1 and chunk_slots.
    if (learn.from_slot == 0 || learn.count == 0 || learn.count > chunk_slots) return Error::InvalidSlot;
    std::uint64_t last = detail::saturatingAdd(learn.from_slot, learn.count - 1);
    // Slots at or below the floor are left to the host. Example: from 90, count 32, floor 100
    // gives last 121 and a host request for slots 90 to 100, 11 slots.
    if (learn.from_slot <= memory_floor) {
        std::uint64_t through = std::min(last, memory_floor);
        effects.addRequest(HostRequest{HostRequestKind::serve_range, learn.from_slot, from,
                                       static_cast<std::uint32_t>(through - learn.from_slot + 1)});
    }
    // The range covers at most one wrap of the window; visiting the wrapped
    // part first keeps cell order.
    std::uint64_t n = last - learn.from_slot + 1;
    std::size_t first_index = learn.from_slot % window_slots;
    std::uint64_t before_wrap = std::min<std::uint64_t>(n, window_slots - first_index);
    auto sendIfCommitted = [&](std::uint64_t s) {
        const DurableCell& cell = durable.cellOf(s);
        if (cell.slot != s || !cell.committed) return;
        Message m;
        m.kind = MessageKind::commit;
        m.commit = Commit{*cell.committed, s};
        sendTo(effects, from, m);
    };
    for (std::uint64_t k = before_wrap; k < n; k++)
        sendIfCommitted(learn.from_slot + k);
    for (std::uint64_t k = 0; k < before_wrap; k++)
        sendIfCommitted(learn.from_slot + k);
    return okStatus();
}

template <class V, class O>
void ProtocolGated<V, O>::Node::onHeartbeat(Effects& effects, std::uint32_t from,
                                            const Heartbeat& heartbeat) {
    // A heartbeat below the promise gets a nack so a stale leader steps down.
    if (heartbeat.ballot < durable.promised) {
        sendNack(effects, from, heartbeat.ballot);
        return;
    }
    // A higher ballot than the promise is ignored; heartbeats never raise the promise.
    if (heartbeat.ballot != durable.promised) return;
    observeLeader(from, heartbeat.ballot);
    // A leader ahead of this node is asked for the next chunk.
    if (heartbeat.decided_through > delivered_through) sendLearn(effects, from, delivered_through + 1);
}

template <class V, class O> void ProtocolGated<V, O>::Node::onNack(const Nack& nack) {
    // Nacks for a ballot this node no longer uses are ignored.
    if (nack.rejected != ballot) return;
    // A higher promise makes this node a follower, names the promiser as leader, and raises the
    // round its next campaign must exceed.
    if (ballot < nack.promised) {
        role = Role::follower;
        leader_hint = nack.promised.node;
        highest_observed_round = std::max(highest_observed_round, nack.promised.round);
    }
}

// One call visits at most one full sweep of the window from the peer's cursor and sends at most 64
// messages. The cursor is saved so the next call resumes where this one stopped.
template <class V, class O> void ProtocolGated<V, O>::Node::resendTo(Effects& effects, std::uint32_t peer) {
    int pos = membership.positionOf(peer);
    if (pos < 0) return;
    const std::uint64_t decided = peer_decided_through[static_cast<std::size_t>(pos)];
    std::uint32_t index = resend_cursor[static_cast<std::size_t>(pos)];
    constexpr std::size_t max_resent = 64;
    std::size_t sent = 0;
    for (std::size_t visited = 0; visited < window_slots && sent < max_resent; visited++) {
        const DurableCell& cell = durable.cells[index];
        // Only occupied cells above the peer's reported progress and above the trim anchor are
        // resent.
        if (cell.slot != 0 && cell.slot > decided && cell.slot > durable.anchor.chosen_trim_slot) {
            Message m;
            if (cell.committed) {
                m.kind = MessageKind::commit;
                m.commit = Commit{*cell.committed, cell.slot};
                sendTo(effects, peer, m);
                sent++;
            } else if (lead[index].slot == cell.slot && lead[index].proposal) {
                m.kind = MessageKind::accept;
                m.accept = Accept{*lead[index].proposal, ballot, cell.slot};
                sendTo(effects, peer, m);
                sent++;
            }
        }
        index = static_cast<std::uint32_t>((index + 1) % window_slots);
    }
    resend_cursor[static_cast<std::size_t>(pos)] = index;
}

// ---------------------------------------------------------------- Node: elections and recovery

template <class V, class O>
Status ProtocolGated<V, O>::Node::startCampaign(Effects& effects, const V& noop_value) {
    // The new round exceeds every round this node has used, promised or observed.
    std::uint64_t round = std::max({ballot.round, durable.promised.round, highest_observed_round});
    // No higher round exists, so the campaign is refused and the state is left unchanged.
    if (round == UINT64_MAX) return Error::BallotExhausted;
    ballot = Ballot{round + 1, leader_priority, id};
    role = Role::preparing;
    leader_hint.reset();
    noop = noop_value;
    noop_set = true;
    election_ticks = 0;
    // Proposals and recovered values from an earlier ballot are discarded; the first-proposal rule
    // applies per campaign.
    for (auto& cell : lead) {
        cell.proposal.reset();
        cell.slot = 0;
        cell.acknowledgements.clear();
    }
    for (auto& cell : recovered) {
        cell.accepted.reset();
        cell.slot = 0;
    }
    for (auto& e : election)
        e = ElectionPeer{};
    for (auto& seen : promise_seen)
        seen.clear();
    // Recovery starts just above what this node has delivered.
    recover_base = delivered_through + 1;
    Message m;
    m.kind = MessageKind::prepare;
    m.prepare = Prepare{ballot, recover_base};
    // Unlike broadcastPeers, the loop includes this node's own id, so it also answers its own
    // prepare as an acceptor.
    for (std::uint32_t peer : membership.idsSlice())
        sendTo(effects, peer, m);
    return okStatus();
}

template <class V, class O>
Status ProtocolGated<V, O>::Node::onPrepare(Effects& effects, std::uint32_t from, const Prepare& prepare) {
    // A prepare below the promise is nacked and leaves the promise unchanged.
    if (prepare.ballot < durable.promised) {
        sendNack(effects, from, prepare.ballot);
        return okStatus();
    }
    if (prepare.first == 0) return Error::InvalidSlot;
    // An equal ballot was already promised durably, so no second write is added.
    if (prepare.ballot != durable.promised) {
        durable.promised = prepare.ballot;
        effects.addWrite(Write::ofPromise(prepare.ballot));
    }
    observeLeader(from, prepare.ballot);
    const std::uint64_t first = prepare.first;
    // Example: first 101 with chunk_slots 32 gives last 132.
    const std::uint64_t last = detail::saturatingAdd(first, chunk_slots - 1);
    bool more = false;
    std::uint32_t count = 0;
    for (const DurableCell& cell : durable.cells) {
        // Empty cells, slots below the range and slots within the trim anchor are not reported.
        if (cell.slot == 0 || cell.slot < first || cell.slot <= durable.anchor.chosen_trim_slot) continue;
        // A held slot above the range only sets `more`; it is reported in a later range.
        if (cell.slot > last) {
            more = true;
            continue;
        }
        Message m;
        m.kind = MessageKind::promise;
        if (cell.accepted) {
            m.promise = Promise{*cell.accepted, prepare.ballot, cell.slot};
        } else if (cell.committed) {
            // A committed value without an accepted one is reported with the zero ballot, which
            // the candidate reads as chosen.
            m.promise = Promise{Accepted{*cell.committed, Ballot{}}, prepare.ballot, cell.slot};
        } else {
            continue;
        }
        sendTo(effects, from, m);
        count++;
    }
    Message m;
    m.kind = MessageKind::promise_range;
    // The summary carries the count of promises just sent, letting the candidate tell when this
    // responder's answers are complete.
    m.promise_range =
        PromiseRange{prepare.ballot, durable.anchor, delivered_through, first, last, count, more};
    sendTo(effects, from, m);
    return okStatus();
}

template <class V, class O>
Status ProtocolGated<V, O>::Node::onPromise(Effects& effects, std::uint32_t from, const Promise& promise) {
    // Promises for another ballot, or arriving when not preparing, are ignored.
    if (role != Role::preparing || promise.ballot != ballot) return okStatus();
    const std::uint64_t chunk_end = detail::saturatingAdd(recover_base, chunk_slots - 1);
    // A promise outside the current range is dropped, for example one delayed from a range already
    // settled.
    if (promise.slot < recover_base || promise.slot > chunk_end) return okStatus();
    int pos = membership.positionOf(from);
    if (pos < 0) return okStatus();
    const std::size_t index = promise.slot % window_slots;
    auto& seen = promise_seen[static_cast<std::size_t>(pos)];
    // promise_seen counts each slot once per responder even if its promise arrives twice.
    if (!seen.contains(index)) {
        seen.insert(index);
        election[static_cast<std::size_t>(pos)].received_in_range++;
    }
    RecoveredCell& rc = recovered[index];
    // A cell reused for a new slot drops the value recovered for the old one.
    if (rc.slot != promise.slot) {
        rc.slot = promise.slot;
        rc.accepted.reset();
    }
    bool replace;
    // The first report for a slot is kept. Otherwise a report replaces the kept one only with a
    // higher ballot, so the highest-ballot value wins.
    if (!rc.accepted)
        replace = true;
    else if (O::planted_bug == PlantedBug::recovery_lowest_ballot)
        replace = promise.accepted.ballot < rc.accepted->ballot;
    else
        replace = rc.accepted->ballot < promise.accepted.ballot;
    if (replace) rc.accepted = promise.accepted;
    return maybeResolveChunk(effects);
}

template <class V, class O>
Status ProtocolGated<V, O>::Node::onPromiseRange(Effects& effects, std::uint32_t from,
                                                 const PromiseRange& range) {
    if (role != Role::preparing || range.ballot != ballot) return okStatus();
    // More promises than a range holds, or an inverted range, is a malformed summary.
    if (range.accepted_count > chunk_slots || range.last < range.first) return Error::InvalidPromise;
    int pos = membership.positionOf(from);
    if (pos < 0) return okStatus();
    ElectionPeer& peer = election[static_cast<std::size_t>(pos)];
    // Trim and chosen progress are kept from any range's summary, even one for an earlier range.
    if (range.anchor.chosen_trim_slot > peer.anchor.chosen_trim_slot) peer.anchor = range.anchor;
    peer.chosen_through = std::max(peer.chosen_through, range.chosen_through);
    // Only a description of the current range can complete it.
    if (range.first != recover_base) return okStatus();
    peer.range_first = range.first;
    peer.range_last = range.last;
    peer.expected_in_range = range.accepted_count;
    peer.range_described = true;
    peer.more = range.more;
    return maybeResolveChunk(effects);
}

template <class V, class O> typename ProtocolGated<V, O>::Fences ProtocolGated<V, O>::Node::fences() const {
    // Starts from this node's own trim and delivery, then raises both to the highest any responder
    // reported.
    Fences f{durable.anchor.chosen_trim_slot, delivered_through, std::nullopt};
    for (std::size_t pos = 0; pos < membership.count; pos++) {
        f.trim = std::max(f.trim, election[pos].anchor.chosen_trim_slot);
        f.chosen = std::max(f.chosen, election[pos].chosen_through);
    }
    for (std::size_t pos = 0; pos < membership.count; pos++) {
        // The first member reporting the highest chosen point is chosen as the learn source; none
        // is picked if this node is already there.
        if (election[pos].chosen_through == f.chosen && f.chosen > delivered_through) {
            f.chosen_peer = membership.ids[pos];
            break;
        }
    }
    return f;
}

// The highest occupied slot with any value, or 0 when nothing is held.
template <class V, class O> std::uint64_t ProtocolGated<V, O>::Node::highestHeldSlot() const {
    std::uint64_t highest = 0;
    for (const DurableCell& cell : durable.cells)
        if (cell.slot != 0 && (cell.accepted || cell.committed)) highest = std::max(highest, cell.slot);
    return highest;
}

template <class V, class O> bool ProtocolGated<V, O>::Node::endsLog(const V& value) const {
    // With no test installed no value ends the log.
    return ends_log.test != nullptr && ends_log.test(ends_log.context, value);
}

template <class V, class O> Status ProtocolGated<V, O>::Node::maybeResolveChunk(Effects& effects) {
    std::size_t complete = 0;
    bool any_more = false;
    for (std::size_t pos = 0; pos < membership.count; pos++) {
        const ElectionPeer& peer = election[pos];
        // A responder is complete once it has described this range and every promise it counted
        // has arrived.
        if (!peer.range_described || peer.received_in_range < peer.expected_in_range) continue;
        complete++;
        any_more = any_more || peer.more;
    }
    // Resolution waits for a read quorum of complete responders.
    if (complete < membership.read_quorum_size) return okStatus();
    if (!noop_set) return Error::MissingNoop;

    const Fences f = fences();
    const std::uint64_t fence = std::max(f.trim, f.chosen);
    // Example: trim 90, chosen 105, recover_base 101 give start 106, since slots up to 105 are
    // already chosen.
    const std::uint64_t start = std::max(detail::saturatingAdd(fence, 1), recover_base);
    std::uint64_t highest = std::max(highestHeldSlot(), fence);
    for (const RecoveredCell& rc : recovered)
        if (rc.slot != 0 && rc.accepted) highest = std::max(highest, rc.slot);
    const std::uint64_t chunk_end = detail::saturatingAdd(recover_base, chunk_slots - 1);
    // A slot held beyond this range needs another range even when no
    // responder reported more; otherwise it would lie below the leader base
    // with no one to settle it.
    const bool continues = any_more || highest > chunk_end;
    // Without continuation the range ends at the highest held slot. Example: recover_base 101,
    // chunk 32, highest 110 and no `more` give limit 110 rather than 132.
    const std::uint64_t limit = continues ? chunk_end : highest;
    const std::uint64_t window_end = detail::saturatingAdd(memory_floor, window_slots);
    // Proposals never pass floor plus window. Example: floor 100, window 64 caps end at 164.
    const std::uint64_t end = std::min(limit, window_end);

    // A value that ends the log (the log layer's stop sign) ends recovery
    // too: nothing after it is ever proposed, so nothing after it can be
    // chosen once it is.
    bool ended = false;
    // s becomes 0 after UINT64_MAX, which ends the loop instead of wrapping to slot 1.
    for (std::uint64_t s = start; s <= end && s != 0 && !ended; s = s == UINT64_MAX ? 0 : s + 1) {
        const DurableCell& cell = durable.cellOf(s);
        Message m;
        m.kind = MessageKind::commit;
        // A value this node already holds as committed is only rebroadcast, not recorded again.
        if (cell.slot == s && cell.committed) {
            m.commit = Commit{*cell.committed, s};
            broadcastPeers(effects, m);
            ended = endsLog(*cell.committed);
            continue;
        }
        const RecoveredCell& rc = recovered[s % window_slots];
        V value;
        // A zero ballot means a responder holds the value as chosen, so it is committed without a
        // new accept round.
        if (rc.slot == s && rc.accepted && rc.accepted->ballot.isZero()) {
            value = rc.accepted->value;
            QD_TRY(recordCommit(effects, s, value));
            m.commit = Commit{value, s};
            broadcastPeers(effects, m);
            ended = endsLog(value);
            continue;
        }
        // Within one campaign a slot's first proposal stands: promises that
        // arrive after it (while the window holds resolution back) cannot
        // change the value already sent under this ballot.
        const LeadCell& lc = lead[s % window_slots];
        // The campaign's earlier proposal for the slot comes first, then the highest-ballot
        // recovered value, then the no-op.
        if (O::planted_bug != PlantedBug::recovery_repropose && lc.slot == s && lc.proposal)
            value = *lc.proposal;
        else if (rc.slot == s && rc.accepted)
            value = rc.accepted->value;
        else
            value = noop;
        QD_TRY(sendAccept(effects, s, value));
        ended = endsLog(value);
    }

    // When a responder has chosen past this node, the node asks it for the slots it lacks.
    if (f.chosen > delivered_through && f.chosen_peer)
        sendLearn(effects, *f.chosen_peer, delivered_through + 1);

    // With window_end below limit, nothing changes here; a later tick retries once the floor has
    // moved.
    if (ended) {
        becomeLeader(effects);
    } else if (window_end >= limit) {
        if (continues)
            beginNextRange(effects);
        else
            becomeLeader(effects);
    }
    return okStatus();
}

template <class V, class O> void ProtocolGated<V, O>::Node::beginNextRange(Effects& effects) {
    // Each new range starts one chunk higher. The per-range counts are cleared, but trim and
    // chosen progress stay.
    recover_base = detail::saturatingAdd(recover_base, chunk_slots);
    for (auto& peer : election) {
        peer.range_first = 0;
        peer.range_last = 0;
        peer.expected_in_range = 0;
        peer.received_in_range = 0;
        peer.range_described = false;
        peer.more = false;
    }
    for (auto& seen : promise_seen)
        seen.clear();
    Message m;
    m.kind = MessageKind::prepare;
    m.prepare = Prepare{ballot, recover_base};
    for (std::uint32_t peer : membership.idsSlice())
        sendTo(effects, peer, m);
}

// The base is one above the highest chosen, trimmed or held slot. next_slot only rises, so slots
// this node already used are never reused.
template <class V, class O> void ProtocolGated<V, O>::Node::becomeLeader(Effects& effects) {
    role = Role::leader;
    leader_hint = id;
    const Fences f = fences();
    const std::uint64_t base = std::max({f.chosen, f.trim, highestHeldSlot()}) + 1;
    next_slot = std::max(next_slot, base);
    leader_base = next_slot;
    emitContiguous(effects);
}

} // namespace quend::protocol
