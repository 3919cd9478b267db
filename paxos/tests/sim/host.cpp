// The model host's handling of the log's effects and its entry points:
// messages that reach a member, ticks, client commands, stop signs and
// trims. The order of handleEffects is the node's order of handling one
// step (host.h states it in full); keep the two the same, or the
// simulation checks a host that does not exist. A crash point sits between
// any two host steps, never inside one.
#include "host.h"

#include <algorithm>
#include <cstdio>

#include "sim_text.h"

namespace quend::sim {

namespace {

using protocol::MessageKind;

// A hash over a member's applied history, standing in for the node's
// history hash in trim commands: equal histories give equal hashes.
protocol::Hash historyHash(const std::vector<std::vector<uint8_t>>& history, uint64_t through) {
    // A 64-bit state takes each byte of slots 0 .. through-1 in turn: xor in the byte, then
    // multiply. `through` must not exceed history.size().
    uint64_t h = 0xcbf29ce484222325ULL;
    for (uint64_t s = 0; s < through; s++)
        for (uint8_t b : history[s])
            h = (h ^ b) * 0x100000001b3ULL;
    protocol::Hash out{};
    // The 32-byte hash repeats the 8 bytes of h four times, low byte first.
    for (int i = 0; i < 32; i++)
        out[static_cast<size_t>(i)] = static_cast<uint8_t>(h >> (8 * (i % 8)));
    return out;
}

} // namespace

std::vector<uint8_t> encodeEntryBytes(const replicated_log::EntryType& entry) {
    // The entry is encoded into a buffer of the maximum entry size, and only the first out.offset
    // bytes are returned.
    std::array<uint8_t, types::max_entry_size> buffer;
    types::Cursor out(buffer);
    types::encodeEntry(entry, out);
    return {buffer.begin(), buffer.begin() + out.offset};
}

SimBallot simBallot(const protocol::Ballot& b) { return SimBallot{b.round, b.priority, b.node}; }

// ------------------------------------------------------------------- setup

template <class O>
Hosts<O>::Hosts(const SimOptions& options, Bug host_bug) : options_(options), host_bug_(host_bug) {
    // Every member, voter or learner, gets its own log node and effects buffer; a failed create
    // stops the simulation through the assertion.
    const uint32_t n = options.voters + options.learners;
    members.resize(n);
    for (uint32_t i = 0; i < n; i++) {
        auto node = LogNode::create();
        auto effects = Effects::create();
        QD_ASSERT(node.ok() && effects.ok());
        members[i].log = std::move(node).value();
        members[i].effects = std::move(effects).value();
    }
    auto scratch = DurableState::create();
    QD_ASSERT(scratch.ok());
    scratch_ = std::move(scratch).value();
    // The noop is encoded once here and handed to the checker at the start of each run.
    noop_bytes_ = encodeEntryBytes(Entry::noop());
}

template <class O> void Hosts<O>::begin(uint64_t seed) {
    prng = Prng(seed);
    events.clear();
    stats = RunStats{};
    nonce_ = 0;
    now = 0;
    chaotic = true;
    crash_point_per_mille = 0;
    net.clear();
    net.reliable = false;
    // The checker is reset before plan(), so configuration 1's voters are registered in the fresh
    // run.
    checker.begin(static_cast<uint32_t>(members.size()), noop_bytes_);
    plans_.clear();
    std::vector<uint32_t> voters;
    // Member ids are index + 1, so ids 1..voters are configuration 1's voters and the rest start
    // as learners.
    for (uint32_t i = 0; i < options_.voters; i++)
        voters.push_back(i + 1);
    plan(1, voters);
    events.add("seed %llu: %u voters, %u learners, %s window", static_cast<unsigned long long>(seed),
               options_.voters, options_.learners, windowName(options_.window));
    for (auto& m : members) {
        m.index = static_cast<uint32_t>(&m - members.data());
        m.id = m.index + 1;
        // Priorities 1 to 3 are drawn from the seeded generator in member order, so a replayed
        // seed gives the same priorities.
        m.priority = 1 + static_cast<uint32_t>(prng.below(3));
        m.journal.clear();
        m.journal.configuration_id = 1; // a new journal takes the identity's
        if (backend().plugged()) {
            Status s = backend().create(backend().context, m.index);
            QD_ASSERT(s.ok());
        }
        m.configuration_id = 1;
        m.base_slot = 0;
        m.trim = TrimFile{};
        m.history.clear();
        m.persisted = 0;
        m.commit_record.clear();
        m.ticks = 0;
        m.recovery_probe = 0;
        // Members start dead so that restart() brings each one up through the same path as a later
        // restart.
        m.alive = false;
    }
    for (auto& m : members)
        restart(m);
}

template <class O> void Hosts<O>::plan(uint64_t configuration_id, const std::vector<uint32_t>& voter_ids) {
    // The host keeps member ids, while the checker is given member indexes (id - 1).
    plans_[configuration_id] = voter_ids;
    std::vector<uint32_t> indexes;
    for (uint32_t id : voter_ids)
        indexes.push_back(id - 1);
    checker.addConfiguration(configuration_id, indexes);
}

template <class O> bool Hosts<O>::isVoter(const Member& m) const {
    // Voting is judged against the member's current configuration; plans_.at throws for a
    // configuration that was never planned.
    const auto& ids = plans_.at(m.configuration_id);
    return std::find(ids.begin(), ids.end(), m.id) != ids.end();
}

template <class O> typename Hosts<O>::Membership Hosts<O>::membershipOf(uint64_t configuration_id) {
    auto r = Membership::init(plans_.at(configuration_id));
    QD_ASSERT(r.ok());
    return r.value();
}

template <class O> void Hosts<O>::violate(const char* what, Error error, const Member& m) {
    // A report longer than the buffer is cut short; it keeps its start.
    char text[200];
    // A report longer than the buffer is cut, and the checker keeps the first violation only.
    const int n =
        std::snprintf(text, sizeof text, "node %u: %s failed with %s", m.id, what, errorName(error));
    QD_ASSERT(n > 0);
    checker.fail("%s", text);
}

template <class O> typename Hosts<O>::Entry Hosts<O>::decodeEntry(const std::vector<uint8_t>& bytes) {
    types::ReadCursor in({bytes.data(), bytes.size()});
    auto e = types::decodeEntry(in);
    // Decoding must succeed and consume every byte.
    QD_ASSERT(e.ok() && in.remaining() == 0);
    return std::move(e).value();
}

// ------------------------------------------------------------ entry points

// A message of an older configuration is dropped; one of a newer
// configuration makes the member install the sender's state instead of
// stepping it.
template <class O> void Hosts<O>::receive(Member& to, Member& from, const Msg& msg) {
    // Older-configuration messages are dropped. A newer one triggers a state transfer only while
    // the sender is alive and still ahead; the message itself is never stepped.
    if (msg.configuration_id < to.configuration_id) return;
    if (msg.configuration_id > to.configuration_id) {
        if (from.alive && from.configuration_id > to.configuration_id) transfer(to, from);
        return;
    }
    switch (msg.kind) {
    case MsgKind::core: {
        if (msg.envelope.message.kind == MessageKind::heartbeat)
            to.observed_leader_decided =
                std::max(to.observed_leader_decided, msg.envelope.message.heartbeat.decided_through);
        events.add("t=%llu %u -> %u %s", static_cast<unsigned long long>(now), from.id, to.id,
                   messageText(msg.envelope).c_str());
        Status s = to.log->step(*to.effects, msg.envelope);
        // A failed step is reported and ends this delivery without handling effects.
        if (!s) {
            char what[200];
            std::snprintf(what, sizeof what, "step of %s from %u", messageText(msg.envelope).c_str(),
                          from.id);
            return violate(what, s.error(), to);
        }
        afterEntry(to);
        break;
    }
    case MsgKind::learner_commit: {
        // Commits sent to learners are ignored once the receiver is a voter in its configuration.
        if (isVoter(to)) return;
        Status s = to.log->learnChosen(*to.effects, from.id, msg.slot, msg.envelope.message.commit.value);
        if (!s) return violate("learnChosen", s.error(), to);
        afterEntry(to);
        break;
    }
    case MsgKind::learner_heartbeat:
        // A learner answers with its history size, which is the count of slots it has applied.
        if (!isVoter(to)) sendHost(to, from.index, MsgKind::learner_progress, to.history.size(), nullptr);
        break;
    case MsgKind::hello:
        break;
    case MsgKind::learner_progress:
        // The leader's view of this learner advances, then it feeds the learner from that point.
        to.learned_through[from.index] = msg.slot;
        feedLearners(to);
        break;
    }
}

template <class O> void Hosts<O>::tick(Member& m) {
    m.ticks++;
    // A failed tick is reported, and a tick that crashed or stopped the member skips the host
    // chores below.
    Status s = m.log->tick(*m.effects);
    if (!s) return violate("tick", s.error(), m);
    if (!afterEntry(m)) return;
    // Chores by tick count: learner heartbeats every third tick, a catch-up probe at multiples of
    // 20, and hello ten ticks after each probe. For example, tick 30 sends heartbeats and hello
    // but no probe.
    if (m.ticks % 3 == 0) learnerHeartbeats(m);
    feedLearners(m);
    if (m.ticks % 20 == 0) catchUpProbe(m);
    if (m.ticks % 20 == 10) hello(m);
}

template <class O> void Hosts<O>::hello(Member& m) {
    for (auto& p : members)
        if (&p != &m && m.alive && !stopped()) sendHost(m, p.index, MsgKind::hello, 0, nullptr);
}

template <class O> void Hosts<O>::reconnectPeers(Member& m) {
    for (auto& p : members) {
        // Only alive voters in m's configuration are told, and only when m is a voter there too.
        if (&p == &m || !p.alive || p.configuration_id != m.configuration_id || !isVoter(p) || !isVoter(m))
            continue;
        Status s = p.log->reconnected(*p.effects, m.id);
        if (!s) return violate("reconnected", s.error(), p);
        // A peer that crashed does not end the loop; only a stopped run does.
        if (!afterEntry(p) && stopped()) return;
    }
}

template <class O> bool Hosts<O>::benignProposeError(Error e) {
    // These refusals are normal outcomes of proposing to the wrong member or at the wrong time, so
    // they are not violations.
    return e == Error::NotVoter || e == Error::NotLeader || e == Error::LeaderCatchingUp ||
           e == Error::WindowFull || e == Error::LogSealed;
}

template <class O> bool Hosts<O>::propose(Member& m, const command::Command& cmd) {
    // The entry is marked proposed before append, so a delivery triggered inside this call already
    // finds it known to the checker.
    checker.noteProposed(encodeEntryBytes(Entry::ofCommand(cmd)));
    auto slot = m.log->append(*m.effects, cmd);
    if (!slot) {
        if (!benignProposeError(slot.error())) violate("append", slot.error(), m);
        return false;
    }
    stats.proposals++;
    events.add("t=%llu propose %u %s at s=%llu", static_cast<unsigned long long>(now), m.id,
               entryText(Entry::ofCommand(cmd)).c_str(), static_cast<unsigned long long>(slot.value()));
    afterEntry(m);
    return true;
}

template <class O> command::Command Hosts<O>::nextCommand() {
    command::ReadBarrier rb;
    // Each command gets a nonce one above the previous one in this run.
    rb.nonce = ++nonce_;
    return command::Command::ofReadBarrier(rb);
}

template <class O> void Hosts<O>::proposeTrim(Member& m) {
    // A trim may not reach beyond what every member, including this one, has durably applied.
    uint64_t limit = m.history.size();
    for (const auto& other : members)
        limit = std::min(limit, durableApplied(other));
    if (limit <= m.trim.through) return;
    // The trim point is drawn uniformly from (trim.through, limit]. For example, through 4 and
    // limit 9 give below(5) in 0..4, so a point from 5 to 9.
    const uint64_t through = m.trim.through + 1 + prng.below(limit - m.trim.through);
    command::TrimRecord t{};
    t.through_slot = through;
    t.configuration_id = m.configuration_id;
    t.history_hash = historyHash(m.history, through);
    t.policy = 0;
    if (propose(m, command::Command::ofTrim(t))) stats.trims++;
}

template <class O> void Hosts<O>::reconfigure(Member& m) {
    const uint64_t next = m.configuration_id + 1;
    // The next configuration's plan is made once; later calls reuse it, so every member proposes
    // the same voters.
    if (plans_.count(next) == 0) {
        std::vector<uint32_t> voters = plans_.at(m.configuration_id);
        std::vector<uint32_t> learners;
        for (auto& l : members)
            if (std::find(voters.begin(), voters.end(), l.id) == voters.end()) learners.push_back(l.id);
        if (!learners.empty() && prng.chance(600)) {
            // Occasionally one voter trades places with one learner.
            std::swap(voters[prng.below(voters.size())], learners[prng.below(learners.size())]);
        }
        plan(next, voters);
    }
    const auto& voters = plans_.at(next);
    std::array<uint8_t, 16> metadata{};
    // Between 0 and 16 random metadata bytes are attached to the stop sign.
    const size_t metadata_count = prng.below(metadata.size() + 1);
    for (size_t i = 0; i < metadata_count; i++)
        metadata[i] = static_cast<uint8_t>(prng.next());
    auto stop = replicated_log::StopSignType::make(next, voters, {metadata.data(), metadata_count});
    QD_ASSERT(stop.ok());
    // The stop sign is built from the same configuration, voters and metadata that the reconfigure
    // call uses, so the bytes marked as proposed match the bytes later delivered.
    checker.noteProposed(encodeEntryBytes(Entry::ofStop(stop.value())));
    auto slot = m.log->reconfigure(*m.effects, next, voters, {metadata.data(), metadata_count});
    if (!slot) {
        if (!benignProposeError(slot.error())) violate("reconfigure", slot.error(), m);
        return;
    }
    stats.configurations++;
    events.add("t=%llu reconfigure %u to c%llu at s=%llu", static_cast<unsigned long long>(now), m.id,
               static_cast<unsigned long long>(next), static_cast<unsigned long long>(slot.value()));
    afterEntry(m);
}

// ---------------------------------------------------- handling the effects

template <class O> void Hosts<O>::sendCore(Member& m, const Envelope& e) {
    // The unsynced-write check runs before anything leaves; only accept messages are flagged as
    // allowed early.
    const MessageKind kind = e.message.kind;
    checker.onSend(m.index, kindName(kind), kind == MessageKind::accept);
    switch (kind) {
    case MessageKind::promise:
        // Replies that reveal this member's promised ballot are recorded, so a later restart can
        // be checked against them.
        checker.onExposed(m.index, m.configuration_id, simBallot(e.message.promise.ballot));
        break;
    case MessageKind::promise_range:
        checker.onExposed(m.index, m.configuration_id, simBallot(e.message.promise_range.ballot));
        break;
    case MessageKind::accepted:
        checker.onExposed(m.index, m.configuration_id, simBallot(e.message.accepted.ballot));
        break;
    case MessageKind::nack:
        checker.onExposed(m.index, m.configuration_id, simBallot(e.message.nack.promised));
        break;
    default:
        break;
    }
    QD_ASSERT(e.from == m.id && e.to != 0 && e.to <= members.size());
    // A message to itself goes to the inbox, which afterEntry steps later.
    if (e.to == m.id) {
        m.inbox.push_back(e);
        return;
    }
    // Messages carry the sender's current configuration, and the network addresses members by
    // index (to - 1).
    Msg msg{MsgKind::core, m.configuration_id, 0, e};
    net.send(prng, m.index, e.to - 1, msg);
}

template <class O>
void Hosts<O>::sendHost(Member& m, uint32_t to_index, MsgKind kind, uint64_t slot, const Entry* entry) {
    // Host messages are never accepts, so sending one with unsynced promise or accept writes is a
    // violation.
    checker.onSend(m.index, "host message", false);
    Msg msg;
    msg.kind = kind;
    msg.configuration_id = m.configuration_id;
    msg.slot = slot;
    msg.envelope.from = m.id;
    msg.envelope.to = to_index + 1;
    // The commit payload carries the given entry, or the noop when there is none.
    msg.envelope.message = Message::ofCommit(entry != nullptr ? *entry : Entry::noop(), slot);
    net.send(prng, m.index, to_index, msg);
}

template <class O> bool Hosts<O>::afterEntry(Member& m) {
    for (;;) {
        // Effects are handled before any message to itself is stepped; each stepped message
        // produces new effects, which the next pass handles.
        if (!handleEffects(m)) return false;
        if (m.inbox.empty()) break;
        // A crash point sits before each self-addressed message is stepped.
        if (crashPoint(m, "before stepping its own message")) return false;
        Envelope e = m.inbox.front();
        m.inbox.pop_front();
        events.add("t=%llu %u -> self %s", static_cast<unsigned long long>(now), m.id,
                   messageText(e).c_str());
        Status s = m.log->step(*m.effects, e);
        // State is observed right after the step, before a failed step is reported.
        observeState(m, false);
        if (!s) {
            violate("step of its own message", s.error(), m);
            return false;
        }
    }
    pump(m);
    // True only while the member is alive and the run is going on.
    return m.alive && !stopped();
}

// Steps 1 to 7 of the contract in host.h, in that order.
template <class O> bool Hosts<O>::handleEffects(Member& m) {
    Effects& eff = *m.effects;
    // The state is observed before any write is appended.
    observeState(m, false);
    if (stopped()) return false;
    if (crashPoint(m, "before appending")) return false;
    const auto writes = eff.writesSlice();
    // Remembers how many writes came before delivery, so writes added while applying can be told
    // apart later.
    const size_t written = writes.size();
    for (const Write& w : writes)
        appendWrite(m, w);
    if (stopped()) return false;

    std::vector<bool> sent_early;
    // Without a barrier requirement there is no sync step, and only the confirmation below runs.
    if (eff.requiresPowerLossBarrier()) {
        if (crashPoint(m, "after appending")) return false;
        if (host_bug_ == Bug::send_before_sync) {
            // The planted host fault: everything leaves before the sync.
            eff.confirmWritesDurable();
            const auto messages = eff.messagesSlice();
            sent_early.assign(messages.size(), true);
            for (const Envelope& e : messages)
                sendCore(m, e);
        } else {
            // Only pre-durable messages leave before the sync; a message to itself is never one of
            // them.
            auto it = eff.preDurableMessages();
            while (const Envelope* e = it.next()) {
                QD_ASSERT(e->to != m.id);
                sendCore(m, *e);
                // The message's position within the messages slice marks it as sent, so the send
                // loop below skips it.
                const size_t i = static_cast<size_t>(e - it.messages.data());
                if (sent_early.size() <= i) sent_early.resize(i + 1, false);
                sent_early[i] = true;
            }
        }
        if (crashPoint(m, "after the pre-durable accepts")) return false;
        syncJournal(m);
        if (stopped()) return false;
        // The checker learns of the sync only after the journal sync succeeded.
        checker.onSync(m.index);
    }
    if (crashPoint(m, "before confirming")) return false;
    eff.confirmWritesDurable();

    for (const Committed& c : eff.committedSlice()) {
        // Commits are applied in slice order; a crash or stop while applying ends the step.
        if (!apply(m, c)) return false;
    }
    // Writes added while applying (an installed trim) are appended and
    // confirmed without a sync of their own.
    const auto late = eff.writesSlice();
    // Starting at `written` skips the writes already appended before the sync.
    for (size_t i = written; i < late.size(); i++)
        appendWrite(m, late[i]);
    eff.confirmWritesDurable();
    if (stopped()) return false;

    if (crashPoint(m, "after delivering")) return false;
    const auto messages = eff.messagesSlice();
    for (size_t i = 0; i < messages.size(); i++)
        if (i >= sent_early.size() || !sent_early[i]) sendCore(m, messages[i]);

    if (backend().plugged()) backend().note_chosen(backend().context, m.index, m.log->decidedThrough());
    // The memory floor never passes what is persisted or decided.
    Status f = m.log->advanceMemoryFloor(std::min(m.persisted, m.log->decidedThrough()));
    if (!f) {
        violate("advanceMemoryFloor", f.error(), m);
        return false;
    }
    if (crashPoint(m, "before serving ranges")) return false;
    // Range requests are served last, after the step's own messages.
    for (const auto& r : eff.requestsSlice())
        serveRange(m, r);
    return !stopped();
}

template <class O> bool Hosts<O>::apply(Member& m, const Committed& c) {
    std::vector<uint8_t> bytes = encodeEntryBytes(c.value);
    // The checker sees the delivery before the history grows, so a violation stops the run before
    // this member records the slot.
    checker.onDeliver(m.index, m.configuration_id, c.slot, bytes);
    if (stopped()) return false;
    m.history.push_back(std::move(bytes));
    events.add("t=%llu deliver %u s=%llu %s", static_cast<unsigned long long>(now), m.id,
               static_cast<unsigned long long>(c.slot), entryText(c.value).c_str());
    if (c.value.isStop()) {
        // Only the first stop sign to a higher configuration is remembered; pump() performs the
        // switch after the step is done.
        if (c.value.stop.configuration_id > m.configuration_id && m.pending_stop == 0)
            m.pending_stop = c.slot;
        return true;
    }
    if (c.value.command.kind == command::Kind::trim) {
        const auto& t = c.value.command.trim;
        // Only a trim that reaches further than the current one, decided at a later slot than the
        // stored decision, is adopted.
        if (t.through_slot > m.trim.through && c.slot > m.trim.decision) {
            // Every commit up to the applied slot is durable before the TRIM
            // file names the trim, or a restart at the trim's slot would
            // skip the slots its journal lost.
            syncJournal(m);
            if (stopped()) return false;
            checker.onSync(m.index);
            // The TRIM file holds the decision slot, the through slot and the hash before the log
            // installs it.
            m.trim = TrimFile{c.slot, t.through_slot, t.history_hash}; // stored before it is installed
            Status s = m.log->installChosenTrim(*m.effects, c.slot, t.through_slot, t.history_hash);
            if (!s) {
                violate("installChosenTrim", s.error(), m);
                return false;
            }
            if (backend().plugged()) {
                // A plugged backend trims its journal with the member's base slot and history
                // size.
                Status a = backend().adopt_trim(backend().context, m.index, c.slot, t.through_slot,
                                                t.history_hash, m.base_slot, m.history.size());
                if (!a) {
                    violate("journal trim", a.error(), m);
                    return false;
                }
            }
            events.add("t=%llu trim %u adopts <=%llu at s=%llu", static_cast<unsigned long long>(now), m.id,
                       static_cast<unsigned long long>(t.through_slot),
                       static_cast<unsigned long long>(c.slot));
        }
    }
    return true;
}

template <class O> void Hosts<O>::serveRange(Member& m, const protocol::HostRequest& r) {
    // With a plugged backend, commits are streamed from the journal through the callback, each
    // sent as a commit to the requesting peer.
    if (backend().plugged()) {
        // As the node serves: every commit write of the range that counts,
        // straight from the journal.
        struct Ctx {
            Hosts* hosts;
            Member* m;
            uint32_t peer;
        } ctx{this, &m, r.peer};
        Status s = backend().serve_range(
            backend().context, m.index, r.first, r.count, &ctx,
            [](void* p, uint64_t slot, const types::Entry& entry) -> Status {
                auto* c = static_cast<Ctx*>(p);
                c->hosts->sendCore(*c->m, Envelope{Message::ofCommit(entry, slot), c->m->id, c->peer});
                return okStatus();
            });
        if (!s) violate("journal serveRange", s.error(), m);
        return;
    }
    // Without one, commit_record[s] holds the record index plus one, and 0 marks a slot without a
    // commit write; slots beyond the table are skipped.
    const uint64_t last = r.first + r.count - 1;
    for (uint64_t s = r.first; s <= last && s < m.commit_record.size(); s++) {
        if (m.commit_record[s] == 0) continue;
        Write w = decodeRecord(m, m.commit_record[s] - 1);
        sendCore(m, Envelope{Message::ofCommit(w.commit.value, s), m.id, r.peer});
    }
}

template <class O> void Hosts<O>::pump(Member& m) {
    if (!m.alive || stopped()) return;
    // history[k] holds slot k + 1, so the stop sign recorded at pending_stop is read at
    // pending_stop - 1.
    if (m.pending_stop != 0) {
        const uint64_t slot = m.pending_stop;
        Entry stop = decodeEntry(m.history[slot - 1]);
        switchConfiguration(m, stop.stop.configuration_id);
    }
}

// Explicit instantiation of Hosts for each option set listed by QUEND_SIM_OPTION_SETS.
#define QUEND_SIM_INSTANTIATE(...) template class Hosts<__VA_ARGS__>;
QUEND_SIM_OPTION_SETS(QUEND_SIM_INSTANTIATE)
#undef QUEND_SIM_INSTANTIATE

} // namespace quend::sim
