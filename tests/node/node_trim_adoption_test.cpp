// A learner adopts a trim only through slots its journal can rebuild. Its
// commit writes are never synced on their own; were the TRIM file stored
// while they were still in the page cache, a power cut would leave a TRIM
// file ahead of the journal, and the learner, restored at the trim's slot,
// would skip the slots between. The storage crash model cuts the power after
// every file operation of the adoption.
#include <sys/stat.h>

#include "node_fixture.h"
#include "support/crash_model.h"
#include "support/files.h"

namespace quend::node::testing {
namespace {

constexpr U128 database = (U128(0x5152535455565758ull) << 64) | 0x595a5b5c5d5e5f60ull;

OpenOptions learnerOptions(const std::string& dir) {
    OpenOptions o;
    o.directory = dir;
    o.node_id = 2;
    o.role = roles::Role::read_replica;
    o.members = {1};
    o.database_id = database;
    return o;
}

Entry noop() { return Entry::ofCommand(command::Command::noop()); }

Entry trimThrough(std::uint64_t slot) {
    command::TrimRecord t{};
    t.through_slot = slot;
    t.configuration_id = 1;
    t.history_hash.fill(0x5a);
    return Entry::ofCommand(command::Command::ofTrim(t));
}

TEST(NodeTrimAdoption, NoPowerCutLeavesTheTrimFileAheadOfTheJournal) {
    support::CrashDir crash;
    const std::string dir = crash.pathOf("learner");
    {
        auto opened = Node::open(crash.rt, learnerOptions(dir));
        ASSERT_TRUE(opened.ok()) << errorName(opened.error());
    }
    constexpr std::uint64_t decision = 5;
    support::CrashModel model(crash.rt, dir);
    const std::size_t first = model.opCount();
    {
        auto opened = Node::open(crash.rt, learnerOptions(dir));
        ASSERT_TRUE(opened.ok()) << errorName(opened.error());
        Node& n = *opened.value();
        for (std::uint64_t s = 1; s < decision; s++)
            ASSERT_TRUE(n.learnChosen(1, s, noop()).ok());
        ASSERT_TRUE(n.learnChosen(1, decision, trimThrough(3)).ok());
        ASSERT_EQ(n.applied_slot, decision);
        ASSERT_EQ(n.trim_state.decision_slot, decision);
    }
    const std::size_t last = model.opCount();

    support::CaseWatch watch("NoPowerCutLeavesTheTrimFileAheadOfTheJournal");
    io::Runtime rt;
    const std::uint64_t seeds = support::crashSeeds(4);
    int adopted = 0;
    for (std::size_t k = first; k <= last; k++) {
        for (std::uint64_t seed = 0; seed < seeds; seed++) {
            SCOPED_TRACE(::testing::Message() << "crash after " << k << " seed " << seed);
            watch.at(seed);
            support::CrashDir after;
            const std::string restored = after.pathOf("learner");
            ASSERT_EQ(::mkdir(restored.c_str(), 0700), 0);
            model.materialize(k, seed, restored);
            // Before the TRIM file exists the cut concerns unsynced commit
            // writes alone, which is not this test's matter.
            if (!support::fileExists(restored + "/consensus/TRIM")) continue;
            adopted++;
            auto opened = Node::open(rt, learnerOptions(restored));
            ASSERT_TRUE(opened.ok()) << errorName(opened.error());
            const Node& n = *opened.value();
            ASSERT_EQ(n.trim_state.decision_slot, decision);
            EXPECT_GE(n.applied_slot, decision);
        }
    }
    EXPECT_GT(adopted, 0);
}

} // namespace
} // namespace quend::node::testing
