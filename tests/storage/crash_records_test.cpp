// Power cuts under the small records written by the durable replace: the
// applied anchors, the TRIM record and the registry (blobs and the pointer).
//
// Each workload writes a run of versions while the crash model records it.
// At every crash point the rebuilt directory must read back, without an
// error, the version of the last write that returned or of the write under
// way at the cut, exactly; nothing older, nothing torn.
#include <memory>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "storage/applied_anchor.h"
#include "storage/registry.h"
#include "storage/trim.h"
#include "support/byte_builder.h"
#include "support/crash_model.h"

namespace quend {
namespace {

using support::CrashDir;
using support::CrashModel;

// Fixed database id shared by every anchor and every registry built here; the anchor read selects
// by it.
constexpr U128 db_id = (U128(0x0102030405060708ull) << 64) | 0x1112131415161718ull;

// One kind of record: how to write version i, and which version (an index
// into the written ones, or none) a directory reads back.
struct RecordKind {
    const char* name;
    // Writes version `version` into data_dir, making whatever directories it needs; the workload
    // asserts that this returns ok.
    Status (*write)(io::Runtime& rt, const io::Fd& data_dir, int version);
    // Returns the version index the directory holds, none when nothing is there, or an error when
    // the record read back matches no version that was ever written.
    Result<std::optional<int>> (*read)(io::Runtime& rt, const io::Fd& data_dir);
};

// Each field is a distinct function of the version, so equality with anchorOf(v) proves the anchor
// is exactly version v; the read inverts generation, which is v+1.
applied_anchor::Anchor anchorOf(int version) {
    applied_anchor::Anchor a{};
    a.database_id = db_id;
    a.generation = std::uint64_t(version) + 1;
    a.global_slot = std::uint64_t(version) * 10;
    a.history_hash = support::hashOf(std::uint8_t(version));
    a.sqlite_page_size = 4096;
    a.sqlite_page_count = std::uint64_t(version) + 3;
    return a;
}

// Version v gets decision_slot 5v+5, and the read inverts this: v=3 gives 20, and (20-5)/5 = 3.
// lease_count cycles 0, 1, 2, so the lease array also differs from version to version.
trim::State trimOf(int version) {
    trim::State s{};
    s.decision_slot = std::uint64_t(version) * 5 + 5;
    s.through_slot = std::uint64_t(version) * 4 + 1;
    s.configuration_id = 1;
    s.history_hash = support::hashOf(std::uint8_t(version + 100));
    s.lease_count = std::uint8_t(version % 3);
    for (int i = 0; i < s.lease_count; i++)
        s.leases[std::size_t(i)] = {std::uint64_t(version * 10 + i), std::uint64_t(version), 2, 50};
    return s;
}

// The same three nodes every time; only the configuration id v+1 differs, and the read compares
// whole digests.
registry::Decided registryOf(int version) {
    const registry::NodeRecord nodes[] = {
        registry::NodeRecord::init(1, roles::Role::data_voter, "10.0.0.1:7000").value(),
        registry::NodeRecord::init(2, roles::Role::data_voter, "10.0.0.2:7000").value(),
        registry::NodeRecord::init(3, roles::Role::data_voter, "10.0.0.3:7000").value()};
    return registry::Decided::bootstrapAt(db_id, std::uint64_t(version) + 1, nodes).value();
}

// Makes the consensus directory on first use and opens it; an existing directory is not an error,
// so every version's write can call this.
Result<io::Fd> consensusDir(io::Runtime& rt, const io::Fd& data_dir) {
    auto made = rt.makeDir(&data_dir, "consensus", 0777);
    if (!made.ok() && made.error() != Error::PathAlreadyExists) return made.error();
    return rt.openDir(&data_dir, "consensus");
}

const RecordKind kinds[] = {
    {"applied anchor",
     [](io::Runtime& rt, const io::Fd& d, int v) -> Status {
         io::Fd c = QD_TRY_VALUE(consensusDir(rt, d));
         // Only version 0 finds the directory newly made, so syncing data_dir then makes its entry
         // durable before any record inside it counts.
         if (v == 0) QD_TRY(rt.sync(d)); // the directory "consensus" itself
         return applied_anchor::publish(rt, c, anchorOf(v));
     },
     [](io::Runtime& rt, const io::Fd& d) -> Result<std::optional<int>> {
         auto c = rt.openDir(&d, "consensus");
         // A data directory without consensus, which is what a cut before version 0's directory
         // reached disk leaves, reads as no version.
         if (!c.ok()) return std::optional<int>();
         auto a = applied_anchor::select(rt, c.value(), db_id);
         if (!a) return std::optional<int>();
         // generation was written as v+1.
         int v = int(a->generation) - 1;
         if (v < 0 || !(anchorOf(v) == *a)) return Error::Unexpected; // no version ever written
         return std::optional<int>(v);
     }},
    {"TRIM record",
     [](io::Runtime& rt, const io::Fd& d, int v) -> Status {
         io::Fd c = QD_TRY_VALUE(consensusDir(rt, d));
         if (v == 0) QD_TRY(rt.sync(d));
         return trim::store(rt, c, trimOf(v));
     },
     [](io::Runtime& rt, const io::Fd& d) -> Result<std::optional<int>> {
         auto c = rt.openDir(&d, "consensus");
         if (!c.ok()) return std::optional<int>();
         trim::State s = QD_TRY_VALUE(trim::load(rt, c.value()));
         // A zero decision_slot is taken as no record; no written version has one, since trimOf
         // always gives at least 5.
         if (s.decision_slot == 0) return std::optional<int>();
         int v = int((s.decision_slot - 5) / 5);
         if (!(trimOf(v) == s)) return Error::CorruptTrimRecord;
         return std::optional<int>(v);
     }},
    {"registry",
     [](io::Runtime& rt, const io::Fd& d, int v) -> Status {
         // The blob is stored before the pointer names configuration v+1; the check accepts either
         // the old or the new version at a cut between the two steps.
         QD_TRY(registry::storeBlob(rt, d, registryOf(v)));
         return registry::activatePointer(rt, d, std::uint64_t(v) + 1);
     },
     [](io::Runtime& rt, const io::Fd& d) -> Result<std::optional<int>> {
         auto r = QD_TRY_VALUE(registry::load(rt, d));
         if (!r) return std::optional<int>();
         // configuration_id is v+1, as bootstrapAt was given.
         int v = int(r->configuration_id) - 1;
         if (v < 0 || r->digest() != registryOf(v).digest()) return Error::CorruptRegistry;
         return std::optional<int>(v);
     }},
};

struct Workload {
    CrashDir dir;
    std::unique_ptr<CrashModel> model;
    // started[v] and returned[v] are the model's op counts just before and just after writing
    // version v.
    std::vector<std::size_t> started, returned; // per version

    Workload(const RecordKind& kind, std::uint64_t seed) {
        model = std::make_unique<CrashModel>(dir.rt, dir.path());
        run(kind, seed);
    }

    void run(const RecordKind& kind, std::uint64_t seed) {
        std::mt19937_64 rng(seed);
        // Between 10 and 29 versions, fixed by the seed.
        int versions = 10 + int(rng() % 20);
        for (int v = 0; v < versions; v++) {
            started.push_back(model->opCount());
            ASSERT_TRUE(kind.write(dir.rt, dir.dir, v).ok());
            returned.push_back(model->opCount());
        }
    }
};

std::string checkCrash(const RecordKind& kind, Workload& w, std::uint64_t seed) {
    // k runs from 0 to opCount inclusive; k equal to opCount keeps every recorded op.
    std::size_t k = std::mt19937_64(seed)() % (w.model->opCount() + 1);
    std::string at = std::string(kind.name) + ", crash at op " + std::to_string(k) + ": ";
    CrashDir out;
    w.model->materialize(k, seed, out.path());
    auto got = kind.read(out.rt, out.dir);
    if (!got.ok()) return at + "refused with " + errorName(got.error());
    std::optional<int> last, next;
    // last is the newest version whose write had returned by op k; next is the first version
    // started before k but not yet returned, the write under way at the cut. Example: started
    // {0,5}, returned {5,10}, k=7 gives last 0 and next 1.
    for (int v = 0; v < int(w.started.size()); v++) {
        if (w.returned[std::size_t(v)] <= k)
            last = v;
        else if (w.started[std::size_t(v)] < k && !next)
            next = v;
    }
    // An older version, or one two ahead, fails; when nothing had returned, last is none, and
    // reading none passes.
    if (got.value() == last || (next && got.value() == next)) return "";
    auto text = [](std::optional<int> v) { return v ? std::to_string(*v) : std::string("none"); };
    return at + "read version " + text(got.value()) + ", the last returned is " + text(last);
}

TEST(CrashRecords, EveryCutReadsTheLastReturnedOrTheNextVersion) {
    support::CaseWatch watch("CrashRecords");
    std::uint64_t seeds = support::crashSeeds(300);
    for (const RecordKind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        std::unique_ptr<Workload> w;
        for (std::uint64_t seed = 0; seed < seeds; seed++) {
            // Seeds 0 to 49 share workload 0, seeds 50 to 99 share workload 1, and so on, so each
            // recorded run is cut at many points.
            if (seed % 50 == 0) w = std::make_unique<Workload>(kind, seed / 50);
            watch.at(seed);
            std::string why = checkCrash(kind, *w, seed);
            ASSERT_EQ(why, "") << "seed " << seed;
        }
    }
}

// A failed step of a write leaves the previous version readable, after a cut
// as well, and a write that failed is not taken back as done.
TEST(CrashRecords, AFailedWriteKeepsThePreviousVersion) {
    struct Case {
        const char* what;
        CrashModel::Fault fault;
    } cases[] = {
        {"EIO on the file's fsync", {io::FileOp::sync, "", 1, EIO, SIZE_MAX, CrashModel::Target::file}},
        {"ENOSPC on the write", {io::FileOp::write, "", 1, ENOSPC}},
        {"a short write, then ENOSPC", {io::FileOp::write, "", 1, ENOSPC, 40}},
        {"the rename failing", {io::FileOp::rename, "", 1, EIO}},
    };
    for (const RecordKind& kind : kinds) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kind.name) + ": " + c.what);
            CrashDir d;
            // Versions 0 and 1 are written before the model exists and before the fault is
            // injected, so the fault can only land on version 2's steps.
            ASSERT_TRUE(kind.write(d.rt, d.dir, 0).ok());
            ASSERT_TRUE(kind.write(d.rt, d.dir, 1).ok());
            CrashModel model(d.rt, d.path());
            model.inject(c.fault);
            auto r = kind.write(d.rt, d.dir, 2);
            ASSERT_FALSE(r.ok());
            EXPECT_GE(model.faultsHit(), 1);
            auto now = kind.read(d.rt, d.dir);
            ASSERT_TRUE(now.ok());
            // The failed write must not show through in the live directory either.
            EXPECT_EQ(now.value(), std::optional<int>(1));
            for (std::uint64_t seed = 0; seed < 8; seed++) {
                CrashDir out;
                // A cut after every recorded op must still read version 1, under each of eight
                // seeds.
                model.materialize(model.opCount(), seed, out.path());
                auto got = kind.read(out.rt, out.dir);
                ASSERT_TRUE(got.ok()) << errorName(got.error());
                EXPECT_EQ(got.value(), std::optional<int>(1)) << "seed " << seed;
            }
        }
    }
}

} // namespace
} // namespace quend
