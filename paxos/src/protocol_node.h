// The node's construction and the steps its handlers share: restore from a
// replayed durable state, the cheap invariants checked around every entry
// point, sending, the window's claim rule, proposing a slot, and recording a
// commit with in-order delivery. Where a step changes a durable cell it adds
// the matching write to the step's effects, so that what the host persists
// and what the node holds cannot drift; restore alone empties cells at or
// below the floor without one, which replay tolerates. Included by
// protocol.h only.
#pragma once

#include <algorithm>

#include "base/saturating.h"

namespace quend::protocol {

// ---------------------------------------------------------------- Node: construction

template <class V, class O> ProtocolGated<V, O>::Node::Node() {
    ends_log = EndsLog{nullptr, nullptr};
    membership = Membership{};
    noop = V{};
    id = 0;
    leader_priority = 0;
    voting_member = false;
    resetVolatile();
    memory_floor = 0;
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
template <class V, class O> void ProtocolGated<V, O>::Node::clearLeadAndRecovered() {
    for (auto& cell : lead) {
        cell.proposal.reset();
        cell.slot = 0;
        cell.acknowledgements.clear();
    }
    for (auto& cell : recovered) {
        cell.accepted.reset();
        cell.slot = 0;
    }
}

template <class V, class O> void ProtocolGated<V, O>::Node::resetVolatile() {
    clearLeadAndRecovered();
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
    campaign_enabled = false;
    noop_set = false;
    role = Role::follower;
}

template <class V, class O>
Status ProtocolGated<V, O>::Node::restoreCommon(std::uint32_t node_id, const Membership& members,
                                                const DurableState& state, std::uint64_t floor) {
    QD_ASSERT(members.count >= 1 && members.count <= O::max_members);
    state.assertValid();
    durable.copyFrom(state);
    resetVolatile();
    membership = members;
    id = node_id;
    floor = std::max(floor, durable.anchor.chosen_trim_slot);
    // A slot at or below the floor is applied by the host; an accepted value
    // without its commit there is no longer owed to anyone.
    std::uint64_t highest = 0;
    for (auto& cell : durable.cells) {
        if (cell.slot == 0) continue;
        if (cell.slot <= floor && !cell.committed) {
            cell.accepted.reset();
            cell.slot = 0;
            continue;
        }
        if (cell.accepted || cell.committed) highest = std::max(highest, cell.slot);
    }
    memory_floor = floor;
    delivered_through = floor;
    next_slot = std::max(floor, highest) + 1;
    leader_base = 1;
    return okStatus();
}

template <class V, class O>
Status ProtocolGated<V, O>::Node::restoreAt(std::uint32_t node_id, const Membership& members,
                                            std::uint32_t priority, const DurableState& state,
                                            std::uint64_t floor) {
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
    QD_ASSERT(id != 0);
    QD_ASSERT(membership.count >= 1 && membership.count <= O::max_members);
    if (voting_member) {
        QD_ASSERT(membership.contains(id));
    } else {
        QD_ASSERT(!membership.contains(id));
        QD_ASSERT(!campaign_enabled);
    }
    QD_ASSERT(next_slot >= 1);
    QD_ASSERT(memory_floor <= delivered_through);
}

// ---------------------------------------------------------------- Node: common steps

template <class V, class O>
void ProtocolGated<V, O>::Node::sendTo(Effects& effects, std::uint32_t peer, const Message& message) {
    effects.addMessage(Envelope{message, id, peer});
}

template <class V, class O>
void ProtocolGated<V, O>::Node::broadcastPeers(Effects& effects, const Message& message) {
    for (std::uint32_t peer : membership.idsSlice())
        if (peer != id) sendTo(effects, peer, message);
}

template <class V, class O>
void ProtocolGated<V, O>::Node::sendNack(Effects& effects, std::uint32_t to, const Ballot& rejected) {
    sendTo(effects, to, Message::ofNack(rejected, durable.promised, delivered_through));
}

template <class V, class O>
void ProtocolGated<V, O>::Node::sendLearn(Effects& effects, std::uint32_t peer, std::uint64_t from_slot) {
    sendTo(effects, peer, Message::ofLearn(from_slot, static_cast<std::uint32_t>(chunk_slots)));
}

template <class V, class O> void ProtocolGated<V, O>::Node::noteLeaderContact() {
    if (role == Role::follower) election_ticks = 0;
}

template <class V, class O>
void ProtocolGated<V, O>::Node::observeLeader(std::uint32_t from, const Ballot& seen) {
    leader_hint = from;
    election_ticks = 0;
    highest_observed_round = std::max(highest_observed_round, seen.round);
    if (ballot != seen) role = Role::follower;
}

// A live claim keeps the window's promise: a slot occupies its cell only
// while its predecessor there is chosen and at or below the memory floor
// (the host has persisted and applied it). An empty cell says nothing about
// its predecessor, so a slot more than a window above the floor is refused
// even then; its sender retries once the floor has moved.
template <class V, class O>
bool ProtocolGated<V, O>::Node::liveClaimFree(const DurableCell& cell, std::uint64_t slot) const {
    if (slot > addSaturating(memory_floor, window_slots)) return false;
    if (!detail::reusable(cell, slot)) return false;
    return cell.slot == 0 || cell.slot == slot || cell.slot <= memory_floor;
}

template <class V, class O>
typename ProtocolGated<V, O>::DurableCell& ProtocolGated<V, O>::Node::claim(std::uint64_t slot) {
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
        if (cell.slot != s || !cell.committed) break;
        effects.addCommitted(Committed{*cell.committed, s});
        delivered_through = s;
    }
}

template <class V, class O>
Status ProtocolGated<V, O>::Node::sendAccept(Effects& effects, std::uint64_t slot, const V& value) {
    LeadCell& lc = lead[slot % window_slots];
    if (lc.slot == slot && lc.proposal && !(*lc.proposal == value)) return Error::ConflictingValue;
    DurableCell& cell = durable.cellOf(slot);
    if (!liveClaimFree(cell, slot)) return Error::WindowOverrun;
    if (lc.slot != slot) {
        lc.slot = slot;
        lc.proposal.reset();
    }
    lc.proposal = value;
    lc.acknowledgements.clear();

    QD_ASSERT(durable.promised <= ballot);
    durable.promised = ballot;
    claim(slot);
    cell.accepted = Accepted{value, ballot};
    effects.addWrite(Write::ofAccept(value, ballot, slot));

    int self = membership.positionOf(id);
    QD_ASSERT(self >= 0);
    lc.acknowledgements.insert(static_cast<std::size_t>(self));
    if (membership.write_quorum_size == 1) QD_TRY(recordCommit(effects, slot, value));

    broadcastPeers(effects, Message::ofAccept(value, ballot, slot));
    return okStatus();
}

template <class V, class O>
Status ProtocolGated<V, O>::Node::recordCommit(Effects& effects, std::uint64_t slot, const V& value) {
    if (slot == 0) return Error::InvalidSlot;
    if (slot <= memory_floor || slot <= durable.anchor.chosen_trim_slot) return okStatus();
    DurableCell& cell = durable.cellOf(slot);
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

} // namespace quend::protocol
