/*
 * Tests the TRIM record of the consensus directory and the trim logic built on it. The 193-byte
 * record is checked against a layout assembled by hand, stored and loaded through a ConsensusDir
 * scratch directory, and refused when any byte is flipped, a header field is wrong, or the file is
 * short, empty or a FIFO. Table tests cover how a chosen trim is classified and adopted, the
 * four-entry lease table, the choice of a trim candidate from replica frontiers, and the reclaim
 * floor. Child processes check that a store that cannot write leaves memory unchanged, and that
 * the fail points on either side of the store leave the old or the new record on disk.
 */
#include "storage/trim.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/digest.h"
#include "journal_fixture.h"
#include "support/byte_builder.h"
#include "support/child.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace quend::trim {
namespace {

using support::ByteBuilder;
using support::hashOf;
using support::readFile;
using support::resealed;
using support::runChild;
using support::ScratchDir;
using support::writeFile;

// Two of the four lease entries are filled, so every encoding of this state carries both live and
// zeroed lease slots.
State sampleState() {
    State s{};
    s.decision_slot = 120;
    s.through_slot = 900;
    s.configuration_id = 4;
    s.history_hash = hashOf(0xa0);
    s.lease_count = 2;
    s.leases[0] = {11, 750, 3, 400};
    s.leases[1] = {12, 800, 5, 300};
    return s;
}

// Builds the expected bytes without encode: magic, version 2, a zero reserved u16, the decision
// and through slots, the history hash, the configuration, the lease count and four 24-byte lease
// slots, zeroed past the count. That makes the 161-byte body, followed by its SHA-256, for 193
// bytes. The malformed cases below poke offsets that follow from this order: version at 4,
// reserved at 6, lease count at 64.
std::vector<std::uint8_t> handBuilt(const State& s) {
    ByteBuilder b;
    b.text("QDTR").u16(2).u16(0).u64(s.decision_slot).u64(s.through_slot).raw(s.history_hash);
    b.u64(s.configuration_id).u8(s.lease_count);
    for (std::size_t i = 0; i < max_leases; i++) {
        if (i < s.lease_count) {
            const Lease& l = s.leases[i];
            b.u64(l.lease_id).u32(l.receiver_id).u64(l.base_slot).u32(l.expiry_ticks_left);
        } else {
            b.zeros(24);
        }
    }
    EXPECT_EQ(b.size(), 161u);
    b.raw(digest::sha256(b.bytes));
    return b.bytes;
}

// A scratch directory with a consensus subdirectory opened as a descriptor, which is the form load
// and store take; writeTrim and readTrim reach TRIM by path, so tests can plant or inspect raw
// bytes.
struct ConsensusDir {
    ScratchDir s;
    io::Fd dir;
    ConsensusDir() {
        EXPECT_TRUE(s.rt.makeDir(&s.dir, "consensus", 0777).ok());
        dir = s.rt.openDir(&s.dir, "consensus").value();
    }
    void writeTrim(const std::vector<std::uint8_t>& bytes) { writeFile(s.pathOf("consensus/TRIM"), bytes); }
    std::vector<std::uint8_t> readTrim() { return readFile(s.pathOf("consensus/TRIM")); }
    Result<State> load() { return trim::load(s.rt, dir); }
};

TEST(Trim, RecordHasTheGoldenLayout) {
    State s = sampleState();
    Record r = encode(s);
    EXPECT_EQ(r.size(), 193u);
    EXPECT_EQ(std::vector<std::uint8_t>(r.begin(), r.end()), handBuilt(s));

    ConsensusDir c;
    c.writeTrim(handBuilt(s));
    auto loaded = c.load();
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded.value(), s);
}

TEST(Trim, StoreAndLoadRoundTrip) {
    ConsensusDir c;
    // With no TRIM file the load succeeds and yields a default State rather than an error.
    auto none = c.load();
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none.value(), State{});
    for (std::uint8_t count = 0; count <= max_leases; count++) {
        State s = sampleState();
        s.lease_count = count;
        // Entries past the sample's two are filled only for counts three and four. For counts
        // below two the sample's entries stay set in memory, yet the file must hold zeros there,
        // exactly as handBuilt writes them.
        for (std::size_t i = 2; i < count; i++)
            s.leases[i] = {20 + i, 10 * i, std::uint32_t(i), 7};
        ASSERT_TRUE(store(c.s.rt, c.dir, s).ok());
        EXPECT_EQ(c.readTrim(), handBuilt(s));
        auto loaded = c.load();
        ASSERT_TRUE(loaded.ok());
        EXPECT_EQ(loaded.value(), s);
    }
}

TEST(Trim, OneFlippedByteAnywhereIsACorruptRecord) {
    ConsensusDir c;
    auto good = handBuilt(sampleState());
    // Flipping the version byte with 0x04 turns 2 into 6, yet the expected error is
    // CorruptTrimRecord rather than UnsupportedTrimVersion. So the digest is checked before any
    // field, and a single flip anywhere, the lease count included, reads as corruption.
    for (std::size_t i = 0; i < good.size(); i++) {
        auto bad = good;
        bad[i] ^= 0x04;
        c.writeTrim(bad);
        auto r = c.load();
        ASSERT_FALSE(r.ok()) << "offset " << i;
        EXPECT_EQ(r.error(), Error::CorruptTrimRecord) << "offset " << i;
    }
}

// A FIFO at the name must not block the load, which would hang the node's
// open: it is refused at once.
TEST(Trim, AFifoInPlaceOfTheFileIsRefusedAtOnce) {
    ConsensusDir c;
    support::plantFifo(c.s.pathOf("consensus/TRIM"));
    // outcomeWithin10s yields no value if the load has not returned in time, which the assert
    // below reports as blocking.
    auto got = support::outcomeWithin10s([&] {
        auto r = c.load();
        return std::string(r.ok() ? "" : errorName(r.error()));
    });
    ASSERT_TRUE(got.has_value()) << "the load blocked";
    EXPECT_EQ(*got, "CorruptTrimRecord");
}

TEST(Trim, LoadRefusesMalformedRecords) {
    auto good = handBuilt(sampleState());
    // Resealing over the 161-byte body gives the altered field a matching digest, so each case
    // gets past the checksum and reaches the check on that field.
    auto with = [&](std::size_t offset, std::uint8_t value) {
        auto b = good;
        b[offset] = value;
        return resealed(b, 161);
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        Error error;
    };
    // The cut and empty cases are not resealed, because a record of the wrong length is corrupt
    // whatever it holds. Five leases is more than the record's four slots.
    Case cases[] = {
        {"version 1", with(4, 1), Error::UnsupportedTrimVersion},
        {"version 3", with(4, 3), Error::UnsupportedTrimVersion},
        {"cut to 192 bytes", std::vector<std::uint8_t>(good.begin(), good.end() - 1),
         Error::CorruptTrimRecord},
        {"empty file", {}, Error::CorruptTrimRecord},
        {"magic", with(0, 'X'), Error::CorruptTrimRecord},
        {"reserved", with(7, 1), Error::CorruptTrimRecord},
        {"five leases", with(64, 5), Error::CorruptTrimRecord},
    };
    for (auto& k : cases) {
        ConsensusDir c;
        c.writeTrim(k.bytes);
        auto r = c.load();
        ASSERT_FALSE(r.ok()) << k.what;
        EXPECT_EQ(r.error(), k.error) << k.what << ": got " << errorName(r.error());
    }
}

// A chosen trim with the given through slot and configuration. Its hash prints as seed, seed+1,
// and so on in the log lines below, and the last field is left 0.
command::TrimRecord record(std::uint64_t through, std::uint64_t config, std::uint8_t hash_seed) {
    return command::TrimRecord{through, config, hashOf(hash_seed), 0};
}

// The adopted state below: decided at 120, through 900 in configuration 4,
// hash a0a1a2a3...
TEST(Trim, ClassifyTableWithItsLogLines) {
    struct Case {
        const char* what;
        std::uint64_t decision;
        command::TrimRecord record;
        Adoption adoption;
        const char* line; // the exact stderr output, empty for none
    };
    // Measured against the adopted 120/900/a0, a later decision with a higher through slot is
    // adopted silently, and the identical record at the same decision is a replay. Any other
    // difference at the same decision is divergence, and so is the same through slot with another
    // hash or configuration. An earlier decision or a lower through slot is stale. The
    // configuration case logs a tuple equal to the adopted one, because the line prints no
    // configuration.
    Case cases[] = {
        {"later and higher", 130, record(950, 4, 0xb0), Adoption::adopt, ""},
        {"same decision replayed", 120, record(900, 4, 0xa0), Adoption::ignore_replay, ""},
        {"same decision, other through slot", 120, record(901, 4, 0xa0), Adoption::diverged,
         "error: trim diverged: decision=120 adopted=(120,900,a0a1a2a3) record=(901,a0a1a2a3)\n"},
        {"same decision, other hash", 120, record(900, 4, 0xc0), Adoption::diverged,
         "error: trim diverged: decision=120 adopted=(120,900,a0a1a2a3) record=(900,c0c1c2c3)\n"},
        {"earlier decision", 110, record(950, 4, 0xb0), Adoption::ignore_stale,
         "error: trim ignore_stale: decision=110 adopted=(120,900,a0a1a2a3) record=(950,b0b1b2b3)\n"},
        {"lower through slot decided later", 130, record(800, 4, 0xb0), Adoption::ignore_stale,
         "error: trim ignore_stale: decision=130 adopted=(120,900,a0a1a2a3) record=(800,b0b1b2b3)\n"},
        {"same through slot decided later", 130, record(900, 4, 0xa0), Adoption::ignore_duplicate,
         "error: trim ignore_duplicate: decision=130 adopted=(120,900,a0a1a2a3) record=(900,a0a1a2a3)\n"},
        {"same through slot, other hash", 130, record(900, 4, 0xd0), Adoption::diverged,
         "error: trim diverged: decision=130 adopted=(120,900,a0a1a2a3) record=(900,d0d1d2d3)\n"},
        {"same through slot, other configuration", 130, record(900, 5, 0xa0), Adoption::diverged,
         "error: trim diverged: decision=130 adopted=(120,900,a0a1a2a3) record=(900,a0a1a2a3)\n"},
    };
    // Each case runs twice: through the pure classify, then through adoptChosen on a stored sample
    // state with the ignored counter at 5, which also checks the stderr line, the count, the
    // result, and what memory and the file hold afterwards.
    for (auto& c : cases) {
        EXPECT_EQ(classify(sampleState(), c.decision, c.record), c.adoption) << c.what;

        ConsensusDir dir;
        ASSERT_TRUE(store(dir.s.rt, dir.dir, sampleState()).ok());
        State state = sampleState();
        std::uint64_t ignored = 5;
        testing::internal::CaptureStderr();
        auto r = adoptChosen(dir.s.rt, dir.dir, state, ignored, c.decision, c.record);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.line) << c.what;

        // Only stale and duplicate records raise the counter. A replay is not counted, and a
        // divergence fails with TrimRegression instead.
        bool counted = c.adoption == Adoption::ignore_stale || c.adoption == Adoption::ignore_duplicate;
        EXPECT_EQ(ignored, counted ? 6u : 5u) << c.what;
        if (c.adoption == Adoption::diverged) {
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.error(), Error::TrimRegression) << c.what;
        } else {
            ASSERT_TRUE(r.ok()) << c.what;
            EXPECT_EQ(r.value(), c.adoption) << c.what;
        }
        State expected = sampleState();
        // An adoption takes the decision, through slot, configuration and hash from the record and
        // keeps the lease table.
        if (c.adoption == Adoption::adopt) {
            expected.decision_slot = c.decision;
            expected.through_slot = c.record.through_slot;
            expected.configuration_id = c.record.configuration_id;
            expected.history_hash = c.record.history_hash;
        }
        EXPECT_EQ(state, expected) << c.what;
        EXPECT_EQ(dir.load().value(), expected) << c.what; // only adopt stores; the leases stay
    }
}

TEST(Trim, IgnoredCountSaturates) {
    ConsensusDir dir;
    State state = sampleState();
    // This case is a duplicate, so from UINT64_MAX the counter stays at the maximum rather than
    // wrapping to 0.
    std::uint64_t ignored = UINT64_MAX;
    testing::internal::CaptureStderr();
    auto r = adoptChosen(dir.s.rt, dir.dir, state, ignored, 130, record(900, 4, 0xa0));
    (void)testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(ignored, UINT64_MAX);
}

TEST(Trim, AdoptingOntoNothingStoresTheFirstTrim) {
    ConsensusDir dir;
    // A default state has decision 0, so the trim decided at 40 is adopted and the first TRIM file
    // gets written; its through slot, 30, may lie below that decision.
    State state{};
    std::uint64_t ignored = 0;
    auto r = adoptChosen(dir.s.rt, dir.dir, state, ignored, 40, record(30, 1, 0x10));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), Adoption::adopt);
    EXPECT_EQ(dir.load().value(), state);
    EXPECT_EQ(state.decision_slot, 40u);
    EXPECT_EQ(state.through_slot, 30u);
}

// Declared ahead because the failed-store test uses it before its definition below.
command::TransferLease leaseCmd(std::uint64_t id, std::uint64_t base);

// A TRIM record that cannot be stored leaves the state in memory as it was,
// so memory never claims a trim or a lease table the file does not hold.
TEST(Trim, AFailedStoreLeavesTheStateUnchanged) {
    ConsensusDir dir;
    State state{};
    std::uint64_t ignored = 0;
    ASSERT_TRUE(adoptChosen(dir.s.rt, dir.dir, state, ignored, 40, record(30, 1, 0x10)).ok());
    ASSERT_TRUE(trackLease(dir.s.rt, dir.dir, state, leaseCmd(1, 100)).ok());
    const State before = state;
    // The file-size limit is set inside a child so it cannot reach the parent's later writes. The
    // child's exit code reports whether each of the three updates failed and left the state equal
    // to before.
    auto out = runChild([&] {
        // No file may grow past 0 bytes: every store fails.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{0, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        bool ok = !adoptChosen(dir.s.rt, dir.dir, state, ignored, 60, record(50, 1, 0x20)).ok() &&
                  state == before && !trackLease(dir.s.rt, dir.dir, state, leaseCmd(2, 200)).ok() &&
                  state == before &&
                  !releaseLease(dir.s.rt, dir.dir, state, command::LeaseComplete{1}).ok() && state == before;
        ::_exit(ok ? 0 : 1);
    });
    EXPECT_TRUE(out.exited);
    EXPECT_EQ(out.status, 0) << out.stderr_text;
    // Back in the parent, the file still holds the state from before the child ran.
    EXPECT_EQ(dir.load().value(), before);
}

// Tracking this command yields the lease {id, base, id + 100, 50}; the 4 and the hash do not
// appear in the tracked entry.
command::TransferLease leaseCmd(std::uint64_t id, std::uint64_t base) {
    return command::TransferLease{id, base, 4, std::uint32_t(id + 100), 50, hashOf(1)};
}

TEST(Trim, LeaseTableHoldsFourAndReleasesByMovingTheLast) {
    ConsensusDir dir;
    State state{};
    // track and release unwrap their results, so a failed store fails the test; the booleans say
    // whether the table changed.
    auto track = [&](std::uint64_t id, std::uint64_t base) {
        return trackLease(dir.s.rt, dir.dir, state, leaseCmd(id, base)).value();
    };
    auto release = [&](std::uint64_t id) {
        return releaseLease(dir.s.rt, dir.dir, state, command::LeaseComplete{id}).value();
    };
    EXPECT_TRUE(track(1, 100));
    EXPECT_EQ(state.leases[0], (Lease{1, 100, 101, 50}));
    EXPECT_EQ(dir.load().value(), state);
    EXPECT_FALSE(track(1, 999)); // already held
    EXPECT_TRUE(track(2, 200));
    EXPECT_TRUE(track(3, 300));
    EXPECT_TRUE(track(4, 400));
    EXPECT_FALSE(track(5, 500)); // a fifth is not tracked
    EXPECT_EQ(state.lease_count, 4);
    EXPECT_EQ(dir.load().value(), state);

    EXPECT_FALSE(release(9)); // unknown
    EXPECT_TRUE(release(4));
    // Three held: 1, 2, 3. Releasing the first moves the former third in.
    EXPECT_TRUE(release(1));
    ASSERT_EQ(state.lease_count, 2);
    EXPECT_EQ(state.leases[0].lease_id, 3u);
    EXPECT_EQ(state.leases[1].lease_id, 2u);
    EXPECT_EQ(dir.load().value(), state);
    EXPECT_EQ(dir.readTrim(), handBuilt(state)); // released slots go back to zeros
}

// A frontier for the given node and configuration whose durable slot is given; the other slot
// fields are derived from it.
Frontier frontier(std::uint32_t node, std::uint64_t config, std::uint64_t durable, std::uint8_t hash_seed) {
    return Frontier{config, durable, durable + 10, durable + 5, 0, node, hashOf(hash_seed)};
}

TEST(Trim, CandidateTable) {
    using Frontiers = std::array<std::optional<Frontier>, max_frontiers>;
    // The cases show the rules for replicas 1 to 3 in configuration 7. Every replica needs a
    // frontier in that configuration, and the candidate is the lowest durable slot with its hash.
    // Replicas at that slot must agree on the hash, or the result is HistoryMismatch, while
    // disagreement above it is ignored. A lowest slot of 0 gives no candidate. Frontiers of nodes
    // outside the list, even at slot 1, are not considered.
    std::uint32_t replicas[] = {1, 2, 3};
    struct Case {
        const char* what;
        Frontiers frontiers;
        std::optional<Candidate> expected;
        std::optional<Error> error;
    };
    Case cases[] = {
        {"lowest slot, first reporter's hash",
         {frontier(2, 7, 500, 0x22), frontier(1, 7, 400, 0x11), frontier(3, 7, 600, 0x33)},
         Candidate{400, hashOf(0x11)},
         std::nullopt},
        {"a replica without a frontier",
         {frontier(1, 7, 400, 0x11), frontier(2, 7, 500, 0x22)},
         std::nullopt,
         std::nullopt},
        {"a frontier of another configuration",
         {frontier(1, 7, 400, 0x11), frontier(2, 7, 500, 0x22), frontier(3, 6, 600, 0x33)},
         std::nullopt,
         std::nullopt},
        {"agreeing replicas at the lowest slot",
         {frontier(1, 7, 400, 0x11), frontier(2, 7, 400, 0x11), frontier(3, 7, 600, 0x33)},
         Candidate{400, hashOf(0x11)},
         std::nullopt},
        {"disagreeing replicas at the lowest slot",
         {frontier(1, 7, 400, 0x11), frontier(2, 7, 400, 0x12), frontier(3, 7, 600, 0x33)},
         std::nullopt,
         Error::HistoryMismatch},
        {"disagreement above the lowest slot does not count",
         {frontier(1, 7, 400, 0x11), frontier(2, 7, 600, 0x12), frontier(3, 7, 600, 0x33)},
         Candidate{400, hashOf(0x11)},
         std::nullopt},
        {"slot 0 is no candidate",
         {frontier(1, 7, 0, 0x11), frontier(2, 7, 500, 0x22), frontier(3, 7, 600, 0x33)},
         std::nullopt,
         std::nullopt},
        {"other members' frontiers are ignored",
         {frontier(9, 7, 1, 0x99), frontier(1, 7, 400, 0x11), frontier(2, 7, 500, 0x22),
          frontier(3, 7, 600, 0x33)},
         Candidate{400, hashOf(0x11)},
         std::nullopt},
    };
    for (auto& c : cases) {
        auto r = candidate(c.frontiers, replicas, 7);
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.error(), *c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.what;
        EXPECT_EQ(r.value(), c.expected) << c.what;
    }
    Frontiers some = {frontier(1, 7, 400, 0x11)};
    // findFrontier must match on both node and configuration.
    EXPECT_EQ(findFrontier(some, 1, 7), frontier(1, 7, 400, 0x11));
    EXPECT_EQ(findFrontier(some, 1, 8), std::nullopt);
    EXPECT_EQ(findFrontier(some, 2, 7), std::nullopt);
}

TEST(Trim, ReclaimFloorExamples) {
    State with_lease{};
    with_lease.through_slot = 900;
    with_lease.lease_count = 1;
    with_lease.leases[0] = {1, 750, 2, 0};
    State plain = with_lease;
    plain.lease_count = 0;
    State none{};
    struct Case {
        const char* what;
        State state;
        NodeFigures node;
        std::uint64_t floor;
    };
    // Every case fits a floor equal to the lowest of: the through slot, each lease's base slot,
    // the durable slot when the first figure is true, and the applied slot less the retention. In
    // "retention is lowest", min(900, 750, 700, 1000 - 400) = 600. Retention past the applied slot
    // (400 over 100) gives 0, and so does a state with no adopted trim.
    Case cases[] = {
        {"durable state slot is lowest", with_lease, {true, 700, 1000, 200}, 700},
        {"retention is lowest", with_lease, {true, 700, 1000, 400}, 600},
        {"lease is lowest", with_lease, {true, 800, 1000, 0}, 750},
        {"no image: the durable slot does not count", plain, {false, 100, 1000, 0}, 900},
        {"trim through slot is lowest", plain, {true, 950, 1000, 50}, 900},
        {"retention beyond the applied slot", plain, {true, 950, 100, 400}, 0},
        {"no trim adopted", none, {true, 950, 1000, 0}, 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(deleteFloor(c.state, c.node), c.floor) << c.what;
}

TEST(TrimDeathTest, FailPointsSurroundTheStore) {
    struct Case {
        const char* point;
        bool stored;
    };
    // The fail point before the TRIM file is written leaves the old 900 record on disk; the one
    // after leaves the new 950 record. Either way a whole record survives.
    Case cases[] = {{"before_trim_file", false}, {"after_trim_file", true}};
    for (auto& c : cases) {
        ConsensusDir dir;
        ASSERT_TRUE(store(dir.s.rt, dir.dir, sampleState()).ok());
        // The fail point is armed only in the child, through the environment. The child must stop
        // there with the expected status and a one-line message naming the point, and then the
        // parent reloads the record.
        auto out = runChild([&] {
            ::setenv("QUEND_FAILPOINT", c.point, 1);
            State state = sampleState();
            std::uint64_t ignored = 0;
            (void)adoptChosen(dir.s.rt, dir.dir, state, ignored, 130, record(950, 4, 0xb0));
        });
        EXPECT_TRUE(out.exited) << c.point;
        EXPECT_EQ(out.status, 137) << c.point;
        EXPECT_EQ(out.stderr_text, std::string("quend: failpoint '") + c.point + "' hit\n");
        EXPECT_EQ(dir.load().value().through_slot, c.stored ? 950u : 900u) << c.point;
    }
}

} // namespace
} // namespace quend::trim
