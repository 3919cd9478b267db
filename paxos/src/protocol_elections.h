// Elections and recovery, both sides: the acceptor's answer to a prepare and
// the candidate's campaign. A candidate prepares one range of chunk_slots at a
// time above what it has delivered and settles the range once a read quorum
// has described it completely: a value known chosen is committed; otherwise
// the highest-ballot value reported (or the no-op) is proposed, and within
// one campaign a slot's first proposal stands. Recovery never proposes past
// the window or after a value that ends the log; the candidate leads once
// nothing held lies beyond the settled range. Included by protocol.h only.
#pragma once

#include <algorithm>

namespace quend::protocol {

// ---------------------------------------------------------------- Node: elections and recovery

template <class V, class O>
Status ProtocolGated<V, O>::Node::startCampaign(Effects& effects, const V& noop_value) {
    std::uint64_t round = std::max({ballot.round, durable.promised.round, highest_observed_round});
    if (round == UINT64_MAX) return Error::BallotExhausted;
    ballot = Ballot{round + 1, leader_priority, id};
    role = Role::preparing;
    leader_hint.reset();
    noop = noop_value;
    noop_set = true;
    election_ticks = 0;
    clearLeadAndRecovered();
    for (auto& e : election)
        e = ElectionPeer{};
    for (auto& seen : promise_seen)
        seen.clear();
    recover_base = delivered_through + 1;
    const Message prepare = Message::ofPrepare(ballot, recover_base);
    for (std::uint32_t peer : membership.idsSlice())
        sendTo(effects, peer, prepare);
    return okStatus();
}

template <class V, class O>
Status ProtocolGated<V, O>::Node::onPrepare(Effects& effects, std::uint32_t from, const Prepare& prepare) {
    if (prepare.ballot < durable.promised) {
        sendNack(effects, from, prepare.ballot);
        return okStatus();
    }
    if (prepare.first == 0) return Error::InvalidSlot;
    if (prepare.ballot != durable.promised) {
        durable.promised = prepare.ballot;
        effects.addWrite(Write::ofPromise(prepare.ballot));
    }
    observeLeader(from, prepare.ballot);
    const std::uint64_t first = prepare.first;
    const std::uint64_t last = addSaturating(first, chunk_slots - 1);
    bool more = false;
    std::uint32_t count = 0;
    for (const DurableCell& cell : durable.cells) {
        if (cell.slot == 0 || cell.slot < first || cell.slot <= durable.anchor.chosen_trim_slot) continue;
        if (cell.slot > last) {
            more = true;
            continue;
        }
        if (!cell.accepted && !cell.committed) continue;
        // The zero ballot reports a value this member holds as chosen.
        const Accepted reported = cell.accepted ? *cell.accepted : Accepted{*cell.committed, Ballot{}};
        sendTo(effects, from, Message::ofPromise(reported, prepare.ballot, cell.slot));
        count++;
    }
    sendTo(effects, from,
           Message::ofPromiseRange(
               PromiseRange{prepare.ballot, durable.anchor, delivered_through, first, last, count, more}));
    return okStatus();
}

template <class V, class O>
Status ProtocolGated<V, O>::Node::onPromise(Effects& effects, std::uint32_t from, const Promise& promise) {
    if (role != Role::preparing || promise.ballot != ballot) return okStatus();
    const std::uint64_t chunk_end = addSaturating(recover_base, chunk_slots - 1);
    if (promise.slot < recover_base || promise.slot > chunk_end) return okStatus();
    int pos = membership.positionOf(from);
    if (pos < 0) return okStatus();
    const std::size_t index = promise.slot % window_slots;
    auto& seen = promise_seen[static_cast<std::size_t>(pos)];
    if (!seen.contains(index)) {
        seen.insert(index);
        election[static_cast<std::size_t>(pos)].received_in_range++;
    }
    RecoveredCell& rc = recovered[index];
    if (rc.slot != promise.slot) {
        rc.slot = promise.slot;
        rc.accepted.reset();
    }
    bool replace;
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
    if (range.accepted_count > chunk_slots || range.last < range.first) return Error::InvalidPromise;
    int pos = membership.positionOf(from);
    if (pos < 0) return okStatus();
    ElectionPeer& peer = election[static_cast<std::size_t>(pos)];
    if (range.anchor.chosen_trim_slot > peer.anchor.chosen_trim_slot) peer.anchor = range.anchor;
    peer.chosen_through = std::max(peer.chosen_through, range.chosen_through);
    if (range.first != recover_base) return okStatus();
    peer.range_first = range.first;
    peer.range_last = range.last;
    peer.expected_in_range = range.accepted_count;
    peer.range_described = true;
    peer.more = range.more;
    return maybeResolveChunk(effects);
}

template <class V, class O> typename ProtocolGated<V, O>::Fences ProtocolGated<V, O>::Node::fences() const {
    Fences f{durable.anchor.chosen_trim_slot, delivered_through, std::nullopt};
    for (std::size_t pos = 0; pos < membership.count; pos++) {
        f.trim = std::max(f.trim, election[pos].anchor.chosen_trim_slot);
        f.chosen = std::max(f.chosen, election[pos].chosen_through);
    }
    for (std::size_t pos = 0; pos < membership.count; pos++) {
        if (election[pos].chosen_through == f.chosen && f.chosen > delivered_through) {
            f.chosen_peer = membership.ids[pos];
            break;
        }
    }
    return f;
}

template <class V, class O> std::uint64_t ProtocolGated<V, O>::Node::highestHeldSlot() const {
    std::uint64_t highest = 0;
    for (const DurableCell& cell : durable.cells)
        if (cell.slot != 0 && (cell.accepted || cell.committed)) highest = std::max(highest, cell.slot);
    return highest;
}

template <class V, class O> bool ProtocolGated<V, O>::Node::endsLog(const V& value) const {
    return ends_log.test != nullptr && ends_log.test(ends_log.context, value);
}

template <class V, class O> Status ProtocolGated<V, O>::Node::maybeResolveChunk(Effects& effects) {
    std::size_t complete = 0;
    bool any_more = false;
    for (std::size_t pos = 0; pos < membership.count; pos++) {
        const ElectionPeer& peer = election[pos];
        if (!peer.range_described || peer.received_in_range < peer.expected_in_range) continue;
        complete++;
        any_more = any_more || peer.more;
    }
    if (complete < membership.read_quorum_size) return okStatus();
    if (!noop_set) return Error::MissingNoop;

    const Fences f = fences();
    const std::uint64_t fence = std::max(f.trim, f.chosen);
    const std::uint64_t start = std::max(addSaturating(fence, 1), recover_base);
    std::uint64_t highest = std::max(highestHeldSlot(), fence);
    for (const RecoveredCell& rc : recovered)
        if (rc.slot != 0 && rc.accepted) highest = std::max(highest, rc.slot);
    const std::uint64_t chunk_end = addSaturating(recover_base, chunk_slots - 1);
    // A slot held beyond this range needs another range even when no
    // responder reported more; otherwise it would lie below the leader base
    // with no one to settle it.
    const bool continues = any_more || highest > chunk_end;
    const std::uint64_t limit = continues ? chunk_end : highest;
    const std::uint64_t window_end = addSaturating(memory_floor, window_slots);
    const std::uint64_t end = std::min(limit, window_end);

    // A value that ends the log (the log layer's stop sign) ends recovery
    // too: nothing after it is ever proposed, so nothing after it can be
    // chosen once it is.
    bool ended = false;
    for (std::uint64_t s = start; s <= end && s != 0 && !ended; s = s == UINT64_MAX ? 0 : s + 1) {
        const DurableCell& cell = durable.cellOf(s);
        if (cell.slot == s && cell.committed) {
            broadcastPeers(effects, Message::ofCommit(*cell.committed, s));
            ended = endsLog(*cell.committed);
            continue;
        }
        const RecoveredCell& rc = recovered[s % window_slots];
        V value;
        if (rc.slot == s && rc.accepted && rc.accepted->ballot.isZero()) {
            value = rc.accepted->value;
            QD_TRY(recordCommit(effects, s, value));
            broadcastPeers(effects, Message::ofCommit(value, s));
            ended = endsLog(value);
            continue;
        }
        // Within one campaign a slot's first proposal stands: promises that
        // arrive after it (while the window holds resolution back) cannot
        // change the value already sent under this ballot.
        const LeadCell& lc = lead[s % window_slots];
        if (O::planted_bug != PlantedBug::recovery_repropose && lc.slot == s && lc.proposal)
            value = *lc.proposal;
        else if (rc.slot == s && rc.accepted)
            value = rc.accepted->value;
        else
            value = noop;
        QD_TRY(sendAccept(effects, s, value));
        ended = endsLog(value);
    }

    if (f.chosen > delivered_through && f.chosen_peer)
        sendLearn(effects, *f.chosen_peer, delivered_through + 1);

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
    recover_base = addSaturating(recover_base, chunk_slots);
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
    const Message prepare = Message::ofPrepare(ballot, recover_base);
    for (std::uint32_t peer : membership.idsSlice())
        sendTo(effects, peer, prepare);
}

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
