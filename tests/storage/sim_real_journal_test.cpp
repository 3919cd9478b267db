// The consensus simulation on the node's real journal: a seed replays
// exactly (the crash model's choices come from the run's own stream), and a
// journal whose sync does nothing is caught, which only the crash model can
// show: a killed process would keep every page it wrote.
#include "sim_real_journal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "paxos/tests/sim/sim.h"
#include "platform/planted.h"

namespace {

using quend::sim::RunResult;
using quend::sim::SimOptions;
using quend::sim::Window;

struct Backend {
    explicit Backend(uint32_t members) : b(quend::sim::makeRealJournalBackend(members)) {}
    ~Backend() { quend::sim::destroyRealJournalBackend(b); }
    quend::sim::JournalBackend b;
};

SimOptions realJournalOptions(const Backend& backend, uint32_t voters, uint32_t learners, uint32_t events) {
    SimOptions o;
    o.voters = voters;
    o.learners = learners;
    o.window = Window::production;
    o.events = events;
    o.journal_backend = backend.b;
    return o;
}

std::string lastEvents(const quend::sim::EventLog& log) {
    std::string out;
    const uint64_t n = log.count < log.capacity ? log.count : log.capacity;
    for (uint64_t i = log.count - n; i < log.count; i++)
        out += std::string(log.lines[i % log.capacity].data()) + "\n";
    return out;
}

TEST(SimRealJournal, ASeedReplaysExactly) {
    Backend backend(4);
    const SimOptions o = realJournalOptions(backend, 3, 1, 600);
    auto first = quend::sim::makeSimulation(o);
    auto second = quend::sim::makeSimulation(o);
    for (uint64_t seed = 1; seed <= 4; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const RunResult a = quend::sim::runSeed(*first, seed);
        const RunResult b = quend::sim::runSeed(*second, seed);
        EXPECT_TRUE(a.ok) << a.failure;
        EXPECT_EQ(a.failure, b.failure);
        EXPECT_GT(a.stats.crashes, 0u);
        EXPECT_EQ(a.stats.crashes, b.stats.crashes);
        EXPECT_EQ(a.stats.messages, b.stats.messages);
        EXPECT_EQ(quend::sim::eventLog(*first).count, quend::sim::eventLog(*second).count);
        EXPECT_EQ(lastEvents(quend::sim::eventLog(*first)), lastEvents(quend::sim::eventLog(*second)));
    }
}

TEST(SimRealJournal, AJournalThatDoesNotSyncIsCaught) {
    Backend backend(4);
    auto sim = quend::sim::makeSimulation(realJournalOptions(backend, 3, 1, 600));
    quend::planted::set(quend::planted::Fault::ack_before_sync);
    std::string failure;
    for (uint64_t seed = 1; seed <= 20 && failure.empty(); seed++)
        failure = quend::sim::runSeed(*sim, seed).failure;
    quend::planted::set(quend::planted::Fault::none);
    EXPECT_NE(failure.find("crash lost synced journal records"), std::string::npos) << failure;
    // The same runs with the sync in place are clean.
    for (uint64_t seed = 1; seed <= 3; seed++) {
        const RunResult r = quend::sim::runSeed(*sim, seed);
        EXPECT_TRUE(r.ok) << "seed " << seed << ": " << r.failure;
    }
}

// The members' disks lose any subset of unsynced sectors, not only an
// in-order prefix: crash states in which a later record survived an earlier
// lost one come up, each open cuts such a tail, and the runs stay clean.
TEST(SimRealJournal, CrashesCutTailsThatNoPrefixLeaves) {
    Backend backend(4);
    auto sim = quend::sim::makeSimulation(realJournalOptions(backend, 3, 1, 600));
    for (uint64_t seed = 1; seed <= 40; seed++) {
        const RunResult r = quend::sim::runSeed(*sim, seed);
        EXPECT_TRUE(r.ok) << "seed " << seed << ": " << r.failure;
    }
    const quend::sim::RealJournalStats stats = quend::sim::realJournalStats(backend.b);
    std::printf("%llu crashes, %llu out of order, %llu of them cut\n",
                static_cast<unsigned long long>(stats.crashes),
                static_cast<unsigned long long>(stats.out_of_order),
                static_cast<unsigned long long>(stats.out_of_order_cut));
    EXPECT_GT(stats.out_of_order_cut, 0u);
}

} // namespace
