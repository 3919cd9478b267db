// The model host between configurations and members: the switch to the
// configuration a chosen stop sign names, the state transfer that installs
// another member's applied state, the leader's feed of learners, and the
// server's catch-up probe. A switch or a transfer into a newer
// configuration starts the log from a fresh durable state that keeps only
// the trim anchor; a transfer within a configuration keeps the acceptor's
// durable state, whose promises must survive, and only moves the floor up.
// Applied history never shrinks, and a member's configuration only rises.
#include "host.h"

#include <algorithm>
#include <optional>

namespace quend::sim {

// ---------------------------------------------------------- configurations

template <class O> void Hosts<O>::switchConfiguration(Member& m, uint64_t configuration_id) {
    QD_ASSERT(plans_.count(configuration_id) == 1);
    const protocol::TrimAnchor anchor = m.log->core.durable.anchor;
    // As the node finishes a change: the stop sign's commit is synced before
    // the identity names the new configuration; the journal moves after it,
    // and a crash between the two is finished at restart.
    const uint64_t stop_slot = m.history.size();
    syncJournal(m);
    if (stopped()) return;
    checker.onSync(m.index);
    m.configuration_id = configuration_id;
    if (crashPoint(m, "after the identity moved, before the journal")) return;
    beginJournalConfiguration(m, configuration_id, stop_slot);
    if (stopped()) return;
    forgetCommitsPast(m, stop_slot);
    // The state anchor taken at the switch.
    m.base_slot = stop_slot;
    m.persisted = std::max(m.persisted, m.base_slot);
    DurableState& state = *scratch_;
    state.clear();
    if (anchor.trim_id != 0) {
        Status s = state.apply(Write::ofTrimAnchor(anchor));
        if (!s) return violate("trim anchor carry-over", s.error(), m);
    }
    events.add("t=%llu member %u enters c%llu as %s at applied %zu", static_cast<unsigned long long>(now),
               m.id, static_cast<unsigned long long>(configuration_id), isVoter(m) ? "voter" : "learner",
               m.history.size());
    restoreLog(m, state);
}

template <class O> void Hosts<O>::resumeConfigurationChange(Member& m) {
    for (uint64_t s = m.base_slot + 1; s <= m.history.size(); s++) {
        const auto& bytes = m.history[s - 1];
        if (bytes.empty() || bytes[0] != 1) continue;
        Entry e = decodeEntry(bytes);
        if (e.stop.configuration_id > m.configuration_id) {
            switchConfiguration(m, e.stop.configuration_id);
            if (!m.alive || stopped()) return;
        }
    }
}

// ---------------------------------------------------------- state transfer

template <class O> void Hosts<O>::transfer(Member& to, Member& from) {
    if (from.history.size() <= to.history.size() && from.configuration_id == to.configuration_id) return;
    if (from.history.size() < to.history.size()) return;
    std::vector<std::vector<uint8_t>> part(from.history.begin() + static_cast<long>(to.history.size()),
                                           from.history.end());
    checker.onTransfer(to.index, from.history.size(), part);
    if (stopped()) return;
    stats.transfers++;
    to.history = from.history;
    to.base_slot = to.history.size();
    to.persisted = std::max(to.persisted, to.base_slot);
    // A newer trim decision that trims less is stale, as for a chosen trim.
    if (from.trim.decision > to.trim.decision && from.trim.through > to.trim.through) to.trim = from.trim;
    const protocol::TrimAnchor anchor{to.trim.decision, to.trim.through, to.trim.hash};
    DurableState& state = *scratch_;
    if (from.configuration_id == to.configuration_id) {
        state.copyFrom(to.log->core.durable);
    } else {
        to.configuration_id = from.configuration_id;
        beginJournalConfiguration(to, to.configuration_id, to.base_slot);
        if (stopped()) return;
        checker.onSync(to.index);
        forgetCommitsPast(to, to.base_slot);
        state.clear();
    }
    if (anchor.trim_id > state.anchor.trim_id) {
        Status s = state.apply(Write::ofTrimAnchor(anchor));
        if (!s) return violate("transferred trim anchor", s.error(), to);
    }
    events.add("t=%llu member %u installs the state of %u: c%llu applied %zu",
               static_cast<unsigned long long>(now), to.id, from.id,
               static_cast<unsigned long long>(to.configuration_id), to.history.size());
    restoreLog(to, state);
}

template <class O> void Hosts<O>::catchUpProbe(Member& m) {
    if (!isVoter(m)) return;
    const auto& voters = plans_.at(m.configuration_id);
    const auto& core = m.log->core;
    std::optional<uint32_t> peer;
    if (core.isLeader() && m.history.size() + 1 < m.log->leaderBase() && voters.size() >= 2) {
        for (size_t n = 0; n < voters.size() && !peer; n++) {
            const uint32_t candidate = voters[m.recovery_probe % voters.size()];
            m.recovery_probe = static_cast<uint32_t>((m.recovery_probe + 1) % voters.size());
            if (candidate != m.id) peer = candidate;
        }
    } else if (!core.isLeader() && m.log->currentLeader() && *m.log->currentLeader() != m.id &&
               m.observed_leader_decided > m.log->decidedThrough()) {
        peer = *m.log->currentLeader();
    }
    if (!peer) return;
    // A peer whose journal no longer holds what this member lacks (it
    // installed a state itself) never answers the learn; after ten
    // probes without progress the member asks it for its state.
    if (m.log->decidedThrough() > m.catch_up_last_decided) {
        m.catch_up_last_decided = m.log->decidedThrough();
        m.catch_up_stalled = 0;
    } else if (++m.catch_up_stalled > 9) {
        m.catch_up_stalled = 0;
        Member& p = members[*peer - 1];
        if (p.alive && p.configuration_id == m.configuration_id && p.history.size() > m.history.size()) {
            transfer(m, p);
            return;
        }
    }
    Status s = m.log->requestCatchUp(*m.effects, m.history.size() + 1, *peer);
    if (!s) return violate("requestCatchUp", s.error(), m);
    afterEntry(m);
}

// ---------------------------------------------------------------- learners

template <class O> void Hosts<O>::feedLearners(Member& m) {
    if (!m.log->core.isLeader()) return;
    for (auto& l : members) {
        if (&l == &m || l.configuration_id > m.configuration_id) continue;
        const auto& ids = plans_.at(m.configuration_id);
        if (std::find(ids.begin(), ids.end(), l.id) != ids.end()) continue;
        uint64_t& through = m.learned_through[l.index];
        for (int n = 0; n < 8 && through < m.history.size(); n++) {
            through++;
            const Entry* e = m.log->read(through);
            Entry fallback;
            if (e == nullptr) {
                fallback = decodeEntry(m.history[through - 1]);
                e = &fallback;
            }
            sendHost(m, l.index, MsgKind::learner_commit, through, e);
        }
    }
}

template <class O> void Hosts<O>::learnerHeartbeats(Member& m) {
    if (!m.log->core.isLeader()) return;
    const auto& ids = plans_.at(m.configuration_id);
    for (auto& l : members)
        if (&l != &m && std::find(ids.begin(), ids.end(), l.id) == ids.end())
            sendHost(m, l.index, MsgKind::learner_heartbeat, m.log->decidedThrough(), nullptr);
}

#define QUEND_SIM_INSTANTIATE(...)                                                                           \
    template void Hosts<__VA_ARGS__>::switchConfiguration(Member&, uint64_t);                                \
    template void Hosts<__VA_ARGS__>::resumeConfigurationChange(Member&);                                    \
    template void Hosts<__VA_ARGS__>::transfer(Member&, Member&);                                            \
    template void Hosts<__VA_ARGS__>::catchUpProbe(Member&);                                                 \
    template void Hosts<__VA_ARGS__>::feedLearners(Member&);                                                 \
    template void Hosts<__VA_ARGS__>::learnerHeartbeats(Member&);
QUEND_SIM_OPTION_SETS(QUEND_SIM_INSTANTIATE)
#undef QUEND_SIM_INSTANTIATE

} // namespace quend::sim
