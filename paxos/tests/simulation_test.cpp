// The deterministic simulation as a test: CI seeds for every configuration,
// the planted faults it must catch, scenarios of faults the core must not
// have, exact replay.
//
// Each configuration runs a few hundred seeds through the chaotic and the
// healed phase (sim.h). A failure prints the seed and the last events; replay
// it with the runner (paxos/tests/sim/sim_runner.cpp) for the whole trace.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <ostream>
#include <string>

#include "paxos/src/replicated_log.h"
#include "sim/sim.h"

namespace {

using quend::sim::Bug;
using quend::sim::RunResult;
using quend::sim::SimOptions;
using quend::sim::Window;

std::string describe(const SimOptions& o) {
    char text[120];
    std::snprintf(text, sizeof text, "%u voters, %u learners, %s window, bug %s%s", o.voters, o.learners,
                  quend::sim::windowName(o.window), quend::sim::bugName(o.bug),
                  o.learner_floor_zero ? ", learners restored at 0" : "");
    return text;
}

std::string lastEvents(const quend::sim::Simulation& sim) {
    char* buffer = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buffer, &size);
    quend::sim::eventLog(sim).dump(out, quend::sim::EventLog::capacity);
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

// Runs seeds first .. first + count - 1; the first failure, or ok.
struct Sweep {
    bool ok = true;
    uint64_t seed = 0;
    RunResult result;
    std::string last_events;
};

Sweep sweep(const SimOptions& options, uint64_t first, uint64_t count) {
    auto sim = quend::sim::makeSimulation(options);
    Sweep s;
    for (uint64_t seed = first; seed < first + count; seed++) {
        s.result = quend::sim::runSeed(*sim, seed);
        if (!s.result.ok) {
            s.ok = false;
            s.seed = seed;
            s.last_events = lastEvents(*sim);
            return s;
        }
    }
    return s;
}

std::string report(const SimOptions& o, const Sweep& s) {
    return "seed " + std::to_string(s.seed) + " (" + describe(o) + ", " + std::to_string(o.events) +
           " events): " + s.result.failure + "\nlast events:\n" + s.last_events;
}

// ---------------------------------------------------------------- CI seeds

struct Config {
    uint32_t voters;
    uint32_t learners;
    Window window;
    uint32_t seeds;
    uint32_t events;
    const char* name;
};

void PrintTo(const Config& c, std::ostream* out) { *out << c.name; }

class SimulationSeeds : public ::testing::TestWithParam<Config> {};

// The sanitizer build runs the first quarter of each configuration's seeds:
// they reach the same code as the rest, which the optimized build runs in
// full, and instrumented they were the largest part of the sanitizer run.
const uint32_t seed_divisor = quend::builtWithSanitizers() ? 4 : 1;

TEST_P(SimulationSeeds, NoViolationAndLiveAfterFaultsStop) {
    const Config c = GetParam();
    SimOptions o;
    o.voters = c.voters;
    o.learners = c.learners;
    o.window = c.window;
    o.events = c.events;
    const Sweep s = sweep(o, 1, c.seeds / seed_divisor);
    EXPECT_TRUE(s.ok) << report(o, s);
}

// The small window reuses its cells and cuts recovery short within a few
// hundred events, so it gets the longer runs; the production window wraps
// only in the long single-voter runs, where slots are cheapest.
INSTANTIATE_TEST_SUITE_P(
    Configurations, SimulationSeeds,
    ::testing::Values(Config{1, 2, Window::small, 300, 3000, "1voter_small"},
                      Config{3, 1, Window::small, 400, 3000, "3voters_small"},
                      Config{5, 1, Window::small, 400, 3000, "5voters_small"},
                      Config{9, 2, Window::small, 300, 2000, "9voters_small"},
                      Config{1, 2, Window::production, 200, 1500, "1voter_production"},
                      Config{1, 1, Window::production, 20, 20000, "1voter_production_wrapping"},
                      Config{3, 1, Window::production, 200, 1500, "3voters_production"},
                      Config{5, 1, Window::production, 200, 1500, "5voters_production"},
                      Config{9, 2, Window::production, 100, 1500, "9voters_production"}),
    [](const ::testing::TestParamInfo<Config>& info) { return std::string(info.param.name); });

// ----------------------------------------------- planted faults are caught

struct Planted {
    const char* name;
    Bug bug;
    uint32_t voters;
    const char* expected; // a piece of the violation text
};

TEST(Simulation, CatchesEveryPlantedFault) {
    const Planted cases[] = {
        // Recovery keeping the lowest ballot re-proposes a value that lost:
        // two values end up chosen or accepted above a choice.
        {"recovery_lowest_ballot", Bug::recovery_lowest_ballot, 3, "value"},
        // An acceptor taking accepts below its promise writes a lower ballot.
        {"skip_promise_check", Bug::skip_promise_check, 3, "promises decrease"},
        // A host that sends before its sync lets a promise out unsynced.
        {"send_before_sync", Bug::send_before_sync, 3, "unsynced"},
    };
    for (const auto& c : cases) {
        SimOptions o;
        o.voters = c.voters;
        o.bug = c.bug;
        const Sweep s = sweep(o, 1, 300);
        EXPECT_FALSE(s.ok) << c.name << " went unnoticed over 300 seeds";
        if (!s.ok) {
            EXPECT_NE(s.result.failure.find(c.expected), std::string::npos) << c.name << ": " << report(o, s);
        }
    }
}

// -------------------- planted switches, against the sound code on one seed

// With learner_floor_zero the host restores a restarted learner's log at
// delivered slot 0, and the learner delivers again from slot 1; restored at
// the host's applied slot, as the node restores it, it continues where it
// stopped.
TEST(Simulation, LearnerRestoredAtZeroRedeliversButAtAppliedSlotDoesNot) {
    SimOptions o;
    o.voters = 3;
    o.learners = 1;
    o.learner_floor_zero = true;
    const Sweep planted = sweep(o, 1, 50);
    ASSERT_FALSE(planted.ok) << "no seed restarted a learner with something applied";
    EXPECT_NE(planted.result.failure.find("(repeat)"), std::string::npos) << report(o, planted);

    o.learner_floor_zero = false;
    const Sweep sound = sweep(o, planted.seed, 1);
    EXPECT_TRUE(sound.ok) << report(o, sound);
}

// When the window holds recovery back, a promise that arrives after the
// candidate proposed a slot may change that slot's recovered value. The
// planted recovery_repropose proposes the slot again with that value under
// the same ballot, and the candidate's step fails with ConflictingValue;
// keeping the first proposal is sound.
TEST(Simulation, RecoveryKeepsASlotsFirstProposal) {
    SimOptions o;
    o.voters = 3;
    o.bug = Bug::recovery_repropose;
    // Seed 1989 shows it with the harness as written; a change to the harness
    // or the core moves it, and the search goes on from there.
    const Sweep planted = sweep(o, 1989, 4000);
    ASSERT_FALSE(planted.ok) << "no seed cut a recovery window and re-proposed a slot";
    EXPECT_NE(planted.result.failure.find("ConflictingValue"), std::string::npos) << report(o, planted);

    o.bug = Bug::none;
    const Sweep sound = sweep(o, planted.seed, 1);
    EXPECT_TRUE(sound.ok) << report(o, sound);
}

// A member can journal promises, accepts and commits of a configuration past
// the stop sign that ended it. Read as if the journal had no configuration
// boundary, a restart folds them into the next configuration, which hands
// out the same ballots again: the member accepts a second value over a
// chosen slot, or cannot replay its own journal. Read through the boundary,
// the same run is clean.
TEST(Simulation, FoldingAcrossAConfigurationBoundaryIsCaught) {
    SimOptions o;
    o.voters = 5;
    o.learners = 2;
    o.events = 6000;
    o.bug = Bug::fold_across_configurations;
    // Seed 120 shows it with the harness as written; a change to the harness
    // or the core moves it, and the search goes on from there.
    const Sweep planted = sweep(o, 120, 400);
    ASSERT_FALSE(planted.ok) << "no seed restarted a member across a configuration boundary";
    const bool caught = planted.result.failure.find("value") != std::string::npos ||
                        planted.result.failure.find("CorruptJournal") != std::string::npos;
    EXPECT_TRUE(caught) << report(o, planted);

    o.bug = Bug::none;
    const Sweep sound = sweep(o, planted.seed, 1);
    EXPECT_TRUE(sound.ok) << report(o, sound);
}

// ---------------------------------------- faults of the core, as scenarios

// Each scenario replays the few steps that bring out one fault of the core,
// so that a core with the fault fails it however the harness's random
// stream moves.

using Log = quend::replicated_log::SmallWindowLog;
using Entry = quend::replicated_log::EntryType;

Entry commandEntry(uint64_t nonce) {
    quend::command::ReadBarrier rb;
    rb.nonce = nonce;
    return Entry::ofCommand(quend::command::Command::ofReadBarrier(rb));
}

Log::Envelope acceptFrom(uint32_t from, uint32_t to, const Entry& value, quend::protocol::Ballot ballot,
                         uint64_t slot) {
    return Log::Envelope{quend::protocol::Message<Entry>::ofAccept(value, ballot, slot), from, to};
}

// One log node with its effects record and the journal of its writes.
struct ScenarioNode {
    std::unique_ptr<Log::Node> node = std::move(Log::Node::create()).value();
    std::unique_ptr<Log::Effects> effects = std::move(Log::Effects::create()).value();
    std::vector<Log::Write> journal;
    size_t writes_last_step = 0;
    size_t accepted_replies_last_step = 0;

    void restore(uint32_t id, const Log::Membership& m, const Log::DurableState& state, uint64_t floor) {
        ASSERT_TRUE(node->restoreAt(id, 1, m, state, floor, 1).ok());
    }
    quend::Status step(const Log::Envelope& e) {
        quend::Status s = node->step(*effects, e);
        writes_last_step = effects->writesSlice().size();
        for (const auto& w : effects->writesSlice())
            journal.push_back(w);
        effects->confirmWritesDurable();
        accepted_replies_last_step = 0;
        for (const auto& m : effects->messagesSlice())
            if (m.message.kind == quend::protocol::MessageKind::accepted) accepted_replies_last_step++;
        return s;
    }
    // The journal folded as a restart folds it.
    quend::Status replay(Log::DurableState& state) const {
        state.clear();
        for (const auto& w : journal)
            QD_TRY(state.replayFold(w));
        return quend::okStatus();
    }
};

Log::Membership threeVoters() {
    const uint32_t ids[] = {1, 2, 3};
    return Log::Membership::init(ids).value();
}

// A follower whose floor lags takes no accept more than a window above it:
// an empty cell says nothing about the older slot that still needs it. A
// follower that took it could never accept the older slot, nor recover it as
// a candidate (WindowOverrun, fatal for the member).
TEST(SimulationScenario, FollowerRefusesAnAcceptMoreThanAWindowAhead) {
    auto state = std::move(Log::DurableState::create()).value();
    ScenarioNode follower;
    follower.restore(2, threeVoters(), *state, 0);
    const quend::protocol::Ballot b{1, 1, 1};
    ASSERT_TRUE(follower.step(acceptFrom(1, 2, commandEntry(18), b, 18)).ok());
    EXPECT_EQ(follower.writes_last_step, 0u);
    EXPECT_EQ(follower.accepted_replies_last_step, 0u);
    // The older slot of the same cell is still accepted.
    ASSERT_TRUE(follower.step(acceptFrom(1, 2, commandEntry(2), b, 2)).ok());
    EXPECT_EQ(follower.writes_last_step, 1u);
    EXPECT_EQ(follower.accepted_replies_last_step, 1u);
}

// A node restored at a floor (after installing a state) ignores an accept
// at or below it. A node that wrote it into the emptied cell would, once the
// window wrapped and a newer accept took that cell, leave a journal the next
// restart cannot read (CorruptJournal).
TEST(SimulationScenario, AcceptBelowTheFloorLeavesTheJournalReplayable) {
    auto state = std::move(Log::DurableState::create()).value();
    ScenarioNode n;
    n.restore(2, threeVoters(), *state, 8);
    const quend::protocol::Ballot b{2, 1, 1};
    ASSERT_TRUE(n.step(acceptFrom(1, 2, commandEntry(8), b, 8)).ok());
    EXPECT_EQ(n.writes_last_step, 0u);
    // Restart at the same floor, then the leader reuses the cell.
    ASSERT_TRUE(n.replay(*state).ok());
    n.restore(2, threeVoters(), *state, 8);
    ASSERT_TRUE(n.step(acceptFrom(1, 2, commandEntry(24), b, 24)).ok());
    EXPECT_EQ(n.writes_last_step, 1u);
    const quend::Status replayed = n.replay(*state);
    EXPECT_TRUE(replayed.ok()) << quend::errorName(replayed.error());
}

// Three log nodes that hand each other every message at once, in order.
struct ScenarioCluster {
    ScenarioNode nodes[3];
    std::deque<Log::Envelope> wire;

    void collect(ScenarioNode& n) {
        for (const auto& w : n.effects->writesSlice())
            n.journal.push_back(w);
        n.effects->confirmWritesDurable();
        for (const auto& m : n.effects->messagesSlice())
            wire.push_back(m);
    }
    quend::Status route() {
        while (!wire.empty()) {
            const Log::Envelope e = wire.front();
            wire.pop_front();
            ScenarioNode& to = nodes[e.to - 1];
            QD_TRY(to.node->step(*to.effects, e));
            collect(to);
        }
        return quend::okStatus();
    }
    quend::Status tickAll() {
        for (auto& n : nodes) {
            QD_TRY(n.node->tick(*n.effects));
            collect(n);
        }
        return route();
    }
};

Log::Envelope heartbeatFrom(uint32_t from, uint32_t to, quend::protocol::Ballot ballot, uint64_t decided) {
    return Log::Envelope{quend::protocol::Message<Entry>::ofHeartbeat(ballot, decided), from, to};
}

// A follower's delivered slot can fall: its commit writes are not synced,
// and a crash loses them. A leader that kept the highest progress a peer
// ever reported would skip that slot in every resend; with the accepted
// replies to its recovery re-proposals ignored while it was still preparing,
// the inherited slot would never gather a quorum and the leader would wait
// for it for ever (LeaderCatchingUp).
TEST(SimulationScenario, LeaderResendsWhatAPeerLostInACrash) {
    auto state = std::move(Log::DurableState::create()).value();
    ScenarioCluster c;
    const quend::protocol::Ballot old{0, 1, 2}; // below node 1's first campaign
    // Nodes 2 and 3 had delivered slot 1 and lost its commit write: they
    // hold it accepted only, and slot 5 besides, so that recovery takes two
    // ranges. Node 1 holds nothing.
    for (uint32_t id = 1; id <= 3; id++) {
        state->clear();
        if (id != 1) {
            ASSERT_TRUE(state->apply(Log::Write::ofAccept(commandEntry(1), old, 1)).ok());
            ASSERT_TRUE(state->apply(Log::Write::ofAccept(commandEntry(5), old, 5)).ok());
        }
        c.nodes[id - 1].restore(id, threeVoters(), *state, 0);
    }
    // Before their crash they had told node 1 they delivered slot 1.
    ScenarioNode& leader = c.nodes[0];
    for (uint32_t from : {2u, 3u}) {
        ASSERT_TRUE(leader.node->step(*leader.effects, heartbeatFrom(from, 1, old, 1)).ok());
        c.collect(leader);
    }
    ASSERT_TRUE(c.route().ok());
    ASSERT_TRUE(leader.node->campaign(*leader.effects).ok());
    c.collect(leader);
    const quend::Status routed = c.route();
    ASSERT_TRUE(routed.ok()) << quend::errorName(routed.error());
    ASSERT_TRUE(leader.node->core.isLeader());
    for (int tick = 0; tick < 40 && leader.node->decidedThrough() < 5; tick++)
        ASSERT_TRUE(c.tickAll().ok());
    EXPECT_EQ(leader.node->decidedThrough(), 5u);
}

// ------------------------------------------------------------ exact replay

// A seed gives the same run whether it runs in a fresh simulation or after
// other seeds in a reused one.
TEST(Simulation, ASeedReplaysExactly) {
    struct Case {
        uint32_t voters;
        Window window;
        uint64_t seeds;
    };
    const Case cases[] = {
        {1, Window::small, 10}, {3, Window::small, 20}, {9, Window::small, 10}, {5, Window::production, 3}};
    for (const auto& c : cases) {
        SimOptions o;
        o.voters = c.voters;
        o.window = c.window;
        auto reused = quend::sim::makeSimulation(o);
        for (uint64_t seed = 1; seed <= c.seeds; seed++) {
            auto fresh = quend::sim::makeSimulation(o);
            const RunResult a = quend::sim::runSeed(*reused, seed);
            const RunResult b = quend::sim::runSeed(*fresh, seed);
            SCOPED_TRACE(describe(o) + ", seed " + std::to_string(seed));
            EXPECT_EQ(a.failure, b.failure);
            EXPECT_EQ(quend::sim::eventLog(*reused).count, quend::sim::eventLog(*fresh).count);
            EXPECT_EQ(lastEvents(*reused), lastEvents(*fresh));
            EXPECT_EQ(a.stats.messages, b.stats.messages);
            EXPECT_EQ(a.stats.crashes, b.stats.crashes);
        }
    }
}

} // namespace
