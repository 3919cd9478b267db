// The entry points the host drives and the handlers of the acceptor and the
// leader. propose, step, tick, campaign, reconnected, requestCatchUp and
// learnChosen each open the gate of their effects and check the node's
// invariants on entry and exit; installChosenTrim and advanceMemoryFloor work
// within the current step; the handlers run inside step. A refused proposal
// leaves no trace, and an acceptor never takes an accept below its promise
// (only the planted skip_promise_check lets one through). Included by
// protocol.h only.
#pragma once

#include <algorithm>

namespace quend::protocol {

// ---------------------------------------------------------------- Node: entry points

template <class V, class O>
Result<std::uint64_t> ProtocolGated<V, O>::Node::propose(Effects& effects, const V& value) {
    effects.reset();
    assertValid();
    if (!voting_member) return Error::NotVoter;
    if (role != Role::leader) return Error::NotLeader;
    if (O::gate_proposals_on_inherited_prefix && delivered_through + 1 < leader_base)
        return Error::LeaderCatchingUp;
    if (next_slot == UINT64_MAX) return Error::GlobalSlotExhausted;
    if (next_slot - memory_floor > window_slots) return Error::WindowFull;
    std::uint64_t slot = next_slot;
    // Refuse before taking the slot, so that a refused proposal leaves no
    // trace: no slot consumed, no proposal stored, no promise raised.
    const LeadCell& lc = lead[slot % window_slots];
    if (lc.slot == slot && lc.proposal && !(*lc.proposal == value)) return Error::ConflictingValue;
    if (!liveClaimFree(durable.cellOf(slot), slot)) return Error::WindowOverrun;
    next_slot += 1;
    Status sent = sendAccept(effects, slot, value);
    assertValid();
    if (!sent.ok()) return sent.error();
    return slot;
}

template <class V, class O>
Status ProtocolGated<V, O>::Node::step(Effects& effects, const Envelope& envelope) {
    effects.reset();
    assertValid();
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
        reported = m.learn.from_slot == 0 ? 0 : m.learn.from_slot - 1;
        break;
    default:
        break;
    }
    if (reported) peer_decided_through[static_cast<std::size_t>(pos)] = *reported;

    Status result = okStatus();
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

template <class V, class O> Status ProtocolGated<V, O>::Node::tick(Effects& effects, const V& noop_value) {
    effects.reset();
    assertValid();
    if (!voting_member) return okStatus();
    auto bump = [](std::uint32_t& t) {
        if (t != UINT32_MAX) t++;
    };
    bump(election_ticks);
    bump(heartbeat_ticks);
    bump(resend_ticks);

    Status result = okStatus();
    switch (role) {
    case Role::preparing:
        if (election_ticks < O::election_timeout_ticks)
            result = maybeResolveChunk(effects);
        else if (campaign_enabled)
            result = startCampaign(effects, noop_value);
        break;
    case Role::follower:
        if (election_ticks >= O::election_timeout_ticks && campaign_enabled)
            result = startCampaign(effects, noop_value);
        break;
    case Role::leader:
        if (heartbeat_ticks >= O::heartbeat_interval_ticks) {
            heartbeat_ticks = 0;
            broadcastPeers(effects, Message::ofHeartbeat(ballot, delivered_through));
        }
        if (resend_ticks >= O::resend_interval_ticks) {
            resend_ticks = 0;
            for (std::uint32_t peer : membership.idsSlice())
                if (peer != id) resendTo(effects, peer);
        }
        break;
    }
    assertValid();
    return result;
}

template <class V, class O>
Status ProtocolGated<V, O>::Node::campaign(Effects& effects, const V& noop_value) {
    effects.reset();
    assertValid();
    if (!voting_member) return Error::NotVoter;
    if (!campaign_enabled) return Error::CampaignDisabled;
    Status result = startCampaign(effects, noop_value);
    assertValid();
    return result;
}

template <class V, class O> void ProtocolGated<V, O>::Node::setCampaignEnabled(bool enabled) {
    // A learner never campaigns.
    campaign_enabled = enabled && voting_member;
    if (!enabled && role == Role::preparing) role = Role::follower;
}

template <class V, class O>
Status ProtocolGated<V, O>::Node::reconnected(Effects& effects, std::uint32_t peer) {
    effects.reset();
    assertValid();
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
    assertValid();
    if (membership.contains(peer)) sendLearn(effects, peer, from_slot);
    assertValid();
    return okStatus();
}

template <class V, class O>
Status ProtocolGated<V, O>::Node::learnChosen(Effects& effects, std::uint32_t from, std::uint64_t slot,
                                              const V& value) {
    effects.reset();
    assertValid();
    if (voting_member) return Error::NotLearner;
    if (!membership.contains(from)) return Error::NotMember;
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
    if (chosen_trim_slot > delivered_through) return Error::InvalidSlot;
    if (trim_id <= durable.anchor.trim_id) return okStatus();
    if (chosen_trim_slot < durable.anchor.chosen_trim_slot) return Error::TrimRegression;
    durable.anchor = TrimAnchor{trim_id, chosen_trim_slot, history_hash};
    effects.addWrite(Write::ofTrimAnchor(durable.anchor));
    return okStatus();
}

template <class V, class O> Status ProtocolGated<V, O>::Node::advanceMemoryFloor(std::uint64_t floor) {
    if (floor > delivered_through) return Error::InvalidSlot;
    memory_floor = std::max(memory_floor, floor);
    return okStatus();
}

template <class V, class O> const V* ProtocolGated<V, O>::Node::committedAt(std::uint64_t slot) const {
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
    if (O::planted_bug != PlantedBug::skip_promise_check && accept.ballot < durable.promised) {
        sendNack(effects, from, accept.ballot);
        return okStatus();
    }
    DurableCell& cell = durable.cellOf(accept.slot);
    if (!liveClaimFree(cell, accept.slot)) return okStatus();

    const Message reply = Message::ofAccepted(accept.ballot, accept.slot, delivered_through);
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
    observeLeader(from, accept.ballot);
    effects.addWrite(Write::ofAccept(accept.value, accept.ballot, accept.slot));
    sendTo(effects, from, reply);
    return okStatus();
}

template <class V, class O>
Status ProtocolGated<V, O>::Node::onAccepted(Effects& effects, std::uint32_t from,
                                             const AcceptedMessage& accepted) {
    if (role != Role::leader || accepted.ballot != ballot) return okStatus();
    if (accepted.slot == 0) return Error::InvalidSlot;
    LeadCell& lc = lead[accepted.slot % window_slots];
    int pos = membership.positionOf(from);
    if (lc.slot != accepted.slot || pos < 0) return okStatus();
    lc.acknowledgements.insert(static_cast<std::size_t>(pos));
    if (lc.acknowledgements.count() < membership.write_quorum_size) return okStatus();
    const DurableCell& cell = durable.cellOf(accepted.slot);
    if (cell.slot == accepted.slot && cell.committed) return okStatus();
    if (!lc.proposal) return Error::MissingProposedValue;
    V value = *lc.proposal;
    QD_TRY(recordCommit(effects, accepted.slot, value));
    broadcastPeers(effects, Message::ofCommit(value, accepted.slot));
    return okStatus();
}

template <class V, class O>
Status ProtocolGated<V, O>::Node::onCommit(Effects& effects, std::uint32_t from, const Commit& commit) {
    // A leader keeps naming itself: the commits it receives answer its own
    // learn requests for the prefix it inherited.
    if (role != Role::leader) leader_hint = from;
    election_ticks = 0;
    return recordCommit(effects, commit.slot, commit.value);
}

template <class V, class O>
Status ProtocolGated<V, O>::Node::onLearn(Effects& effects, std::uint32_t from, const Learn& learn) {
    if (learn.from_slot == 0 || learn.count == 0 || learn.count > chunk_slots) return Error::InvalidSlot;
    std::uint64_t last = addSaturating(learn.from_slot, learn.count - 1);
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
        sendTo(effects, from, Message::ofCommit(*cell.committed, s));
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
    if (heartbeat.ballot < durable.promised) {
        sendNack(effects, from, heartbeat.ballot);
        return;
    }
    if (heartbeat.ballot != durable.promised) return;
    observeLeader(from, heartbeat.ballot);
    if (heartbeat.decided_through > delivered_through) sendLearn(effects, from, delivered_through + 1);
}

template <class V, class O> void ProtocolGated<V, O>::Node::onNack(const Nack& nack) {
    if (nack.rejected != ballot) return;
    if (ballot < nack.promised) {
        role = Role::follower;
        leader_hint = nack.promised.node;
        highest_observed_round = std::max(highest_observed_round, nack.promised.round);
    }
}

template <class V, class O> void ProtocolGated<V, O>::Node::resendTo(Effects& effects, std::uint32_t peer) {
    int pos = membership.positionOf(peer);
    if (pos < 0) return;
    const std::uint64_t decided = peer_decided_through[static_cast<std::size_t>(pos)];
    std::uint32_t index = resend_cursor[static_cast<std::size_t>(pos)];
    constexpr std::size_t max_resent = 64;
    std::size_t sent = 0;
    for (std::size_t visited = 0; visited < window_slots && sent < max_resent; visited++) {
        const DurableCell& cell = durable.cells[index];
        if (cell.slot != 0 && cell.slot > decided && cell.slot > durable.anchor.chosen_trim_slot) {
            if (cell.committed) {
                sendTo(effects, peer, Message::ofCommit(*cell.committed, cell.slot));
                sent++;
            } else if (lead[index].slot == cell.slot && lead[index].proposal) {
                sendTo(effects, peer, Message::ofAccept(*lead[index].proposal, ballot, cell.slot));
                sent++;
            }
        }
        index = static_cast<std::uint32_t>((index + 1) % window_slots);
    }
    resend_cursor[static_cast<std::size_t>(pos)] = index;
}

} // namespace quend::protocol
