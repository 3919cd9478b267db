// The simulation: simulated hosts around the replicated log, the network,
// the fault schedule and the healed phase. See sim.h for the contract.
//
// Each member is a small host written to the node's order of handling one
// step: append the writes to its journal, hand the leader's accepts to the
// network, sync, confirm, deliver the chosen entries, send the rest (its
// own messages go to its inbox and are stepped before the call returns),
// raise the memory floor, serve requested ranges from the journal. A crash
// may strike between any two of these, losing the volatile state and the
// unsynced journal tail past a random prefix. A restart rebuilds the
// applied history from the journal's commit writes, replays the records of
// its configuration into a durable state (the lenient fold), applies its
// TRIM file, and restores the log at the applied slot, voters and learners
// alike.
//
// Beyond the log itself the hosts model what the log leaves to them: the
// leader feeds learners with chosen entries and heartbeats; a chosen stop
// sign moves a member to the next configuration with a fresh durable state
// that keeps the trim anchor (and a state anchor, so the switch survives a
// crash); a member that hears from a newer configuration installs the
// sender's applied state (a state transfer); the catch-up probe asks a
// leader missing its inherited prefix to learn from the voters in turn, a
// lagging follower to learn from its leader, and installs the peer's state
// after ten probes without progress; a chosen trim is stored in the
// member's TRIM file and installed. Members announce their configuration
// (a hello) every 20 ticks and when they restart.
#include "sim.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <vector>

#include "checker.h"
#include "mem_journal.h"
#include "network.h"
#include "paxos/src/replicated_log.h"
#include "paxos/src/types.h"
#include "prng.h"
#include "sim_text.h"

namespace quend::sim {

struct Simulation {
    void* impl;
    RunResult (*run)(void* impl, uint64_t seed);
    void (*destroy)(void* impl);
    EventLog* events;
};

namespace {

using Entry = replicated_log::EntryType;
using protocol::Ballot;
using protocol::MessageKind;
using protocol::PlantedBug;

template <class Base, PlantedBug B> struct WithBug : Base { static constexpr PlantedBug planted_bug = B; };

std::vector<uint8_t> encodeEntryBytes(const Entry& entry) {
    std::array<uint8_t, types::max_entry_size> buffer;
    types::Cursor out(buffer);
    types::encodeEntry(entry, out);
    return {buffer.begin(), buffer.begin() + out.offset};
}

SimBallot simBallot(const Ballot& b) { return SimBallot{b.round, b.priority, b.node}; }

// A hash over a member's applied history, standing in for the node's
// history hash in trim commands: equal histories give equal hashes.
protocol::Hash historyHash(const std::vector<std::vector<uint8_t>>& history, uint64_t through) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (uint64_t s = 0; s < through; s++)
        for (uint8_t b : history[s])
            h = (h ^ b) * 0x100000001b3ULL;
    protocol::Hash out{};
    for (int i = 0; i < 32; i++)
        out[static_cast<size_t>(i)] = static_cast<uint8_t>(h >> (8 * (i % 8)));
    return out;
}

template <class O> class Sim {
  public:
    using Log = replicated_log::BasicReplicatedLog<O>;
    using LogNode = typename Log::Node;
    using Effects = typename Log::Effects;
    using Envelope = typename Log::Envelope;
    using DurableState = typename Log::DurableState;
    using Membership = typename Log::Membership;
    using Write = typename Log::Write;
    using Committed = typename Log::Committed;

    enum class MsgKind : uint8_t { core, learner_commit, learner_heartbeat, learner_progress, hello };

    struct Msg {
        MsgKind kind;
        uint64_t configuration_id; // the sender's when it sent
        uint64_t slot;             // learner_commit slot, heartbeat decided slot, progress applied slot
        Envelope envelope;         // core message; learner_commit carries its entry as a commit
    };

    struct TrimFile {
        uint64_t decision = 0;
        uint64_t through = 0;
        protocol::Hash hash{};
    };

    struct Member {
        uint32_t index = 0;
        uint32_t id = 0;
        uint32_t priority = 1;
        std::unique_ptr<LogNode> log;
        std::unique_ptr<Effects> effects;
        bool alive = false;
        // Durable: journal, identity (configuration and the journal position
        // where its records begin), installed state, TRIM file.
        MemJournal journal;
        uint64_t configuration_id = 1;
        size_t epoch_start = 0;
        uint64_t base_slot = 0;
        TrimFile trim;
        // Volatile.
        std::vector<std::vector<uint8_t>> history; // applied entries, slot s at s - 1
        uint64_t persisted = 0;                    // highest accept or commit slot in the journal
        std::vector<uint32_t> commit_record;       // slot -> first commit record + 1
        std::deque<Envelope> inbox;
        uint64_t pending_stop = 0; // slot of an applied stop sign awaiting the switch
        std::array<uint64_t, max_sim_members> learned_through{};
        uint64_t ticks = 0;
        uint64_t observed_leader_decided = 0; // highest decided slot a leader's heartbeat announced
        uint32_t recovery_probe = 0;          // next voter position the catch-up probe asks
        uint64_t catch_up_last_decided = 0;   // the decided slot at the last catch-up probe
        uint32_t catch_up_stalled = 0;        // probes since it last moved
    };

    Sim(const SimOptions& options, Bug bug) : options_(options), host_bug_(bug) {
        const uint32_t n = options.voters + options.learners;
        members_.resize(n);
        for (uint32_t i = 0; i < n; i++) {
            auto node = LogNode::create();
            auto effects = Effects::create();
            QD_ASSERT(node.ok() && effects.ok());
            members_[i].log = std::move(node).value();
            members_[i].effects = std::move(effects).value();
        }
        auto scratch = DurableState::create();
        QD_ASSERT(scratch.ok());
        scratch_ = std::move(scratch).value();
        noop_bytes_ = encodeEntryBytes(Entry::noop());
    }

    EventLog events;

    RunResult run(uint64_t seed) {
        begin(seed);
        for (uint64_t e = 0; e < options_.events && !stopped(); e++) {
            stats_.events++;
            chaosEvent();
        }
        if (!stopped()) healedPhase();
        if (stopped() && options_.verbose) dumpMembers();
        RunResult result;
        result.ok = !stopped();
        result.failure = checker_.violation;
        stats_.highest_chosen = checker_.highestChosen();
        stats_.messages = net_.sent;
        stats_.dropped = net_.dropped;
        stats_.duplicated = net_.duplicated;
        result.stats = stats_;
        return result;
    }

  private:
    SimOptions options_;
    Bug host_bug_;
    Prng prng_{0};
    Checker checker_;
    Network<Msg> net_;
    std::vector<Member> members_;
    // Voter ids of every configuration planned so far; the first plan of an
    // id is final, so competing stop signs for it agree on the voters.
    std::map<uint64_t, std::vector<uint32_t>> plans_;
    std::unique_ptr<DurableState> scratch_;
    std::vector<uint8_t> noop_bytes_;
    RunStats stats_;
    uint64_t nonce_ = 0;
    uint64_t now_ = 0; // global tick counter, for the event log only
    bool chaos_ = true;
    struct Weather {
        const char* name;
        uint32_t crash;       // per mille of events: a member crashes between steps
        uint32_t restart;     // per mille of events: a crashed member restarts
        uint32_t cut;         // per mille of events: a link is cut, or all are healed
        uint32_t drop;        // per mille of messages
        uint32_t duplicate;   // per mille of messages
        uint32_t crash_point; // per mille of host step boundaries
    } weather_{"calm", 0, 0, 0, 0, 0, 0};

    bool stopped() const { return checker_.failed; }

    void violate(const char* what, Error error, const Member& m) {
        char text[200];
        std::snprintf(text, sizeof text, "node %u: %s failed with %s", m.id, what, errorName(error));
        checker_.fail("%s", text);
    }

    // --------------------------------------------------------------- setup

    void begin(uint64_t seed) {
        prng_ = Prng(seed);
        events.clear();
        stats_ = RunStats{};
        nonce_ = 0;
        now_ = 0;
        chaos_ = true;
        weather_ = Weather{"calm", 0, 0, 0, 0, 0, 0};
        net_.clear();
        net_.reliable = false;
        checker_.begin(static_cast<uint32_t>(members_.size()), noop_bytes_);
        plans_.clear();
        std::vector<uint32_t> voters;
        for (uint32_t i = 0; i < options_.voters; i++)
            voters.push_back(i + 1);
        plan(1, voters);
        events.add("seed %llu: %u voters, %u learners, %s window", static_cast<unsigned long long>(seed),
                   options_.voters, options_.learners, windowName(options_.window));
        for (auto& m : members_) {
            m.index = static_cast<uint32_t>(&m - members_.data());
            m.id = m.index + 1;
            m.priority = 1 + static_cast<uint32_t>(prng_.below(3));
            m.journal.clear();
            m.configuration_id = 1;
            m.epoch_start = 0;
            m.base_slot = 0;
            m.trim = TrimFile{};
            m.history.clear();
            m.persisted = 0;
            m.commit_record.clear();
            m.ticks = 0;
            m.recovery_probe = 0;
            m.alive = false;
        }
        for (auto& m : members_)
            restart(m);
    }

    void plan(uint64_t configuration_id, const std::vector<uint32_t>& voter_ids) {
        plans_[configuration_id] = voter_ids;
        std::vector<uint32_t> indexes;
        for (uint32_t id : voter_ids)
            indexes.push_back(id - 1);
        checker_.addConfiguration(configuration_id, indexes);
    }

    bool isVoter(const Member& m) const {
        const auto& ids = plans_.at(m.configuration_id);
        return std::find(ids.begin(), ids.end(), m.id) != ids.end();
    }

    Membership membershipOf(uint64_t configuration_id) {
        auto r = Membership::init(plans_.at(configuration_id));
        QD_ASSERT(r.ok());
        return r.value();
    }

    // ------------------------------------------------------------ journal

    void appendWrite(Member& m, const Write& w) {
        std::array<uint8_t, types::max_write_size> buffer;
        types::Cursor out(buffer);
        types::encodeWrite(w, out);
        QD_ASSERT(out.offset == types::writeSize(w));
        auto back = types::decodeWrite({buffer.data(), out.offset});
        QD_ASSERT(back.ok() && back.value() == w);
        m.journal.append(buffer.data(), out.offset);
        const uint32_t record = static_cast<uint32_t>(m.journal.size());
        switch (w.kind) {
        case protocol::WriteKind::promise:
            checker_.onAppend(m.index, m.configuration_id, WriteKind::promise, simBallot(w.promise), 0, {}, 0,
                              0);
            break;
        case protocol::WriteKind::accept:
            checker_.onAppend(m.index, m.configuration_id, WriteKind::accept, simBallot(w.accept.ballot),
                              w.accept.slot, encodeEntryBytes(w.accept.value), 0, 0);
            m.persisted = std::max(m.persisted, w.accept.slot);
            break;
        case protocol::WriteKind::commit:
            checker_.onAppend(m.index, m.configuration_id, WriteKind::commit, SimBallot{}, w.commit.slot,
                              encodeEntryBytes(w.commit.value), 0, 0);
            m.persisted = std::max(m.persisted, w.commit.slot);
            noteCommitRecord(m, w.commit.slot, record);
            break;
        case protocol::WriteKind::trim_anchor:
            checker_.onAppend(m.index, m.configuration_id, WriteKind::trim_anchor, SimBallot{}, 0, {},
                              w.trim_anchor.trim_id, w.trim_anchor.chosen_trim_slot);
            break;
        }
    }

    // The commit writes past `slot` belong to a configuration the member
    // has left; the journal keeps them, the host no longer serves them.
    static void forgetCommitsPast(Member& m, uint64_t slot) {
        if (m.commit_record.size() > slot + 1) m.commit_record.resize(slot + 1);
    }

    static void noteCommitRecord(Member& m, uint64_t slot, uint32_t record_plus_one) {
        if (m.commit_record.size() <= slot) m.commit_record.resize(slot + 1, 0);
        if (m.commit_record[slot] == 0) m.commit_record[slot] = record_plus_one;
    }

    Write decodeRecord(const Member& m, size_t i) {
        size_t n;
        const uint8_t* bytes = m.journal.record(i, &n);
        auto w = types::decodeWrite({bytes, n});
        QD_ASSERT(w.ok());
        return std::move(w).value();
    }

    // The consensus state of every member, for a verbose failure report.
    void dumpMembers() {
        for (const auto& m : members_) {
            const auto& c = m.log->core;
            std::printf(
                "member %u: %s c%llu role %d ballot %s promised %s delivered %llu next %llu base %llu floor "
                "%llu applied %zu\n",
                m.id, m.alive ? "up" : "down", static_cast<unsigned long long>(m.configuration_id),
                static_cast<int>(c.role), ballotText(c.ballot).c_str(),
                ballotText(c.durable.promised).c_str(), static_cast<unsigned long long>(c.delivered_through),
                static_cast<unsigned long long>(c.next_slot), static_cast<unsigned long long>(c.leader_base),
                static_cast<unsigned long long>(c.memory_floor), m.history.size());
            if (c.durable.cells.size() > 64) continue;
            for (size_t i = 0; i < c.durable.cells.size(); i++) {
                const auto& d = c.durable.cells[i];
                const auto& l = c.lead[i];
                std::printf(
                    "  cell %2zu: slot %llu%s%s%s | lead slot %llu%s\n", i,
                    static_cast<unsigned long long>(d.slot),
                    d.accepted
                        ? (" acc " + ballotText(d.accepted->ballot) + " " + entryText(d.accepted->value))
                              .c_str()
                        : "",
                    d.committed ? " committed " : "", d.committed ? entryText(*d.committed).c_str() : "",
                    static_cast<unsigned long long>(l.slot),
                    l.proposal ? (" " + entryText(*l.proposal)).c_str() : "");
            }
        }
    }

    void dumpJournal(const Member& m) {
        for (size_t i = 0; i < m.journal.size(); i++)
            std::printf("  journal %u [%zu]%s%s %s\n", m.id, i, i < m.journal.synced ? "" : " unsynced",
                        i == m.epoch_start ? " (epoch start)" : "", writeText(decodeRecord(m, i)).c_str());
    }

    // ------------------------------------------------------ crash, restart

    void crash(Member& m, const char* where) {
        const size_t tail = m.journal.unsynced();
        const size_t kept = static_cast<size_t>(prng_.below(tail + 1));
        m.journal.crashKeeping(kept);
        // Records of the old configuration that were lost must not hide the
        // new configuration's records appended in their place.
        m.epoch_start = std::min(m.epoch_start, m.journal.size());
        checker_.onCrash(m.index, m.journal.size());
        m.alive = false;
        m.inbox.clear();
        net_.dropTo(m.index);
        stats_.crashes++;
        events.add("t=%llu crash %u %s (kept %zu of %zu unsynced records)",
                   static_cast<unsigned long long>(now_), m.id, where, kept, tail);
    }

    // A crash point between two host steps of the chaotic phase.
    bool crashPoint(Member& m, const char* where) {
        if (!chaos_ || !prng_.chance(weather_.crash_point)) return false;
        stats_.mid_step_crashes++;
        crash(m, where);
        return true;
    }

    // Rebuilds a member from its durable files and restores its log.
    void restart(Member& m) {
        // The applied history: the installed state, then the journal's
        // commit writes in slot order while they continue it.
        m.history.resize(m.base_slot);
        m.commit_record.clear();
        m.persisted = m.base_slot;
        // A commit write of an earlier configuration for a slot past the
        // installed state lies past that configuration's stop sign (it was
        // learnt before the stop sign was): it decides nothing and is never
        // rebuilt or served.
        std::map<uint64_t, size_t> commits;
        for (size_t i = 0; i < m.journal.size(); i++) {
            Write w = decodeRecord(m, i);
            if (w.kind == protocol::WriteKind::commit) {
                m.persisted = std::max(m.persisted, w.commit.slot);
                if (w.commit.slot > m.base_slot && i < m.epoch_start) continue;
                noteCommitRecord(m, w.commit.slot, static_cast<uint32_t>(i + 1));
                if (w.commit.slot > m.base_slot) commits.emplace(w.commit.slot, i);
            } else if (w.kind == protocol::WriteKind::accept)
                m.persisted = std::max(m.persisted, w.accept.slot);
        }
        for (auto [slot, i] : commits) {
            if (slot != m.history.size() + 1) break;
            Write w = decodeRecord(m, i);
            m.history.push_back(encodeEntryBytes(w.commit.value));
        }
        std::vector<std::vector<uint8_t>> rebuilt(m.history.begin() + static_cast<long>(m.base_slot),
                                                  m.history.end());
        checker_.onRebuild(m.index, m.base_slot + 1, m.history.size(), rebuilt);

        // The durable state: the records of this configuration, folded.
        DurableState& state = *scratch_;
        state.clear();
        for (size_t i = m.epoch_start; i < m.journal.size(); i++) {
            const Write w = decodeRecord(m, i);
            Status s = state.replayFold(w);
            if (!s) {
                char what[160];
                std::snprintf(what, sizeof what, "journal replay of record %zu (%s)", i,
                              writeText(w).c_str());
                if (options_.verbose) dumpJournal(m);
                return violate(what, s.error(), m);
            }
        }
        const protocol::TrimAnchor& anchor = state.anchor;
        if (m.trim.decision > anchor.trim_id) {
            Status s = state.apply(Write::ofTrimAnchor({m.trim.decision, m.trim.through, m.trim.hash}));
            if (!s) return violate("TRIM file install", s.error(), m);
        } else if (m.trim.decision < anchor.trim_id ||
                   (m.trim.decision != 0 &&
                    (m.trim.through != anchor.chosen_trim_slot || m.trim.hash != anchor.history_hash))) {
            return violate("TRIM file check", Error::TrimRegression, m);
        }
        events.add("t=%llu restart %u in c%llu at applied %zu (journal %zu records)",
                   static_cast<unsigned long long>(now_), m.id,
                   static_cast<unsigned long long>(m.configuration_id), m.history.size(), m.journal.size());
        restoreLog(m, state);
        if (stopped() || !m.alive) return;
        // A stop sign applied before the crash still has to move the member.
        resumeConfigurationChange(m);
    }

    // Restores the member's log at its applied slot from `state`.
    void restoreLog(Member& m, const DurableState& state) {
        const Membership membership = membershipOf(m.configuration_id);
        const uint64_t floor = m.history.size();
        Status s = isVoter(m)
                       ? m.log->restoreAt(m.id, m.configuration_id, membership, state, floor, m.priority)
                       : m.log->restoreLearner(m.id, m.configuration_id, membership, state,
                                               options_.learner_floor_zero ? 0 : floor);
        if (!s) return violate("restore", s.error(), m);
        Effects& eff = *m.effects;
        if (!eff.writesConfirmed()) eff.confirmWritesDurable(); // the crashed life's record is abandoned
        eff.reset();
        m.alive = true;
        m.inbox.clear();
        m.pending_stop = 0;
        m.learned_through.fill(0);
        m.observed_leader_decided = 0;
        m.catch_up_last_decided = 0;
        m.catch_up_stalled = 0;
        observeState(m, true);
        if (isVoter(m) && plans_.at(m.configuration_id).size() == 1) {
            Status c = m.log->campaign(eff);
            if (!c) return violate("campaign", c.error(), m);
            afterEntry(m);
        }
    }

    void observeState(Member& m, bool restart) {
        const auto& core = m.log->core;
        using Core = typename Log::Core;
        if (core.role == protocol::Role::preparing &&
            core.recover_base + Core::chunk_slots - 1 > core.memory_floor + Core::window_slots)
            stats_.window_cuts++;
        if (core.delivered_through > Core::window_slots) stats_.cell_reuse = true;
        checker_.onState(m.index, m.configuration_id, simBallot(core.durable.promised),
                         core.durable.anchor.trim_id, core.durable.anchor.chosen_trim_slot, restart);
    }

    // ---------------------------------------------------------- sending

    void sendCore(Member& m, const Envelope& e) {
        const MessageKind kind = e.message.kind;
        checker_.onSend(m.index, kindName(kind), kind == MessageKind::accept);
        switch (kind) {
        case MessageKind::promise:
            checker_.onExposed(m.index, m.configuration_id, simBallot(e.message.promise.ballot));
            break;
        case MessageKind::promise_range:
            checker_.onExposed(m.index, m.configuration_id, simBallot(e.message.promise_range.ballot));
            break;
        case MessageKind::accepted:
            checker_.onExposed(m.index, m.configuration_id, simBallot(e.message.accepted.ballot));
            break;
        case MessageKind::nack:
            checker_.onExposed(m.index, m.configuration_id, simBallot(e.message.nack.promised));
            break;
        default:
            break;
        }
        QD_ASSERT(e.from == m.id && e.to != 0 && e.to <= members_.size());
        if (e.to == m.id) {
            m.inbox.push_back(e);
            return;
        }
        Msg msg{MsgKind::core, m.configuration_id, 0, e};
        net_.send(prng_, m.index, e.to - 1, msg);
    }

    void sendHost(Member& m, uint32_t to_index, MsgKind kind, uint64_t slot, const Entry* entry) {
        checker_.onSend(m.index, "host message", false);
        Msg msg;
        msg.kind = kind;
        msg.configuration_id = m.configuration_id;
        msg.slot = slot;
        msg.envelope.from = m.id;
        msg.envelope.to = to_index + 1;
        msg.envelope.message.kind = MessageKind::commit;
        msg.envelope.message.commit.slot = slot;
        if (entry != nullptr)
            msg.envelope.message.commit.value = *entry;
        else
            msg.envelope.message.commit.value = Entry::noop();
        net_.send(prng_, m.index, to_index, msg);
    }

    // ------------------------------------------------ the host's handling

    // Carries out the effects of the entry point just called, then steps
    // the member's own messages until none is left. False when the member
    // crashed or the run stopped.
    bool afterEntry(Member& m) {
        for (;;) {
            if (!handleEffects(m)) return false;
            if (m.inbox.empty()) break;
            if (crashPoint(m, "before stepping its own message")) return false;
            Envelope e = m.inbox.front();
            m.inbox.pop_front();
            events.add("t=%llu %u -> self %s", static_cast<unsigned long long>(now_), m.id,
                       messageText(e).c_str());
            Status s = m.log->step(*m.effects, e);
            observeState(m, false);
            if (!s) {
                violate("step of its own message", s.error(), m);
                return false;
            }
        }
        pump(m);
        return m.alive && !stopped();
    }

    bool handleEffects(Member& m) {
        Effects& eff = *m.effects;
        observeState(m, false);
        if (stopped()) return false;
        if (crashPoint(m, "before appending")) return false;
        const auto writes = eff.writesSlice();
        const size_t written = writes.size();
        for (const Write& w : writes)
            appendWrite(m, w);
        if (stopped()) return false;

        std::vector<bool> sent_early;
        if (eff.requiresPowerLossBarrier()) {
            if (crashPoint(m, "after appending")) return false;
            if (host_bug_ == Bug::send_before_sync) {
                eff.confirmWritesDurable();
                const auto messages = eff.messagesSlice();
                sent_early.assign(messages.size(), true);
                for (const Envelope& e : messages)
                    sendCore(m, e);
            } else {
                auto it = eff.preDurableMessages();
                while (const Envelope* e = it.next()) {
                    QD_ASSERT(e->to != m.id);
                    sendCore(m, *e);
                    const size_t i = static_cast<size_t>(e - it.messages.data());
                    if (sent_early.size() <= i) sent_early.resize(i + 1, false);
                    sent_early[i] = true;
                }
            }
            if (crashPoint(m, "after the pre-durable accepts")) return false;
            m.journal.sync();
            checker_.onSync(m.index);
        }
        if (crashPoint(m, "before confirming")) return false;
        eff.confirmWritesDurable();

        for (const Committed& c : eff.committedSlice()) {
            if (!apply(m, c)) return false;
        }
        // Writes added while applying (an installed trim) are appended and
        // confirmed without a sync of their own.
        const auto late = eff.writesSlice();
        for (size_t i = written; i < late.size(); i++)
            appendWrite(m, late[i]);
        eff.confirmWritesDurable();
        if (stopped()) return false;

        if (crashPoint(m, "after delivering")) return false;
        const auto messages = eff.messagesSlice();
        for (size_t i = 0; i < messages.size(); i++)
            if (i >= sent_early.size() || !sent_early[i]) sendCore(m, messages[i]);

        Status f = m.log->advanceMemoryFloor(std::min(m.persisted, m.log->decidedThrough()));
        if (!f) {
            violate("advanceMemoryFloor", f.error(), m);
            return false;
        }
        if (crashPoint(m, "before serving ranges")) return false;
        for (const auto& r : eff.requestsSlice())
            serveRange(m, r);
        return !stopped();
    }

    bool apply(Member& m, const Committed& c) {
        std::vector<uint8_t> bytes = encodeEntryBytes(c.value);
        checker_.onDeliver(m.index, m.configuration_id, c.slot, bytes);
        if (stopped()) return false;
        m.history.push_back(std::move(bytes));
        events.add("t=%llu deliver %u s=%llu %s", static_cast<unsigned long long>(now_), m.id,
                   static_cast<unsigned long long>(c.slot), entryText(c.value).c_str());
        if (c.value.isStop()) {
            if (c.value.stop.configuration_id > m.configuration_id && m.pending_stop == 0)
                m.pending_stop = c.slot;
            return true;
        }
        if (c.value.command.kind == command::Kind::trim) {
            const auto& t = c.value.command.trim;
            if (t.through_slot > m.trim.through && c.slot > m.trim.decision) {
                m.trim = TrimFile{c.slot, t.through_slot, t.history_hash}; // stored before it is installed
                Status s = m.log->installChosenTrim(*m.effects, c.slot, t.through_slot, t.history_hash);
                if (!s) {
                    violate("installChosenTrim", s.error(), m);
                    return false;
                }
                events.add("t=%llu trim %u adopts <=%llu at s=%llu", static_cast<unsigned long long>(now_),
                           m.id, static_cast<unsigned long long>(t.through_slot),
                           static_cast<unsigned long long>(c.slot));
            }
        }
        return true;
    }

    void serveRange(Member& m, const protocol::HostRequest& r) {
        const uint64_t last = r.first + r.count - 1;
        for (uint64_t s = r.first; s <= last && s < m.commit_record.size(); s++) {
            if (m.commit_record[s] == 0) continue;
            Write w = decodeRecord(m, m.commit_record[s] - 1);
            Envelope e;
            e.from = m.id;
            e.to = r.peer;
            e.message.kind = MessageKind::commit;
            e.message.commit = {w.commit.value, s};
            sendCore(m, e);
        }
    }

    // What the node's server does after its steps: complete a chosen
    // configuration change and, as leader, feed the learners.
    void pump(Member& m) {
        if (!m.alive || stopped()) return;
        if (m.pending_stop != 0) {
            const uint64_t slot = m.pending_stop;
            Entry stop = decodeEntry(m.history[slot - 1]);
            switchConfiguration(m, stop.stop.configuration_id);
        }
    }

    static Entry decodeEntry(const std::vector<uint8_t>& bytes) {
        types::ReadCursor in({bytes.data(), bytes.size()});
        auto e = types::decodeEntry(in);
        QD_ASSERT(e.ok() && in.remaining() == 0);
        return std::move(e).value();
    }

    // Moves the member to a configuration: a fresh durable state that keeps
    // only the trim anchor, delivery resuming after the applied slot.
    void switchConfiguration(Member& m, uint64_t configuration_id) {
        QD_ASSERT(plans_.count(configuration_id) == 1);
        const protocol::TrimAnchor anchor = m.log->core.durable.anchor;
        // The node takes a state anchor as it switches, so the applied
        // history through the stop sign survives a crash even where its
        // commit writes were never synced.
        m.base_slot = m.history.size();
        m.persisted = std::max(m.persisted, m.base_slot);
        m.configuration_id = configuration_id;
        m.epoch_start = m.journal.size();
        forgetCommitsPast(m, m.base_slot);
        DurableState& state = *scratch_;
        state.clear();
        if (anchor.trim_id != 0) {
            Status s = state.apply(Write::ofTrimAnchor(anchor));
            if (!s) return violate("trim anchor carry-over", s.error(), m);
        }
        events.add("t=%llu member %u enters c%llu as %s at applied %zu",
                   static_cast<unsigned long long>(now_), m.id,
                   static_cast<unsigned long long>(configuration_id), isVoter(m) ? "voter" : "learner",
                   m.history.size());
        restoreLog(m, state);
    }

    void resumeConfigurationChange(Member& m) {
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

    // Installs the applied state of a member of a newer configuration.
    // Installs another member's applied state (a state transfer). Into a
    // newer configuration the log restarts from a fresh durable state that
    // keeps only the trim anchor; within the same configuration the
    // acceptor's durable state is kept (its promises must survive) and only
    // the floor moves up.
    void transfer(Member& to, Member& from) {
        if (from.history.size() <= to.history.size() && from.configuration_id == to.configuration_id) return;
        if (from.history.size() < to.history.size()) return;
        std::vector<std::vector<uint8_t>> part(from.history.begin() + static_cast<long>(to.history.size()),
                                               from.history.end());
        checker_.onTransfer(to.index, from.history.size(), part);
        if (stopped()) return;
        stats_.transfers++;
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
            to.epoch_start = to.journal.size();
            forgetCommitsPast(to, to.base_slot);
            state.clear();
        }
        if (anchor.trim_id > state.anchor.trim_id) {
            Status s = state.apply(Write::ofTrimAnchor(anchor));
            if (!s) return violate("transferred trim anchor", s.error(), to);
        }
        events.add("t=%llu member %u installs the state of %u: c%llu applied %zu",
                   static_cast<unsigned long long>(now_), to.id, from.id,
                   static_cast<unsigned long long>(to.configuration_id), to.history.size());
        restoreLog(to, state);
    }

    void feedLearners(Member& m) {
        if (!m.log->core.isLeader()) return;
        for (auto& l : members_) {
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

    void learnerHeartbeats(Member& m) {
        if (!m.log->core.isLeader()) return;
        const auto& ids = plans_.at(m.configuration_id);
        for (auto& l : members_)
            if (&l != &m && std::find(ids.begin(), ids.end(), l.id) == ids.end())
                sendHost(m, l.index, MsgKind::learner_heartbeat, m.log->decidedThrough(), nullptr);
    }

    // -------------------------------------------------------------- events

    void tick(Member& m) {
        m.ticks++;
        Status s = m.log->tick(*m.effects);
        if (!s) return violate("tick", s.error(), m);
        if (!afterEntry(m)) return;
        if (m.ticks % 3 == 0) learnerHeartbeats(m);
        feedLearners(m);
        if (m.ticks % 20 == 0) catchUpProbe(m);
        if (m.ticks % 20 == 10) hello(m);
    }

    // The configuration a member announces when its peer connections are
    // made; a peer behind it installs its state.
    void hello(Member& m) {
        for (auto& p : members_)
            if (&p != &m && m.alive && !stopped()) sendHost(m, p.index, MsgKind::hello, 0, nullptr);
    }

    // The server's catch-up probe: a leader still missing its inherited
    // prefix asks the voters in turn, a follower behind its leader's
    // heartbeats asks the leader.
    void catchUpProbe(Member& m) {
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
            Member& p = members_[*peer - 1];
            if (p.alive && p.configuration_id == m.configuration_id && p.history.size() > m.history.size()) {
                transfer(m, p);
                return;
            }
        }
        Status s = m.log->requestCatchUp(*m.effects, m.history.size() + 1, *peer);
        if (!s) return violate("requestCatchUp", s.error(), m);
        afterEntry(m);
    }

    void deliver() {
        typename Network<Msg>::Flight f;
        bool lost = false;
        if (!net_.take(prng_, f, &lost)) return;
        Member& to = members_[f.to];
        Member& from = members_[f.from];
        if (lost || !to.alive) return;
        const Msg& msg = f.msg;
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
            events.add("t=%llu %u -> %u %s", static_cast<unsigned long long>(now_), from.id, to.id,
                       messageText(msg.envelope).c_str());
            Status s = to.log->step(*to.effects, msg.envelope);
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
            if (isVoter(to)) return;
            Status s = to.log->learnChosen(*to.effects, from.id, msg.slot, msg.envelope.message.commit.value);
            if (!s) return violate("learnChosen", s.error(), to);
            afterEntry(to);
            break;
        }
        case MsgKind::learner_heartbeat:
            if (!isVoter(to)) sendHost(to, from.index, MsgKind::learner_progress, to.history.size(), nullptr);
            break;
        case MsgKind::hello:
            break;
        case MsgKind::learner_progress:
            to.learned_through[from.index] = msg.slot;
            feedLearners(to);
            break;
        }
    }

    Member* someLeader() {
        std::vector<Member*> leaders;
        for (auto& m : members_)
            if (m.alive && m.log->core.isLeader()) leaders.push_back(&m);
        if (leaders.empty()) return nullptr;
        return leaders[prng_.below(leaders.size())];
    }

    Member* randomMember(bool alive) {
        std::vector<Member*> pick;
        for (auto& m : members_)
            if (m.alive == alive) pick.push_back(&m);
        if (pick.empty()) return nullptr;
        return pick[prng_.below(pick.size())];
    }

    static bool benignProposeError(Error e) {
        return e == Error::NotVoter || e == Error::NotLeader || e == Error::LeaderCatchingUp ||
               e == Error::WindowFull || e == Error::LogSealed;
    }

    // Appends a client command on `m`; true when the log took it.
    bool propose(Member& m, const command::Command& cmd) {
        checker_.noteProposed(encodeEntryBytes(Entry::ofCommand(cmd)));
        auto slot = m.log->append(*m.effects, cmd);
        if (!slot) {
            if (!benignProposeError(slot.error())) violate("append", slot.error(), m);
            return false;
        }
        stats_.proposals++;
        events.add("t=%llu propose %u %s at s=%llu", static_cast<unsigned long long>(now_), m.id,
                   entryText(Entry::ofCommand(cmd)).c_str(), static_cast<unsigned long long>(slot.value()));
        afterEntry(m);
        return true;
    }

    command::Command nextCommand() {
        command::ReadBarrier rb;
        rb.nonce = ++nonce_;
        return command::Command::ofReadBarrier(rb);
    }

    // The highest slot through which the member's applied history survives
    // any crash: its installed state, then synced commit writes.
    static uint64_t durableApplied(const Member& m) {
        uint64_t s = m.base_slot;
        while (s + 1 < m.commit_record.size() && m.commit_record[s + 1] != 0 &&
               m.commit_record[s + 1] - 1 < m.journal.synced)
            s++;
        return s;
    }

    // A trim through a slot that every member's applied history keeps
    // across crashes, as the node's trim candidate rule guarantees.
    void proposeTrim(Member& m) {
        uint64_t limit = m.history.size();
        for (const auto& other : members_)
            limit = std::min(limit, durableApplied(other));
        if (limit <= m.trim.through) return;
        const uint64_t through = m.trim.through + 1 + prng_.below(limit - m.trim.through);
        command::TrimRecord t{};
        t.through_slot = through;
        t.configuration_id = m.configuration_id;
        t.history_hash = historyHash(m.history, through);
        t.policy = 0;
        if (propose(m, command::Command::ofTrim(t))) stats_.trims++;
    }

    void reconfigure(Member& m) {
        const uint64_t next = m.configuration_id + 1;
        if (plans_.count(next) == 0) {
            std::vector<uint32_t> voters = plans_.at(m.configuration_id);
            std::vector<uint32_t> learners;
            for (auto& l : members_)
                if (std::find(voters.begin(), voters.end(), l.id) == voters.end()) learners.push_back(l.id);
            if (!learners.empty() && prng_.chance(600)) {
                std::swap(voters[prng_.below(voters.size())], learners[prng_.below(learners.size())]);
            }
            plan(next, voters);
        }
        const auto& voters = plans_.at(next);
        std::array<uint8_t, 16> metadata{};
        const size_t metadata_count = prng_.below(metadata.size() + 1);
        for (size_t i = 0; i < metadata_count; i++)
            metadata[i] = static_cast<uint8_t>(prng_.next());
        auto stop = replicated_log::StopSignType::make(next, voters, {metadata.data(), metadata_count});
        QD_ASSERT(stop.ok());
        checker_.noteProposed(encodeEntryBytes(Entry::ofStop(stop.value())));
        auto slot = m.log->reconfigure(*m.effects, next, voters, {metadata.data(), metadata_count});
        if (!slot) {
            if (!benignProposeError(slot.error())) violate("reconfigure", slot.error(), m);
            return;
        }
        stats_.configurations++;
        events.add("t=%llu reconfigure %u to c%llu at s=%llu", static_cast<unsigned long long>(now_), m.id,
                   static_cast<unsigned long long>(next), static_cast<unsigned long long>(slot.value()));
        afterEntry(m);
    }

    void reconnectPeers(Member& m) {
        for (auto& p : members_) {
            if (&p == &m || !p.alive || p.configuration_id != m.configuration_id || !isVoter(p) ||
                !isVoter(m))
                continue;
            Status s = p.log->reconnected(*p.effects, m.id);
            if (!s) return violate("reconnected", s.error(), p);
            if (!afterEntry(p) && stopped()) return;
        }
    }

    // The chaotic phase runs in spells of 100 events, each calm, unsettled
    // or stormy, so that the log makes progress (and reuses cells) between
    // bursts of faults.
    void chooseWeather() {
        const uint64_t roll = prng_.below(100);
        if (roll < 35)
            weather_ = Weather{"calm", 0, 80, 0, 0, 10, 0};
        else if (roll < 70)
            weather_ = Weather{"unsettled", 8, 40, 8, 20, 20, 1};
        else
            weather_ = Weather{"stormy", 35, 40, 25, 80, 40, 5};
        net_.drop_per_mille = weather_.drop;
        net_.dup_per_mille = weather_.duplicate;
        if (weather_.cut == 0) net_.heal();
        events.add("t=%llu weather %s", static_cast<unsigned long long>(now_), weather_.name);
    }

    void chaosEvent() {
        if (stats_.events % 100 == 1) chooseWeather();
        uint64_t roll = prng_.below(1000);
        if (roll < weather_.crash) {
            if (Member* m = randomMember(true)) crash(*m, "between steps");
            return;
        }
        roll -= weather_.crash;
        if (roll < weather_.restart) {
            if (Member* m = randomMember(false)) {
                stats_.restarts++;
                restart(*m);
                if (m->alive && !stopped()) reconnectPeers(*m);
                if (m->alive && !stopped()) hello(*m);
            }
            return;
        }
        roll -= weather_.restart;
        if (roll < weather_.cut) {
            if (prng_.chance(300)) {
                net_.heal();
                events.add("t=%llu heal all links", static_cast<unsigned long long>(now_));
            } else {
                const uint32_t a = static_cast<uint32_t>(prng_.below(members_.size()));
                const uint32_t b = static_cast<uint32_t>(prng_.below(members_.size()));
                if (a != b) {
                    net_.setCut(a, b, true);
                    events.add("t=%llu cut %u-%u", static_cast<unsigned long long>(now_), a + 1, b + 1);
                }
            }
            return;
        }
        roll = prng_.below(1000);
        if (roll < 550) {
            // More members send more messages; delivering a few per event
            // keeps the network from backing up as the group grows.
            const uint64_t burst = 1 + prng_.below(1 + members_.size() / 2);
            for (uint64_t i = 0; i < burst && !stopped(); i++)
                deliver();
        } else if (roll < 800) {
            now_++;
            if (Member* m = randomMember(true)) tick(*m);
        } else if (roll < 980) {
            Member* m = prng_.chance(900) ? someLeader() : randomMember(true);
            if (m != nullptr) propose(*m, nextCommand());
        } else if (roll < 990) {
            if (options_.reconfigure && prng_.chance(300))
                if (Member* m = someLeader()) reconfigure(*m);
        } else {
            if (options_.trims && prng_.chance(500))
                if (Member* m = someLeader()) proposeTrim(*m);
        }
    }

    // ------------------------------------------------------ healed phase

    // Delivers everything in flight, in order, until the network is quiet.
    void drainNetwork() {
        for (uint32_t n = 0; n < 200000 && !net_.flights.empty() && !stopped(); n++)
            deliver();
    }

    void tickAll() {
        now_++;
        stats_.ticks++;
        for (auto& m : members_)
            if (m.alive && !stopped()) tick(m);
    }

    uint64_t newestConfiguration() const {
        uint64_t c = 0;
        for (const auto& m : members_)
            c = std::max(c, m.configuration_id);
        return c;
    }

    // The member every live voter of the newest configuration names, when
    // it leads; null otherwise.
    Member* agreedLeader() {
        const uint64_t c = newestConfiguration();
        std::optional<uint32_t> named;
        for (auto& m : members_) {
            if (m.configuration_id != c) return nullptr;
            if (!isVoter(m)) continue;
            auto hint = m.log->currentLeader();
            if (!hint) return nullptr;
            if (named && *named != *hint) return nullptr;
            named = hint;
        }
        if (!named) return nullptr;
        Member& l = members_[*named - 1];
        return l.log->core.isLeader() ? &l : nullptr;
    }

    void healedPhase() {
        chaos_ = false;
        net_.heal();
        net_.reliable = true;
        events.add("t=%llu faults stop", static_cast<unsigned long long>(now_));
        for (auto& m : members_)
            if (!m.alive && !stopped()) {
                stats_.restarts++;
                restart(m);
            }
        for (auto& m : members_)
            if (!stopped()) reconnectPeers(m);

        // One leader that every live voter names.
        uint64_t waited = 0;
        Member* leader = nullptr;
        for (; waited <= options_.leader_ticks && !stopped(); waited++) {
            drainNetwork();
            leader = agreedLeader();
            if (leader != nullptr) break;
            tickAll();
        }
        if (stopped()) return;
        if (leader == nullptr) {
            checker_.fail("liveness: no leader named by every live voter %u ticks after faults stopped",
                          options_.leader_ticks);
            return;
        }
        stats_.leader_after_ticks = waited;

        // Fresh proposals, delivered on every member.
        std::vector<std::vector<uint8_t>> fresh;
        uint64_t ticks = 0;
        for (; ticks <= options_.delivery_ticks && !stopped(); ticks++) {
            drainNetwork();
            if (fresh.size() < options_.fresh_proposals) {
                if (Member* l = agreedLeader()) {
                    const command::Command cmd = nextCommand();
                    if (propose(*l, cmd)) {
                        fresh.push_back(encodeEntryBytes(Entry::ofCommand(cmd)));
                        continue;
                    }
                }
            } else if (everywhere(fresh)) {
                break;
            }
            tickAll();
        }
        if (stopped()) return;
        if (fresh.size() < options_.fresh_proposals || !everywhere(fresh)) {
            checker_.fail(
                "liveness: %zu of %u fresh proposals taken, not all delivered on every member %u ticks "
                "after a leader was agreed",
                fresh.size(), options_.fresh_proposals, options_.delivery_ticks);
            return;
        }
        stats_.delivered_after_ticks = ticks;
    }

    // Whether every member has applied every one of `values`.
    bool everywhere(const std::vector<std::vector<uint8_t>>& values) const {
        for (const auto& m : members_) {
            size_t found = 0;
            for (const auto& v : values)
                for (const auto& h : m.history)
                    if (h == v) {
                        found++;
                        break;
                    }
            if (found != values.size()) return false;
        }
        return true;
    }
};

template <class O> RunResult runImpl(void* impl, uint64_t seed) {
    return static_cast<Sim<O>*>(impl)->run(seed);
}
template <class O> void destroyImpl(void* impl) { delete static_cast<Sim<O>*>(impl); }

template <class O> Simulation* makeFor(const SimOptions& options, Bug host_bug) {
    auto* sim = new Sim<O>(options, host_bug);
    sim->events.echo = options.verbose;
    return new Simulation{sim, &runImpl<O>, &destroyImpl<O>, &sim->events};
}

template <class Base> Simulation* makeForWindow(const SimOptions& options) {
    switch (options.bug) {
    case Bug::none:
        return makeFor<Base>(options, Bug::none);
    case Bug::send_before_sync:
        return makeFor<Base>(options, Bug::send_before_sync);
    case Bug::recovery_lowest_ballot:
        return makeFor<WithBug<Base, PlantedBug::recovery_lowest_ballot>>(options, Bug::none);
    case Bug::skip_promise_check:
        return makeFor<WithBug<Base, PlantedBug::skip_promise_check>>(options, Bug::none);
    case Bug::recovery_repropose:
        return makeFor<WithBug<Base, PlantedBug::recovery_repropose>>(options, Bug::none);
    }
    return nullptr;
}

void destroySimulation(Simulation* s) {
    s->destroy(s->impl);
    delete s;
}

} // namespace

std::unique_ptr<Simulation, void (*)(Simulation*)> makeSimulation(const SimOptions& options) {
    QD_ASSERT(options.voters >= 1 && options.voters <= 9);
    QD_ASSERT(options.voters + options.learners <= max_sim_members);
    Simulation* s = options.window == Window::small
                        ? makeForWindow<replicated_log::SmallWindowOptions>(options)
                        : makeForWindow<replicated_log::Options>(options);
    return {s, &destroySimulation};
}

RunResult runSeed(Simulation& simulation, uint64_t seed) { return simulation.run(simulation.impl, seed); }
const EventLog& eventLog(const Simulation& simulation) { return *simulation.events; }
EventLog& eventLog(Simulation& simulation) { return *simulation.events; }

const char* windowName(Window window) { return window == Window::small ? "small" : "production"; }

const char* bugName(Bug bug) {
    switch (bug) {
    case Bug::none:
        return "none";
    case Bug::recovery_lowest_ballot:
        return "recovery_lowest_ballot";
    case Bug::skip_promise_check:
        return "skip_promise_check";
    case Bug::send_before_sync:
        return "send_before_sync";
    case Bug::recovery_repropose:
        return "recovery_repropose";
    }
    return "?";
}

} // namespace quend::sim
