// The model host's durable files: the journal of encoded writes, the crash
// that keeps its synced records plus a random prefix of the unsynced tail,
// and the restart that rebuilds a member from what survived. A restart
// reads nothing but the journal, the identity (configuration and where its
// records begin), the installed state and the TRIM file: whatever else a
// member knew dies with it. Every encoded write is decoded back at once and
// must equal what was written.
#include "host.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <type_traits>

#include "sim_text.h"

namespace quend::sim {

// ----------------------------------------------------------------- journal

template <class O> void Hosts<O>::appendWrite(Member& m, const Write& w) {
    // The encode and decode-back run into a stack buffer of the largest possible write size. The
    // in-memory journal takes the record before the backend mirrors it, so the host's record is
    // ahead if the backend then fails.
    std::array<uint8_t, types::max_write_size> buffer;
    types::Cursor out(buffer);
    types::encodeWrite(w, out);
    QD_ASSERT(out.offset == types::writeSize(w));
    auto back = types::decodeWrite({buffer.data(), out.offset});
    QD_ASSERT(back.ok() && back.value() == w);
    m.journal.append(buffer.data(), out.offset);
    if (backend().plugged()) {
        Status s = backend().append(backend().context, m.index, w);
        if (!s) violate("journal append", s.error(), m);
    }
    // The journal's size after the append is the new record's index plus one. noteCommitRecord
    // stores it in that form so that 0 can mean no record: the first record of an empty journal
    // has index 0 and is noted as 1.
    const uint32_t record = static_cast<uint32_t>(m.journal.size());
    switch (w.kind) {
    case protocol::WriteKind::promise:
        // A promise write carries only a ballot, so its slot, entry and trim fields reach the
        // checker as zeros.
        checker.onAppend(m.index, m.configuration_id, WriteKind::promise, simBallot(w.promise), 0, {}, 0, 0);
        break;
    case protocol::WriteKind::accept:
        checker.onAppend(m.index, m.configuration_id, WriteKind::accept, simBallot(w.accept.ballot),
                         w.accept.slot, encodeEntryBytes(w.accept.value), 0, 0);
        // persisted only rises: it tracks the highest slot any accept or commit write has reached.
        m.persisted = std::max(m.persisted, w.accept.slot);
        break;
    case protocol::WriteKind::commit:
        checker.onAppend(m.index, m.configuration_id, WriteKind::commit, SimBallot{}, w.commit.slot,
                         encodeEntryBytes(w.commit.value), 0, 0);
        m.persisted = std::max(m.persisted, w.commit.slot);
        // Only the first commit record for a slot is noted; a later commit write for the same slot
        // leaves it unchanged.
        noteCommitRecord(m, w.commit.slot, record);
        break;
    case protocol::WriteKind::trim_anchor:
        checker.onAppend(m.index, m.configuration_id, WriteKind::trim_anchor, SimBallot{}, 0, {},
                         w.trim_anchor.trim_id, w.trim_anchor.chosen_trim_slot);
        break;
    }
}

// The in-memory journal syncs first, then the backend. A backend failure is reported as a
// violation, not returned to the caller.
template <class O> void Hosts<O>::syncJournal(Member& m) {
    m.journal.sync();
    if (!backend().plugged()) return;
    Status s = backend().sync(backend().context, m.index);
    if (!s) violate("journal sync", s.error(), m);
}

template <class O>
void Hosts<O>::beginJournalConfiguration(Member& m, uint64_t configuration_id, uint64_t stop_slot) {
    // The boundary goes into the in-memory journal before the backend, in the same order as
    // appends and syncs.
    m.journal.beginConfiguration(configuration_id, stop_slot);
    if (!backend().plugged()) return;
    Status s = backend().begin_configuration(backend().context, m.index, configuration_id, stop_slot);
    if (!s) violate("journal configuration boundary", s.error(), m);
}

// Compares the backend's replayed state with the state the host folded from its own record, and
// reports only the first difference. The comparison exists only for the production window's
// durable state; any other DurableState asserts.
template <class O> void Hosts<O>::checkBackendState(Member& m, const DurableState& state) {
    if constexpr (std::is_same_v<DurableState, NodeDurableState>) {
        const NodeDurableState& real = backend().replayed(backend().context, m.index);
        // A journal that does not know its configuration takes the
        // identity's, as the node settles it at open: its records then count
        // as the identity's configuration, whatever the host's record says.
        uint64_t recorded = backend().configuration(backend().context, m.index);
        // The backend returns 0 when its reopened journal does not know its configuration.
        if (recorded == 0) {
            backend().note_configuration(backend().context, m.index, m.configuration_id);
            recorded = m.configuration_id;
        }
        // The TRIM file settles an anchor older than its own decision, so
        // the two may differ there (a trim drops segments whose anchor
        // records the host's record keeps).
        const protocol::TrimAnchor file{m.trim.decision, m.trim.through, m.trim.hash};
        // An anchor counts as settled when its trim id is below the TRIM file's decision, or equal
        // to it and either zero or identical to the file. Two differing anchors pass only when
        // both are settled. Example: the file has decision 5, the backend's anchor has id 3 and
        // the host's equals the file, so both are settled and the check passes. A backend anchor
        // with id 6 would fail.
        const auto settled = [&](const protocol::TrimAnchor& a) {
            return a.trim_id < file.trim_id || (a.trim_id == file.trim_id && (a.trim_id == 0 || a == file));
        };
        // The checks are chained so only one reason is kept, and the cell loop stops as soon as
        // one is set.
        const char* differs = nullptr;
        if (recorded != m.journal.configuration_id)
            differs = "journal reopened in another configuration than the host's record";
        else if (real.promised != state.promised)
            differs = "journal reopened with another promise than the host's record";
        else if (real.anchor != state.anchor && !(settled(real.anchor) && settled(state.anchor)))
            differs = "journal reopened with another trim anchor than the host's record";
        // The loop walks the host's cells and reads the backend's cells at the same index, so both
        // states must place their cells at the same positions.
        for (size_t i = 0; i < state.cells.size() && differs == nullptr; i++) {
            const auto& a = real.cells[i];
            const auto& b = state.cells[i];
            // Two cells match when their slots are equal, both have or both lack an accepted value
            // (with equal ballot and value if present), and likewise for the committed value.
            const bool same = a.slot == b.slot && a.accepted.has_value() == b.accepted.has_value() &&
                              (!a.accepted || (a.accepted->ballot == b.accepted->ballot &&
                                               a.accepted->value == b.accepted->value)) &&
                              a.committed.has_value() == b.committed.has_value() &&
                              (!a.committed || *a.committed == *b.committed);
            if (!same) {
                differs = "journal reopened with another cell than the host's record";
                if (options_.verbose)
                    std::printf("  cell %zu: journal slot %llu%s%s, host record slot %llu%s%s\n", i,
                                static_cast<unsigned long long>(a.slot), a.accepted ? " accepted" : "",
                                a.committed ? " committed" : "", static_cast<unsigned long long>(b.slot),
                                b.accepted ? " accepted" : "", b.committed ? " committed" : "");
            }
        }
        // In verbose mode the journal is dumped before the violation, so the report shows the
        // records behind the difference.
        if (differs != nullptr) {
            if (options_.verbose) dumpJournal(m);
            violate(differs, Error::CorruptJournal, m);
        }
    } else {
        QD_ASSERT(false && "a journal backend runs with the production window only");
    }
}

// Collects the backend's commit writes by slot through the C callback and a Ctx passed as void*.
// It then requires exactly the same slots as the host's commits map, which maps each slot to a
// record index. Each value is compared by re-decoding the host record and encoding both entries to
// bytes.
template <class O> void Hosts<O>::checkBackendCommits(Member& m, const std::map<uint64_t, size_t>& commits) {
    struct Ctx {
        uint64_t base_slot;
        std::map<uint64_t, std::vector<uint8_t>> found;
    } ctx{m.base_slot, {}};
    Status s = backend().commits(backend().context, m.index, &ctx,
                                 [](void* p, uint64_t slot, const types::Entry& entry) -> Status {
                                     auto* c = static_cast<Ctx*>(p);
                                     // Slots at or below base_slot are covered by the installed
                                     // state and are dropped, matching restart, which maps only
                                     // slots above base_slot. emplace keeps the first write seen
                                     // for a slot.
                                     if (slot > c->base_slot) c->found.emplace(slot, encodeEntryBytes(entry));
                                     return okStatus();
                                 });
    // A failing walk is reported and ends the check; nothing is compared.
    if (!s) return violate("journal commit walk", s.error(), m);
    bool same = ctx.found.size() == commits.size();
    for (auto it = commits.begin(); same && it != commits.end(); ++it) {
        auto f = ctx.found.find(it->first);
        same =
            f != ctx.found.end() && f->second == encodeEntryBytes(decodeRecord(m, it->second).commit.value);
    }
    if (!same) {
        if (options_.verbose) dumpJournal(m);
        violate("journal reopened with other commit writes than the host's record", Error::CorruptJournal, m);
    }
}

// commit_record is indexed by slot, so cutting it to slot + 1 keeps entries 0 through slot.
// Example: slot 10 with 15 entries leaves 11. A shorter vector is left alone.
template <class O> void Hosts<O>::forgetCommitsPast(Member& m, uint64_t slot) {
    if (m.commit_record.size() > slot + 1) m.commit_record.resize(slot + 1);
}

// The vector grows with zeros, which mean no record. Since record_plus_one is never 0 for a real
// record, a nonzero entry is never overwritten.
template <class O> void Hosts<O>::noteCommitRecord(Member& m, uint64_t slot, uint32_t record_plus_one) {
    if (m.commit_record.size() <= slot) m.commit_record.resize(slot + 1, 0);
    if (m.commit_record[slot] == 0) m.commit_record[slot] = record_plus_one;
}

// Every record was checked to decode when it was appended, so a decode failure here only asserts.
template <class O> typename Hosts<O>::Write Hosts<O>::decodeRecord(const Member& m, size_t i) {
    size_t n;
    const uint8_t* bytes = m.journal.record(i, &n);
    auto w = types::decodeWrite({bytes, n});
    QD_ASSERT(w.ok());
    return std::move(w).value();
}

// Walks up from base_slot while the next slot has a commit record whose index (the stored value
// minus one) lies below the synced count. Example: base 4, commit_record[5] = 3 and
// commit_record[6] = 9, synced 5. Slot 5's record index 2 is synced, slot 6's index 8 is not, so
// the result is 5. A slot with no record (0) also stops the walk.
template <class O> uint64_t Hosts<O>::durableApplied(const Member& m) {
    uint64_t s = m.base_slot;
    while (s + 1 < m.commit_record.size() && m.commit_record[s + 1] != 0 &&
           m.commit_record[s + 1] - 1 < m.journal.synced)
        s++;
    return s;
}

// --------------------------------------------------------- failure reports

template <class O> void Hosts<O>::dumpMembers() {
    // Prints every member, up or down, from its log core and history size.
    for (const auto& m : members) {
        const auto& c = m.log->core;
        std::printf(
            "member %u: %s c%llu role %d ballot %s promised %s delivered %llu next %llu base %llu floor "
            "%llu applied %zu\n",
            m.id, m.alive ? "up" : "down", static_cast<unsigned long long>(m.configuration_id),
            static_cast<int>(c.role), ballotText(c.ballot).c_str(), ballotText(c.durable.promised).c_str(),
            static_cast<unsigned long long>(c.delivered_through),
            static_cast<unsigned long long>(c.next_slot), static_cast<unsigned long long>(c.leader_base),
            static_cast<unsigned long long>(c.memory_floor), m.history.size());
        // Cell detail is skipped for more than 64 cells, to keep failure reports short.
        if (c.durable.cells.size() > 64) continue;
        for (size_t i = 0; i < c.durable.cells.size(); i++) {
            const auto& d = c.durable.cells[i];
            // The leader cell is read at the same index as the durable cell.
            const auto& l = c.lead[i];
            std::printf(
                "  cell %2zu: slot %llu%s%s%s | lead slot %llu%s\n", i,
                static_cast<unsigned long long>(d.slot),
                d.accepted
                    ? (" acc " + ballotText(d.accepted->ballot) + " " + entryText(d.accepted->value)).c_str()
                    : "",
                d.committed ? " committed " : "", d.committed ? entryText(*d.committed).c_str() : "",
                static_cast<unsigned long long>(l.slot),
                l.proposal ? (" " + entryText(*l.proposal)).c_str() : "");
        }
    }
}

// Marks records at or past the synced count as unsynced, and the current configuration's first
// record unless that record is at index 0.
template <class O> void Hosts<O>::dumpJournal(const Member& m) {
    for (size_t i = 0; i < m.journal.size(); i++)
        std::printf("  journal %u [%zu]%s%s %s\n", m.id, i, i < m.journal.synced ? "" : " unsynced",
                    i == m.journal.currentStart() && i != 0 ? " (configuration start)" : "",
                    writeText(decodeRecord(m, i)).c_str());
}

// ---------------------------------------------------------- crash, restart

template <class O> void Hosts<O>::crash(Member& m, const char* where) {
    // tail is the number of unsynced records. kept starts equal to it, which is the value used
    // when the backend's answer is rejected.
    const size_t tail = m.journal.unsynced();
    size_t kept = tail;
    const char* lost = nullptr;
    Error error = Error::CorruptJournal;
    // The backend's count includes trimmed records, so it must lie between the synced count and
    // the journal size. Outside that range, or on an open error, kept stays at tail and a
    // violation follows.
    if (backend().plugged()) {
        // The backend's storage decides; the host's record follows it.
        auto held = backend().crash(backend().context, m.index, prng.next());
        if (!held) {
            lost = "journal open after a crash";
            error = held.error();
        } else if (held.value() < m.journal.synced) {
            lost = "crash lost synced journal records";
        } else if (held.value() > m.journal.size()) {
            lost = "journal reopened with records never written";
        } else {
            // Example: synced 7, size 10, backend holds 9, so kept is 2 of the 3 unsynced records.
            kept = static_cast<size_t>(held.value()) - m.journal.synced;
        }
    } else {
        // Without a backend, any number from 0 to tail survives with equal chance.
        kept = static_cast<size_t>(prng.below(tail + 1));
    }
    // A boundary seals what lies before it: a crash never reaches behind it.
    QD_ASSERT(m.journal.currentStart() <= m.journal.synced);
    // The member is cut and marked down, and its queued and in-flight messages are dropped, before
    // any violation is reported, so the report sees the crashed member.
    m.journal.crashKeeping(kept);
    checker.onCrash(m.index, m.journal.size());
    m.alive = false;
    m.inbox.clear();
    net.dropTo(m.index);
    stats.crashes++;
    events.add("t=%llu crash %u %s (kept %zu of %zu unsynced records)", static_cast<unsigned long long>(now),
               m.id, where, kept, tail);
    if (lost != nullptr) violate(lost, error, m);
}

// When the run is not chaotic, the check returns before prng is drawn. A caller that gets true
// must stop, since the member is down.
template <class O> bool Hosts<O>::crashPoint(Member& m, const char* where) {
    if (!chaotic || !prng.chance(crash_point_per_mille)) return false;
    stats.mid_step_crashes++;
    crash(m, where);
    return true;
}

// Folds the surviving journal into scratch state and finishes a pending configuration move. It
// then rebuilds the applied history and commit index from commit writes, installs or checks the
// TRIM file, and restores the log. Any violation returns at once.
template <class O> void Hosts<O>::restart(Member& m) {
    // The durable state: the records of the journal's configuration, and
    // the trim anchors behind its boundaries, which every move carries.
    DurableState& state = *scratch_;
    // scratch_ is shared with switchConfiguration and transfer, so it is cleared first.
    state.clear();
    // With host_bug_ set to fold_across_configurations, current is 0 and every record folds,
    // including those before the boundary.
    const bool across = host_bug_ == Bug::fold_across_configurations;
    const size_t current = across ? 0 : m.journal.currentStart();
    for (size_t i = 0; i < m.journal.size(); i++) {
        const Write w = decodeRecord(m, i);
        // Before the current configuration's start, only trim anchors fold; other records belong
        // to an earlier configuration.
        if (i < current && w.kind != protocol::WriteKind::trim_anchor) continue;
        // The first failing fold ends the restart with the record's index and text in the report.
        Status s = state.replayFold(w);
        if (!s) {
            char what[160];
            std::snprintf(what, sizeof what, "journal replay of record %zu (%s)", i, writeText(w).c_str());
            if (options_.verbose) dumpJournal(m);
            return violate(what, s.error(), m);
        }
    }
    // The backend is compared before the identity move below, while the state still holds the
    // journal's own configuration's records.
    if (backend().plugged()) {
        checkBackendState(m, state);
        if (stopped()) return;
    }
    // The identity moved and the journal did not: finish the move at the
    // lowest stop sign for the identity's configuration that the records
    // hold (none: no earlier commit counts).
    if (m.journal.configuration_id > m.configuration_id)
        return violate("journal ahead of the identity", Error::CorruptJournal, m);
    // The journal is behind the identity, so the move is finished at the lowest committed stop
    // sign naming the identity's configuration. Cells at slot 0 are skipped, and stop_slot stays 0
    // if none is found. Example: stop commits for the identity's configuration at slots 12 and 9
    // give 9.
    if (m.journal.configuration_id < m.configuration_id) {
        uint64_t stop_slot = 0;
        for (const auto& cell : state.cells) {
            if (cell.slot == 0 || !cell.committed || !cell.committed->isStop()) continue;
            if (cell.committed->stop.configuration_id != m.configuration_id) continue;
            if (stop_slot == 0 || cell.slot < stop_slot) stop_slot = cell.slot;
        }
        beginJournalConfiguration(m, m.configuration_id, stop_slot);
        if (stopped()) return;
        // After the move only the anchor survives, as in a switch.
        const protocol::TrimAnchor anchor = state.anchor;
        state.clear();
        state.anchor = anchor;
    }

    // The applied history: the installed state, then the journal's commit
    // writes that count, in slot order while they continue it. A commit
    // write behind a boundary for a slot past its stop sign was learnt
    // before the stop sign was: it decides nothing and is never rebuilt or
    // served.
    m.history.resize(m.base_slot);
    m.commit_record.clear();
    m.persisted = m.base_slot;
    std::map<uint64_t, size_t> commits;
    // persisted is raised by every accept and commit write, including commits skipped below
    // because they lie past a boundary's commit limit.
    for (size_t i = 0; i < m.journal.size(); i++) {
        Write w = decodeRecord(m, i);
        if (w.kind == protocol::WriteKind::commit) {
            m.persisted = std::max(m.persisted, w.commit.slot);
            // A commit write past commitThrough(i) for its record was learnt before its stop sign,
            // so it is neither noted nor rebuilt.
            if (!across && w.commit.slot > m.journal.commitThrough(i)) continue;
            noteCommitRecord(m, w.commit.slot, static_cast<uint32_t>(i + 1));
            // emplace keeps the earliest record for a slot, matching noteCommitRecord.
            if (w.commit.slot > m.base_slot) commits.emplace(w.commit.slot, i);
        } else if (w.kind == protocol::WriteKind::accept)
            m.persisted = std::max(m.persisted, w.accept.slot);
    }
    if (backend().plugged()) {
        checkBackendCommits(m, commits);
        if (stopped()) return;
    }
    // Commits are appended in slot order only while they stay contiguous. Example: base 4 with
    // commits at slots 5, 6 and 8 gives a history of 6; slot 8 waits.
    for (auto [slot, i] : commits) {
        if (slot != m.history.size() + 1) break;
        Write w = decodeRecord(m, i);
        m.history.push_back(encodeEntryBytes(w.commit.value));
    }
    // Only entries past base_slot are handed to the checker, with first slot base_slot + 1 and
    // last slot history.size().
    std::vector<std::vector<uint8_t>> rebuilt(m.history.begin() + static_cast<long>(m.base_slot),
                                              m.history.end());
    checker.onRebuild(m.index, m.base_slot + 1, m.history.size(), rebuilt);
    if (stopped()) return;

    const protocol::TrimAnchor& anchor = state.anchor;
    // A newer TRIM file is installed over the folded anchor. An older one, or an equal nonzero
    // decision with another through slot or hash, is a regression. Equal zero decisions pass.
    if (m.trim.decision > anchor.trim_id) {
        Status s = state.apply(Write::ofTrimAnchor({m.trim.decision, m.trim.through, m.trim.hash}));
        if (!s) return violate("TRIM file install", s.error(), m);
    } else if (m.trim.decision < anchor.trim_id ||
               (m.trim.decision != 0 &&
                (m.trim.through != anchor.chosen_trim_slot || m.trim.hash != anchor.history_hash))) {
        return violate("TRIM file check", Error::TrimRegression, m);
    }
    events.add("t=%llu restart %u in c%llu at applied %zu (journal %zu records)",
               static_cast<unsigned long long>(now), m.id,
               static_cast<unsigned long long>(m.configuration_id), m.history.size(), m.journal.size());
    // restoreLog can report a violation or end with the member down; in either case the
    // configuration change is not resumed.
    restoreLog(m, state);
    if (stopped() || !m.alive) return;
    // A stop sign applied before the crash still has to move the member.
    resumeConfigurationChange(m);
}

// floor is the applied history's length. The learner_floor_zero option restores learners with
// floor 0 instead.
template <class O> void Hosts<O>::restoreLog(Member& m, const DurableState& state) {
    const Membership membership = membershipOf(m.configuration_id);
    const uint64_t floor = m.history.size();
    Status s = isVoter(m) ? m.log->restoreAt(m.id, m.configuration_id, membership, state, floor, m.priority)
                          : m.log->restoreLearner(m.id, m.configuration_id, membership, state,
                                                  options_.learner_floor_zero ? 0 : floor);
    if (!s) return violate("restore", s.error(), m);
    Effects& eff = *m.effects;
    // Writes left unconfirmed by the previous life are confirmed before the reset, so the fresh
    // effects start with none pending.
    if (!eff.writesConfirmed()) eff.confirmWritesDurable(); // the crashed life's record is abandoned
    eff.reset();
    m.alive = true;
    m.inbox.clear();
    m.pending_stop = 0;
    // Per-life counters restart at zero. With learned_through at zero, a leader's feedLearners
    // sends each learner from slot 1 again.
    m.learned_through.fill(0);
    m.observed_leader_decided = 0;
    m.catch_up_last_decided = 0;
    m.catch_up_stalled = 0;
    observeState(m, true);
    // In a single-voter configuration the voter campaigns at once, since no peer can elect it.
    if (isVoter(m) && plans_.at(m.configuration_id).size() == 1) {
        Status c = m.log->campaign(eff);
        if (!c) return violate("campaign", c.error(), m);
        afterEntry(m);
    }
}

template <class O> void Hosts<O>::observeState(Member& m, bool restart) {
    const auto& core = m.log->core;
    using Core = typename Log::Core;
    // A window cut is counted when a preparing leader's recovery chunk ends past memory_floor +
    // window_slots. Cell reuse is flagged once delivery passes window_slots.
    if (core.role == protocol::Role::preparing &&
        core.recover_base + Core::chunk_slots - 1 > core.memory_floor + Core::window_slots)
        stats.window_cuts++;
    if (core.delivered_through > Core::window_slots) stats.cell_reuse = true;
    checker.onState(m.index, m.configuration_id, simBallot(core.durable.promised),
                    core.durable.anchor.trim_id, core.durable.anchor.chosen_trim_slot, restart);
}

// Instantiates every member defined here for each option set that QUEND_SIM_OPTION_SETS lists.
#define QUEND_SIM_INSTANTIATE(...)                                                                           \
    template void Hosts<__VA_ARGS__>::crash(Member&, const char*);                                           \
    template void Hosts<__VA_ARGS__>::restart(Member&);                                                      \
    template void Hosts<__VA_ARGS__>::dumpMembers();                                                         \
    template void Hosts<__VA_ARGS__>::appendWrite(Member&, const Write&);                                    \
    template void Hosts<__VA_ARGS__>::syncJournal(Member&);                                                  \
    template void Hosts<__VA_ARGS__>::beginJournalConfiguration(Member&, uint64_t, uint64_t);                \
    template void Hosts<__VA_ARGS__>::checkBackendState(Member&, const DurableState&);                       \
    template void Hosts<__VA_ARGS__>::checkBackendCommits(Member&, const std::map<uint64_t, size_t>&);       \
    template void Hosts<__VA_ARGS__>::forgetCommitsPast(Member&, uint64_t);                                  \
    template void Hosts<__VA_ARGS__>::noteCommitRecord(Member&, uint64_t, uint32_t);                         \
    template Hosts<__VA_ARGS__>::Write Hosts<__VA_ARGS__>::decodeRecord(const Member&, size_t);              \
    template void Hosts<__VA_ARGS__>::dumpJournal(const Member&);                                            \
    template bool Hosts<__VA_ARGS__>::crashPoint(Member&, const char*);                                      \
    template void Hosts<__VA_ARGS__>::restoreLog(Member&, const DurableState&);                              \
    template void Hosts<__VA_ARGS__>::observeState(Member&, bool);                                           \
    template uint64_t Hosts<__VA_ARGS__>::durableApplied(const Member&);
QUEND_SIM_OPTION_SETS(QUEND_SIM_INSTANTIATE)
#undef QUEND_SIM_INSTANTIATE

} // namespace quend::sim
