// The journal's configuration boundary: what an earlier configuration wrote
// stays out of the next one's consensus state, and its commit writes count
// only up to the stop sign that ended it, live and after a reopen alike.
#include <gtest/gtest.h>

#include "journal_fixture.h"
#include "storage/journal.h"

namespace quend::journal {
namespace {

using support::getLe;
using support::readFile;
using support::ScratchDir;

constexpr U128 boundary_db_id = (U128(0xc1c2c3c4c5c6c7c8ull) << 64) | 0xd1d2d3d4d5d6d7d8ull;

types::Entry valueOf(std::uint64_t n) {
    return types::Entry::ofCommand(command::Command::ofReadBarrier({U128(n) * 7 + 3}));
}
types::Write commitOf(std::uint64_t slot, std::uint64_t value) {
    return types::Write::ofCommit(valueOf(value), slot);
}
types::Write acceptOf(std::uint64_t slot, std::uint64_t value, protocol::Ballot b) {
    return types::Write::ofAccept(valueOf(value), b, slot);
}

struct BoundaryOpened {
    std::unique_ptr<DurableState> state = DurableState::create().value();
    std::optional<Journal> journal;
    Error error = Error::Unexpected;
};

BoundaryOpened reopen(ScratchDir& d) {
    BoundaryOpened o;
    auto r = Journal::open(d.rt, d.dir, boundary_db_id, *o.state, nullptr);
    if (r.ok())
        o.journal.emplace(std::move(r.value()));
    else
        o.error = r.error();
    return o;
}

void append(Journal& j, std::vector<types::Write> writes) { ASSERT_TRUE(j.appendWrites(writes).ok()); }

// slot -> value of every commit write the journal gives, in journal order;
// `writes` counts the writes of every kind.
std::vector<std::pair<std::uint64_t, types::Entry>> commitsIterated(Journal& j,
                                                                    std::size_t* writes = nullptr) {
    std::vector<std::pair<std::uint64_t, types::Entry>> out;
    std::size_t n = 0;
    auto it = j.iterate(0);
    for (;;) {
        auto w = it.next();
        EXPECT_TRUE(w.ok());
        if (!w.ok() || !w.value()) break;
        n++;
        if (w.value()->kind == protocol::WriteKind::commit)
            out.emplace_back(w.value()->commit.slot, w.value()->commit.value);
    }
    if (writes) *writes = n;
    return out;
}

std::vector<std::pair<std::uint64_t, types::Entry>> commitsServed(Journal& j) {
    std::vector<std::pair<std::uint64_t, types::Entry>> out;
    auto fn = [](void* ctx, std::uint64_t slot, const types::Entry& e) -> Status {
        static_cast<std::vector<std::pair<std::uint64_t, types::Entry>>*>(ctx)->emplace_back(slot, e);
        return okStatus();
    };
    EXPECT_TRUE(j.serveRange(1, 100, &out, fn).ok());
    return out;
}

const protocol::Ballot reused{1, 0, 2}; // handed out in both configurations

// Configuration 1 ends at its stop sign in slot 3, after this member
// accepted and even committed slot 4 (value 40) under a ballot that
// configuration 2 hands out again with another value (41).
void writeTwoConfigurations(Journal& j, bool boundary) {
    append(j, {types::Write::ofPromise(reused), acceptOf(3, 30, reused), acceptOf(4, 40, reused),
               commitOf(1, 10), commitOf(2, 20), commitOf(3, 30), commitOf(4, 40),
               types::Write::ofTrimAnchor({2, 1, {}})});
    ASSERT_TRUE(j.noteConfiguration(1).ok());
    if (boundary) {
        ASSERT_TRUE(j.beginConfiguration(2, 3).ok());
    }
    append(j, {types::Write::ofPromise(reused), acceptOf(4, 41, reused), commitOf(4, 41), commitOf(5, 50)});
    ASSERT_TRUE(j.sync().ok());
}

// The configuration a new journal is given is on disk at once: a member
// whose identity moves and that crashes before its journal moves must find
// the journal still naming the configuration its records belong to, or it
// would take the identity's and fold them into the new configuration.
TEST(JournalBoundary, ANotedConfigurationSurvivesAReopenWithoutFurtherPublication) {
    ScratchDir d;
    {
        auto j = Journal::create(d.rt, d.dir, boundary_db_id);
        ASSERT_TRUE(j.ok());
        ASSERT_TRUE(j->noteConfiguration(1).ok());
        append(*j, {types::Write::ofPromise({1, 0, 1}), acceptOf(1, 10, {1, 0, 1})});
        ASSERT_TRUE(j->sync().ok());
    }
    BoundaryOpened o = reopen(d);
    ASSERT_TRUE(o.journal) << errorName(o.error);
    EXPECT_EQ(o.journal->configurationId(), 1u);
}

TEST(JournalBoundary, AnEarlierConfigurationsRecordsStayBehindIt) {
    const std::vector<std::pair<std::uint64_t, types::Entry>> want = {
        {1, valueOf(10)}, {2, valueOf(20)}, {3, valueOf(30)}, {4, valueOf(41)}, {5, valueOf(50)}};
    ScratchDir d;
    {
        Journal j = Journal::create(d.rt, d.dir, boundary_db_id).value();
        writeTwoConfigurations(j, true);
        EXPECT_EQ(j.configurationId(), 2u);
        EXPECT_EQ(commitsIterated(j), want);
        EXPECT_EQ(commitsServed(j), want);
        j.close();
    }
    // On disk: version 4, configuration 2, the one sealed segment behind
    // the stop sign in slot 3 (the boundary falls between segments).
    const auto manifest = readFile(d.pathOf("consensus/MANIFEST"));
    ASSERT_EQ(manifest.size(), manifest::encodedSize(1, true));
    EXPECT_EQ(getLe(manifest, 4, 2), 4u);
    EXPECT_EQ(getLe(manifest, 116 + 48, 8), 2u);
    EXPECT_EQ(getLe(manifest, 124 + 48, 8), 3u);

    BoundaryOpened o = reopen(d);
    ASSERT_TRUE(o.journal) << errorName(o.error);
    Journal& j = *o.journal;
    EXPECT_EQ(j.configurationId(), 2u);
    ASSERT_EQ(j.segments().size(), 1u);
    EXPECT_EQ(j.segments()[0].commit_through, 3u);
    // Only configuration 2's records are in the state, with the trim anchor
    // carried over.
    const auto& cell = o.state->cellOf(4);
    ASSERT_EQ(cell.slot, 4u);
    ASSERT_TRUE(cell.committed.has_value());
    EXPECT_EQ(*cell.committed, valueOf(41));
    EXPECT_EQ(o.state->cellOf(3).slot, 0u);
    EXPECT_EQ(o.state->anchor.trim_id, 2u);
    // Behind the boundary only the commits of slots 1 to 3 are given; the
    // four records of configuration 2 all are.
    std::size_t writes = 0;
    EXPECT_EQ(commitsIterated(j, &writes), want);
    EXPECT_EQ(writes, 3u + 4u);
    EXPECT_EQ(commitsServed(j), want);
}

TEST(JournalBoundary, WithoutItTheReusedBallotCannotBeReplayed) {
    ScratchDir d;
    {
        Journal j = Journal::create(d.rt, d.dir, boundary_db_id).value();
        writeTwoConfigurations(j, false);
        j.close();
    }
    BoundaryOpened o = reopen(d);
    ASSERT_FALSE(o.journal);
    EXPECT_EQ(o.error, Error::CorruptJournal);
}

// Each configuration's commits are bounded by its own stop sign: a commit
// of configuration 1 past its stop sign stays out even where it lies below
// configuration 2's.
TEST(JournalBoundary, EveryConfigurationKeepsItsOwnStopSign) {
    ScratchDir d;
    const std::vector<std::pair<std::uint64_t, types::Entry>> want = {
        {1, valueOf(10)}, {2, valueOf(20)}, {3, valueOf(51)}, {4, valueOf(60)}};
    {
        Journal j = Journal::create(d.rt, d.dir, boundary_db_id).value();
        append(j, {commitOf(1, 10), commitOf(3, 50)});
        ASSERT_TRUE(j.beginConfiguration(2, 1).ok());
        append(j, {commitOf(2, 20), commitOf(3, 51)});
        ASSERT_TRUE(j.beginConfiguration(3, 3).ok());
        append(j, {commitOf(4, 60)});
        EXPECT_EQ(commitsIterated(j), want);
        ASSERT_EQ(j.segments().size(), 2u);
        EXPECT_EQ(j.segments()[0].commit_through, 1u);
        EXPECT_EQ(j.segments()[1].commit_through, 3u);
        j.close();
    }
    BoundaryOpened o = reopen(d);
    ASSERT_TRUE(o.journal) << errorName(o.error);
    EXPECT_EQ(commitsIterated(*o.journal), want);
    EXPECT_EQ(commitsServed(*o.journal), want);
}

TEST(JournalBoundary, MovesOnlyForwardAndSealsOnlyWhatHoldsRecords) {
    ScratchDir d;
    Journal j = Journal::create(d.rt, d.dir, boundary_db_id).value();
    ASSERT_TRUE(j.noteConfiguration(1).ok());
    ASSERT_TRUE(j.noteConfiguration(5).ok()); // a known configuration is never renamed
    EXPECT_EQ(j.configurationId(), 1u);

    // Nothing written yet: no segment is sealed.
    ASSERT_TRUE(j.beginConfiguration(2, 0).ok());
    EXPECT_EQ(j.segments().size(), 0u);
    append(j, {commitOf(1, 10)});
    const std::uint64_t generation = j.generation();
    // A retried move changes nothing; a move back is refused.
    ASSERT_TRUE(j.beginConfiguration(2, 0).ok());
    EXPECT_EQ(j.generation(), generation);
    EXPECT_EQ(j.beginConfiguration(1, 0).error(), Error::BadParam);
    EXPECT_EQ(j.segments().size(), 0u);
    ASSERT_TRUE(j.beginConfiguration(3, 1).ok());
    ASSERT_EQ(j.segments().size(), 1u);
    EXPECT_EQ(j.activeFirstSlot(), j.segments()[0].last_slot + 1);
    // The new configuration's ballots start afresh.
    EXPECT_EQ(j.maxPromised(), protocol::Ballot{});
}

// A crash after the seal and before the MANIFEST names the boundary leaves
// an ordinary rotation: the move has not happened and is made again.
TEST(JournalBoundary, ASealWithoutItsPublicationIsNoMove) {
    ScratchDir d;
    {
        Journal j = Journal::create(d.rt, d.dir, boundary_db_id).value();
        ASSERT_TRUE(j.noteConfiguration(1).ok());
        append(j, {commitOf(1, 10), commitOf(2, 20)});
        ASSERT_TRUE(j.publishManifest().ok());
        j.close();
        io::Fd dir = d.rt.openDir(&d.dir, "consensus").value();
        auto w = segment::Writer::adopt(d.rt, dir, segmentName(1).data());
        ASSERT_TRUE(w.ok());
        ASSERT_TRUE(w->seal(0).ok());
    }
    BoundaryOpened o = reopen(d);
    ASSERT_TRUE(o.journal) << errorName(o.error);
    EXPECT_EQ(o.journal->configurationId(), 1u);
    ASSERT_EQ(o.journal->segments().size(), 1u);
    EXPECT_EQ(o.journal->segments()[0].commit_through, manifest::no_boundary);
    ASSERT_TRUE(o.journal->beginConfiguration(2, 1).ok());
    EXPECT_EQ(o.journal->segments()[0].commit_through, 1u);
    EXPECT_EQ(commitsIterated(*o.journal),
              (std::vector<std::pair<std::uint64_t, types::Entry>>{{1, valueOf(10)}}));
}

} // namespace
} // namespace quend::journal
