// Power cuts in the middle of the durable replace, create and delete, and
// the failures each of their steps can meet.
//
// A workload replaces, creates and deletes files through the three
// disciplines while the crash model records it; every crash point of the
// record is then rebuilt and read back. Each name must hold the content of
// its last call that returned or of the call under way at the cut, whole,
// and nothing else; after the sweep no temporary name is left.
#include "storage/durability.h"

#include <fcntl.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "support/byte_builder.h"
#include "support/crash_model.h"
#include "support/files.h"

namespace quend::durability {
namespace {

using support::Bytes;
using support::CrashDir;
using support::CrashModel;

constexpr char fanout[] = "fx";

// One call on one name: what the name holds once it has returned.
struct Step {
    std::optional<Bytes> content; // none: the name is gone
    std::size_t started;          // crash points before it leave it undone
    std::size_t returned;         // crash points from here on must show it
};

struct Workload {
    CrashDir dir;
    std::unique_ptr<CrashModel> model;
    std::map<std::string, std::vector<Step>> names; // "A", "fx/c0", ...

    explicit Workload(std::uint64_t workload) {
        model = std::make_unique<CrashModel>(dir.rt, dir.path());
        std::mt19937_64 rng(workload);
        std::vector<std::string> created;
        auto call = [&](const std::string& name, std::optional<Bytes> content, auto&& op) {
            std::size_t started = model->opCount();
            ASSERT_TRUE(op().ok()) << name;
            names[name].push_back({std::move(content), started, model->opCount()});
        };
        for (int i = 0; i < 40; i++) {
            // Sizes across several sectors, so that tearing has room.
            Bytes bytes(std::size_t(1 + rng() % 9000));
            for (auto& b : bytes)
                b = std::uint8_t(rng());
            switch (rng() % 4) {
            case 0:
            case 1: {
                std::string name = rng() % 2 ? "A" : "B";
                call(name, bytes, [&] { return atomicWriteFile(dir.rt, dir.dir, name.c_str(), bytes); });
                break;
            }
            case 2: {
                std::string leaf = "c" + std::to_string(created.size());
                created.push_back(leaf);
                call(std::string(fanout) + "/" + leaf, bytes,
                     [&] { return durableCreateFile(dir.rt, dir.dir, fanout, leaf.c_str(), bytes); });
                break;
            }
            default: {
                std::string name = rng() % 2 ? "A" : "B";
                call(name, std::nullopt, [&] { return durableDeleteFile(dir.rt, dir.dir, name.c_str()); });
            }
            }
        }
    }
};

// What a name may hold after a cut at `k`: its last returned step (or
// nothing), or the step under way.
std::string checkName(const std::string& path, const std::vector<Step>& steps, std::size_t k) {
    std::optional<Bytes> held;
    if (support::fileExists(path)) held = support::readFile(path);
    std::vector<const std::optional<Bytes>*> allowed;
    static const std::optional<Bytes> absent;
    allowed.push_back(&absent);
    for (const Step& s : steps) {
        if (s.returned <= k) {
            allowed.assign(1, &s.content);
        } else if (s.started < k) {
            allowed.push_back(&s.content);
            break;
        }
    }
    for (const auto* a : allowed)
        if (*a == held) return "";
    return path +
           (held ? " holds " + std::to_string(held->size()) + " bytes of no allowed version" : " is missing");
}

std::string checkCrash(Workload& run, std::uint64_t seed) {
    std::size_t k = std::mt19937_64(seed)() % (run.model->opCount() + 1);
    CrashDir out;
    run.model->materialize(k, seed, out.path());
    std::string why;
    for (const auto& [name, steps] : run.names) {
        why = checkName(out.pathOf(name), steps, k);
        if (!why.empty()) return "crash at op " + std::to_string(k) + ": " + why;
    }
    // A leftover temporary goes at the next sweep; nothing but the known
    // names (and a tombstone) stays.
    if (!sweepTemporaries(out.rt, out.dir).ok()) return "sweep failed";
    for (const auto& e : std::filesystem::recursive_directory_iterator(out.path())) {
        std::string rel = e.path().string().substr(out.path().size() + 1);
        if (rel != fanout && rel != tombstone_name && !run.names.count(rel))
            return "crash at op " + std::to_string(k) + ": stray " + rel;
    }
    return "";
}

TEST(CrashDurability, EveryCutLeavesTheLastReturnedOrTheNextVersionWhole) {
    support::CaseWatch watch("CrashDurability");
    std::uint64_t seeds = support::crashSeeds(300);
    std::unique_ptr<Workload> run;
    for (std::uint64_t seed = 0; seed < seeds; seed++) {
        if (seed % 50 == 0) run = std::make_unique<Workload>(seed / 50);
        watch.at(seed);
        std::string why = checkCrash(*run, seed);
        ASSERT_EQ(why, "") << "seed " << seed;
    }
}

// ---- failures of single steps ----

struct FaultCase {
    const char* what;
    CrashModel::Fault fault;
    Error want;
};

TEST(CrashDurability, AFailedStepOfAReplaceLeavesTheOldFileAndNoTemporary) {
    const FaultCase cases[] = {
        {"EIO on the temporary's fsync",
         {io::FileOp::sync, "", 1, EIO, SIZE_MAX, CrashModel::Target::file},
         Error::InputOutput},
        {"ENOSPC on the write", {io::FileOp::write, "", 1, ENOSPC}, Error::NoSpaceLeft},
        {"a short write, then ENOSPC", {io::FileOp::write, "", 1, ENOSPC, 100}, Error::NoSpaceLeft},
        {"the rename failing", {io::FileOp::rename, "", 1, EIO}, Error::InputOutput},
        {"the link of the unnamed file failing", {io::FileOp::link_tmp, "", 1, ENOSPC}, Error::NoSpaceLeft},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.what);
        CrashDir d;
        Bytes old_bytes = support::seededBytes(5000, 1), new_bytes = support::seededBytes(7000, 2);
        ASSERT_TRUE(atomicWriteFile(d.rt, d.dir, "F", old_bytes).ok());
        CrashModel model(d.rt, d.path());
        model.inject(c.fault);
        auto r = atomicWriteFile(d.rt, d.dir, "F", new_bytes);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(errorName(r.error()), errorName(c.want));
        EXPECT_EQ(model.faultsHit(), c.fault.short_to == SIZE_MAX ? 1 : 2);
        EXPECT_EQ(support::readFile(d.pathOf("F")), old_bytes);
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(d.path()))
            entries++;
        EXPECT_EQ(entries, 1u) << "a temporary was left behind";
        // The failure changed nothing durable: a cut right after it shows the old file.
        CrashDir out;
        model.materialize(model.opCount(), 7, out.path());
        EXPECT_EQ(support::readFile(out.pathOf("F")), old_bytes);
    }
}

TEST(CrashDurability, AFailedDirectorySyncIsReportedAndTheNewNameIsNotPromised) {
    CrashDir d;
    Bytes old_bytes = support::seededBytes(300, 1), new_bytes = support::seededBytes(300, 2);
    ASSERT_TRUE(atomicWriteFile(d.rt, d.dir, "F", old_bytes).ok());
    CrashModel model(d.rt, d.path());
    model.inject({io::FileOp::sync, "", 1, EIO, SIZE_MAX, CrashModel::Target::dir});
    auto r = atomicWriteFile(d.rt, d.dir, "F", new_bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::DirectorySyncFailed);
    // Either version may survive a cut now, never a mix of them.
    bool saw_old = false, saw_new = false;
    for (std::uint64_t seed = 0; seed < 16; seed++) {
        CrashDir out;
        model.materialize(model.opCount(), seed, out.path());
        Bytes got = support::readFile(out.pathOf("F"));
        saw_old |= got == old_bytes;
        saw_new |= got == new_bytes;
        ASSERT_TRUE(got == old_bytes || got == new_bytes) << "seed " << seed;
    }
    EXPECT_TRUE(saw_old && saw_new);
}

TEST(CrashDurability, AFailedDeleteKeepsTheFileOrReportsTheLateFailure) {
    const FaultCase cases[] = {
        {"the rename to the tombstone failing", {io::FileOp::rename, "", 1, EIO}, Error::InputOutput},
        {"EIO on the directory sync",
         {io::FileOp::sync, "", 1, EIO, SIZE_MAX, CrashModel::Target::dir},
         Error::DirectorySyncFailed},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.what);
        CrashDir d;
        Bytes bytes = support::seededBytes(300, 1);
        ASSERT_TRUE(atomicWriteFile(d.rt, d.dir, "F", bytes).ok());
        CrashModel model(d.rt, d.path());
        model.inject(c.fault);
        auto r = durableDeleteFile(d.rt, d.dir, "F");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.want);
        // Not reported gone, so the old name may come back after a cut,
        // but only whole.
        CrashDir out;
        model.materialize(model.opCount(), 3, out.path());
        if (support::fileExists(out.pathOf("F"))) {
            EXPECT_EQ(support::readFile(out.pathOf("F")), bytes);
        }
    }
}

} // namespace
} // namespace quend::durability
