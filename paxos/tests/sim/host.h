// The model host: what the node does around its replicated log, for every
// member of one simulation run.
//
// The contract with the node. This host must handle the log's effects
// exactly as the node does; where one changes its order, the other changes
// with it, or the simulation proves a host that does not exist. After every
// entry point of the log (step, tick, append, reconfigure, campaign,
// reconnected, requestCatchUp, learnChosen) the host, in this order:
//  1. appends the step's writes to its journal;
//  2. when the effects ask for a power-loss barrier, hands the leader's
//     pre-durable accepts (never a message to itself) to the network, then
//     syncs the journal; nothing else leaves before the sync. Without a
//     barrier (commit writes only) the step is not synced, and a crash may
//     lose those writes;
//  3. confirms the writes durable;
//  4. delivers the chosen entries in slot order; a chosen trim is stored in
//     the TRIM file before the log installs it, and the writes that install
//     adds are appended and confirmed without a sync of their own; the
//     journal is synced before a chosen trim is stored, so that no TRIM
//     file names a slot the journal cannot rebuild;
//  5. sends the remaining messages; its own go to its inbox and are stepped,
//     each with a full round of 1-7, before the entry point returns;
//  6. raises the memory floor to the lower of its highest journaled slot and
//     the decided slot;
//  7. serves the requested ranges from the journal's commit writes;
// and then, as the server does after its steps, completes a chosen
// configuration change. A crash may strike between any two of these steps
// and keeps the synced journal plus a random prefix of its unsynced tail.
//
// A restart reads the journal as the node's does, through its configuration
// boundaries (mem_journal.h): it folds the records of its configuration
// into a durable state (and the trim anchors behind a boundary), finishes a
// move that the identity made but the journal did not, rebuilds the applied
// history from the installed state and the commit writes that count, in
// slot order (an earlier configuration's commit writes past its stop sign
// decide nothing), applies its TRIM file, restores the log at the applied
// slot (voters and learners alike) and resumes a configuration change it
// had applied but not completed. Switching configuration syncs the
// journal, moves the identity, then the journal (a crash may fall between
// the two), and takes a state anchor at the applied slot.
//
// Beyond the log the hosts model what the log leaves to the node and the
// server: the leader feeds learners with chosen entries and heartbeats; a
// member that hears from a newer configuration installs the sender's
// applied state (a state transfer); the catch-up probe asks the voters in
// turn for a leader's inherited prefix and the leader for a lagging
// follower's, and installs the peer's state after ten probes without
// progress; members announce their configuration (a hello) every 20 ticks
// and when they restart. Client commands, stop signs and trims enter
// through the same handling.
//
// The hosts hold the run's shared state (one Prng, the checker, the
// network, the event log, the counters) as public fields for the scheduler
// (scheduler.h), which decides what happens next; every host action is
// reported to the checker. Hosts<O> is explicitly instantiated for every
// option set of QUEND_SIM_OPTION_SETS: the class and the members of host.cpp
// in host.cpp, the members of host_journal.cpp and host_transfer.cpp in
// their own files.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <type_traits>
#include <vector>

#include "checker.h"
#include "event_log.h"
#include "mem_journal.h"
#include "network.h"
#include "paxos/src/replicated_log.h"
#include "paxos/src/types.h"
#include "prng.h"
#include "sim.h"

namespace quend::sim {

// A log option set with a fault planted in the core.
template <class Base, protocol::PlantedBug B> struct WithBug : Base {
    static constexpr protocol::PlantedBug planted_bug = B;
};

// Every option set a run may use: both windows, each sound or with one of
// the faults the core can plant. X is a variadic macro, as the names hold
// commas.
#define QUEND_SIM_OPTION_SETS_FOR(X, W)                                                                      \
    X(W)                                                                                                     \
    X(WithBug<W, protocol::PlantedBug::recovery_lowest_ballot>)                                              \
    X(WithBug<W, protocol::PlantedBug::skip_promise_check>)                                                  \
    X(WithBug<W, protocol::PlantedBug::recovery_repropose>)
#define QUEND_SIM_OPTION_SETS(X)                                                                             \
    QUEND_SIM_OPTION_SETS_FOR(X, replicated_log::SmallWindowOptions)                                         \
    QUEND_SIM_OPTION_SETS_FOR(X, replicated_log::Options)

// An entry as the checker compares it: its encoded bytes.
std::vector<uint8_t> encodeEntryBytes(const replicated_log::EntryType& entry);
SimBallot simBallot(const protocol::Ballot& b);

template <class O> class Hosts {
  public:
    using Log = replicated_log::BasicReplicatedLog<O>;
    using LogNode = typename Log::Node;
    using Effects = typename Log::Effects;
    using Envelope = typename Log::Envelope;
    using Message = protocol::Message<typename Log::EntryType>;
    using DurableState = typename Log::DurableState;
    using Membership = typename Log::Membership;
    using Write = typename Log::Write;
    using Committed = typename Log::Committed;
    using Entry = replicated_log::EntryType;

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
        // Durable: journal (with its configuration boundaries), identity
        // (configuration), installed state, TRIM file.
        MemJournal journal;
        uint64_t configuration_id = 1;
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

    // The run's shared state, read and driven by the scheduler.
    Prng prng{0};
    Checker checker;
    Network<Msg> net;
    std::vector<Member> members;
    EventLog events;
    RunStats stats;
    uint64_t now = 0;                   // global tick counter, for the event log only
    bool chaotic = true;                // crash points are drawn only in the chaotic phase
    uint32_t crash_point_per_mille = 0; // of host step boundaries, set by the weather

    // `host_bug` is a fault planted in the host itself (send_before_sync),
    // none otherwise; faults of the core come with O.
    Hosts(const SimOptions& options, Bug host_bug);

    // Starts a run: resets the shared state, plans the first configuration
    // and starts every member from an empty journal.
    void begin(uint64_t seed);
    bool stopped() const { return checker.failed; }
    bool isVoter(const Member& m) const;

    // --- host_journal.cpp: the durable files, crash and restart.
    void crash(Member& m, const char* where);
    // Rebuilds a member from its durable files and restores its log.
    void restart(Member& m);
    // The consensus state of every member, for a verbose failure report.
    void dumpMembers();

    // --- host.cpp: the entry points the scheduler drives.
    // Hands a message that reached `to` to its host.
    void receive(Member& to, Member& from, const Msg& msg);
    void tick(Member& m);
    // The configuration a member announces when its peer connections are
    // made; a peer behind it installs its state.
    void hello(Member& m);
    // The peers of a restarted voter learn that it is back.
    void reconnectPeers(Member& m);
    // Appends a client command on `m`; true when the log took it.
    bool propose(Member& m, const command::Command& cmd);
    command::Command nextCommand();
    // A trim through a slot that every member's applied history keeps
    // across crashes, as the node's trim candidate rule guarantees.
    void proposeTrim(Member& m);
    // Proposes the stop sign of the next configuration, planning it first
    // when no member has.
    void reconfigure(Member& m);

  private:
    SimOptions options_;
    Bug host_bug_;
    // Voter ids of every configuration planned so far; the first plan of an
    // id is final, so competing stop signs for it agree on the voters.
    std::map<uint64_t, std::vector<uint32_t>> plans_;
    std::unique_ptr<DurableState> scratch_;
    std::vector<uint8_t> noop_bytes_;
    uint64_t nonce_ = 0;

    void violate(const char* what, Error error, const Member& m);
    void plan(uint64_t configuration_id, const std::vector<uint32_t>& voter_ids);
    Membership membershipOf(uint64_t configuration_id);
    static Entry decodeEntry(const std::vector<uint8_t>& bytes);

    // --- host_journal.cpp
    // Journal operations go to the in-memory journal and to the backend
    // when one is plugged; a backend's error is a violation.
    const JournalBackend& backend() const { return options_.journal_backend; }
    void appendWrite(Member& m, const Write& w);
    void syncJournal(Member& m);
    void beginJournalConfiguration(Member& m, uint64_t configuration_id, uint64_t stop_slot);
    // A restart with a backend: its reopened journal must hold what the
    // host folded from its own record (`state`, before a boundary is
    // settled), and the same first commit write of every slot past the
    // installed state (`commits`: slot -> record).
    void checkBackendState(Member& m, const DurableState& state);
    void checkBackendCommits(Member& m, const std::map<uint64_t, size_t>& commits);
    // The commit writes past `slot` belong to a configuration the member
    // has left; the journal keeps them, the host no longer serves them.
    static void forgetCommitsPast(Member& m, uint64_t slot);
    static void noteCommitRecord(Member& m, uint64_t slot, uint32_t record_plus_one);
    Write decodeRecord(const Member& m, size_t i);
    void dumpJournal(const Member& m);
    // A crash point between two host steps of the chaotic phase.
    bool crashPoint(Member& m, const char* where);
    // Restores the member's log at its applied slot from `state`.
    void restoreLog(Member& m, const DurableState& state);
    void observeState(Member& m, bool restart);
    // The highest slot through which the member's applied history survives
    // any crash: its installed state, then synced commit writes.
    static uint64_t durableApplied(const Member& m);

    // --- host.cpp: the handling of the effects.
    void sendCore(Member& m, const Envelope& e);
    void sendHost(Member& m, uint32_t to_index, MsgKind kind, uint64_t slot, const Entry* entry);
    // Carries out the effects of the entry point just called, then steps
    // the member's own messages until none is left. False when the member
    // crashed or the run stopped.
    bool afterEntry(Member& m);
    bool handleEffects(Member& m);
    bool apply(Member& m, const Committed& c);
    void serveRange(Member& m, const protocol::HostRequest& r);
    // What the node's server does after its steps: complete a chosen
    // configuration change.
    void pump(Member& m);
    static bool benignProposeError(Error e);

    // --- host_transfer.cpp: configurations, state transfer, learners.
    // Moves the member to a configuration: a fresh durable state that keeps
    // only the trim anchor, delivery resuming after the applied slot.
    void switchConfiguration(Member& m, uint64_t configuration_id);
    void resumeConfigurationChange(Member& m);
    // Installs another member's applied state (a state transfer).
    void transfer(Member& to, Member& from);
    void feedLearners(Member& m);
    void learnerHeartbeats(Member& m);
    // The server's catch-up probe: a leader still missing its inherited
    // prefix asks the voters in turn, a follower behind its leader's
    // heartbeats asks the leader.
    void catchUpProbe(Member& m);
};

} // namespace quend::sim
