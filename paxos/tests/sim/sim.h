// The deterministic simulation of the replicated log: the harness's entry.
//
// One run puts 1 to 9 voters and some learners in one process, each with an
// in-memory journal of encoded durable writes, and drives them from one
// seeded Prng through a chaotic phase (dropped, duplicated and reordered
// envelopes, cut links, crashes between any two host steps that keep the
// synced journal plus a random prefix of the unsynced tail, restarts by
// journal replay, client proposals, stop-sign reconfigurations and trims),
// then a healed phase that must elect one leader every live voter names and
// deliver fresh proposals on every member within a bounded number of ticks.
// The model hosts (host.h) handle the log's effects as the node does, the
// scheduler (scheduler.h) decides what happens next, and every host action
// is fed to the Checker (checker.h), which holds the safety properties; the
// first violation ends the run.
//
// A run depends on nothing but its options and seed: no clock, no
// unordered container, no standard distribution. A Simulation keeps its
// large records (one log node and effects record per member) across runs,
// so a test can run hundreds of seeds without reallocating megabytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "event_log.h"
#include "journal_backend.h"

namespace quend::sim {

enum class Window : uint8_t {
    small,      // 16-slot window, 4-slot recovery chunks: cell reuse and cut windows in short runs
    production, // 2048 / 64, as the system runs
};

// Faults planted on purpose to prove the checker finds them.
enum class Bug : uint8_t {
    none,
    recovery_lowest_ballot, // in the core: recovery keeps the lowest-ballot value
    skip_promise_check,     // in the core: acceptors take accepts below their promise
    send_before_sync,       // in the host: every message leaves before the journal sync
    recovery_repropose,     // in the core: recovery re-proposes a slot whose recovered value changed
    // in the host: a restart reads the journal as if it had no configuration
    // boundary, folding an earlier configuration's records into the current
    // state and counting all its commit writes
    fold_across_configurations,
};

struct SimOptions {
    uint32_t voters = 3;   // 1 to 9
    uint32_t learners = 1; // non-voting members, up to 3
    Window window = Window::small;
    Bug bug = Bug::none;
    uint32_t events = 1500;        // events of the chaotic phase
    uint32_t leader_ticks = 150;   // healed phase: ticks allowed to agree on one leader
    uint32_t delivery_ticks = 400; // healed phase: ticks allowed to deliver the fresh proposals
    uint32_t fresh_proposals = 5;  // proposals made in the healed phase
    bool reconfigure = true;       // stop-sign reconfigurations in the chaotic phase
    bool trims = true;             // trim commands in the chaotic phase
    // Planted in the host: a restarted learner's log is restored at delivered
    // slot 0 instead of the host's applied slot, so it delivers again.
    bool learner_floor_zero = false;
    bool verbose = false; // echo every event to standard output
    // Mirrors each member's journal onto another and lets it decide what a
    // crash keeps (journal_backend.h); none by default. Production window only.
    JournalBackend journal_backend;
};

struct RunStats {
    uint64_t events = 0;
    uint64_t ticks = 0;
    uint64_t highest_chosen = 0;
    uint64_t crashes = 0;
    uint64_t mid_step_crashes = 0;
    uint64_t restarts = 0;
    uint64_t proposals = 0;
    uint64_t configurations = 1;
    uint64_t trims = 0;
    uint64_t transfers = 0;
    uint64_t messages = 0;
    uint64_t dropped = 0;
    uint64_t duplicated = 0;
    uint64_t window_cuts = 0;           // steps that left a candidate held back by its window
    bool cell_reuse = false;            // some member delivered past one window's worth of slots
    uint64_t leader_after_ticks = 0;    // healed phase: ticks until one leader was agreed
    uint64_t delivered_after_ticks = 0; // healed phase: ticks until every fresh proposal was everywhere
};

struct RunResult {
    bool ok = true;
    std::string failure; // the first violation, empty when ok
    RunStats stats;
};

struct Simulation;

std::unique_ptr<Simulation, void (*)(Simulation*)> makeSimulation(const SimOptions& options);
RunResult runSeed(Simulation& simulation, uint64_t seed);
const EventLog& eventLog(const Simulation& simulation);
EventLog& eventLog(Simulation& simulation);

const char* windowName(Window window);
const char* bugName(Bug bug);

} // namespace quend::sim
