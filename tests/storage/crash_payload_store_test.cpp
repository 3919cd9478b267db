// Power cuts under the payload store, and the failures of its steps.
//
// A workload stores payloads of many sizes (some twice) while the crash
// model records it. At every crash point the rebuilt store must open, every
// payload whose put returned must load byte for byte, and every file under a
// payload name must hash to that name: a name is never half-present.
#include "storage/payload_store.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "platform/planted.h"
#include "support/byte_builder.h"
#include "support/crash_model.h"
#include "support/files.h"

namespace quend::payload_store {
namespace {

using support::Bytes;
using support::CrashDir;
using support::CrashModel;

struct Stored {
    Bytes bytes;
    std::size_t returned; // crash points from here on must show it
};

struct Workload {
    CrashDir dir;
    std::unique_ptr<CrashModel> model;
    std::size_t opened = 0;
    std::vector<Stored> stored;

    Workload(std::uint64_t seed, planted::Fault fault) {
        planted::set(fault);
        model = std::make_unique<CrashModel>(dir.rt, dir.path());
        run(seed);
        planted::set(planted::Fault::none);
    }

    void run(std::uint64_t seed) {
        std::mt19937_64 rng(seed);
        auto store = PayloadStore::init(dir.rt, dir.dir);
        ASSERT_TRUE(store.ok());
        opened = model->opCount();
        for (int i = 0; i < 60; i++) {
            Bytes bytes;
            if (!stored.empty() && rng() % 6 == 0) {
                bytes = stored[rng() % stored.size()].bytes; // the same payload again
            } else {
                bytes.resize(1 + rng() % 20000);
                for (auto& b : bytes)
                    b = std::uint8_t(rng());
            }
            ASSERT_TRUE(store->put(bytes).ok());
            stored.push_back({bytes, model->opCount()});
        }
    }
};

std::string checkCrash(Workload& w, std::uint64_t seed) {
    std::size_t k = std::mt19937_64(seed)() % (w.model->opCount() + 1);
    std::string at = "crash at op " + std::to_string(k) + ": ";
    CrashDir out;
    w.model->materialize(k, seed, out.path());
    auto store = PayloadStore::init(out.rt, out.dir);
    if (!store.ok()) return at + "the store does not open: " + errorName(store.error());
    for (const Stored& s : w.stored) {
        if (s.returned > k) break;
        auto got = store->load(PayloadStore::hashOf(s.bytes));
        if (!got.ok()) return at + "a stored payload is lost: " + errorName(got.error());
        if (!std::equal(s.bytes.begin(), s.bytes.end(), got->data.get(), got->data.get() + got->size) ||
            got->size != s.bytes.size())
            return at + "a stored payload differs";
    }
    std::uint64_t total = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(out.pathOf(directory_name))) {
        if (!e.is_regular_file()) continue;
        std::string rel = e.path().string().substr(out.pathOf(directory_name).size() + 1);
        Digest d{};
        if (rel.size() != path_length || !encoding::hexDecode(rel.substr(0, 2) + rel.substr(3), d))
            return at + "a stray file " + rel;
        if (!store->verify(d).ok()) return at + "a half-present payload " + rel;
        total += e.file_size();
    }
    if (store->retained_bytes != total) return at + "retained_bytes is not the size on disk";
    return "";
}

TEST(CrashPayloadStore, EveryStoredPayloadSurvivesWholeAndNoNameIsHalfPresent) {
    support::CaseWatch watch("CrashPayloadStore");
    std::uint64_t seeds = support::crashSeeds(300);
    std::unique_ptr<Workload> w;
    for (std::uint64_t seed = 0; seed < seeds; seed++) {
        if (seed % 100 == 0) w = std::make_unique<Workload>(seed / 100, planted::Fault::none);
        watch.at(seed);
        std::string why = checkCrash(*w, seed);
        ASSERT_EQ(why, "") << "seed " << seed;
    }
}

TEST(CrashPayloadStore, PlantedSkippedPayloadSyncIsCaught) {
    support::CaseWatch watch("CrashPayloadStore planted");
    Workload w(0, planted::Fault::skip_payload_sync);
    std::optional<std::uint64_t> caught;
    for (std::uint64_t seed = 0; seed < 300 && !caught; seed++) {
        watch.at(seed);
        if (!checkCrash(w, seed).empty()) caught = seed;
    }
    ASSERT_TRUE(caught.has_value());
    std::printf("planted skip_payload_sync caught at seed %llu: %s\n",
                static_cast<unsigned long long>(*caught), checkCrash(w, *caught).c_str());
}

// ---- failures of single steps ----

struct FaultCase {
    const char* what;
    CrashModel::Fault fault;
    Error want;
};

// Fails one put with `c`, then retries it without the fault (with
// `restart`, through a store opened anew, as a member killed at the fault
// and started again over the same page cache would): the retry must store
// the payload durably, so that a power cut right after it keeps it.
void failThenRetry(const FaultCase& c, bool file_left, bool restart = false) {
    SCOPED_TRACE(c.what);
    CrashDir d;
    auto store = PayloadStore::init(d.rt, d.dir);
    ASSERT_TRUE(store.ok());
    Bytes bytes = support::seededBytes(10000, 5);
    Digest digest = PayloadStore::hashOf(bytes);
    CrashModel model(d.rt, d.path());
    model.inject(c.fault);
    auto r = store->put(bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(errorName(r.error()), errorName(c.want));
    EXPECT_GE(model.faultsHit(), 1);
    if (!file_left) {
        EXPECT_EQ(store->verify(digest).error(), Error::PayloadMissing);
        EXPECT_EQ(store->retained_bytes, 0u);
    }
    model.clearFaults();
    if (restart) {
        store = PayloadStore::init(d.rt, d.dir);
        ASSERT_TRUE(store.ok());
    }
    ASSERT_TRUE(store->put(bytes).ok()) << "a retry stores it";
    EXPECT_EQ(store->retained_bytes, bytes.size()) << "counted once";
    for (std::uint64_t seed = 0; seed < 16; seed++) {
        CrashDir out;
        model.materialize(model.opCount(), seed, out.path());
        auto reopened = PayloadStore::init(out.rt, out.dir);
        ASSERT_TRUE(reopened.ok());
        EXPECT_TRUE(reopened->verify(digest).ok()) << "lost after a cut, seed " << seed;
    }
}

TEST(CrashPayloadStore, AFailedPutLeavesNoFileUnderTheNameAndARetryStoresIt) {
    const FaultCase cases[] = {
        {"EIO on the payload's fsync",
         {io::FileOp::sync, "", 1, EIO, SIZE_MAX, CrashModel::Target::file},
         Error::InputOutput},
        {"ENOSPC on the write", {io::FileOp::write, "", 1, ENOSPC}, Error::NoSpaceLeft},
        {"a short write, then ENOSPC", {io::FileOp::write, "", 1, ENOSPC, 4096}, Error::NoSpaceLeft},
        {"the link failing", {io::FileOp::link_tmp, "", 1, EIO}, Error::InputOutput},
        {"the fan-out directory not made", {io::FileOp::make_dir, "", 1, ENOSPC}, Error::NoSpaceLeft},
    };
    for (const FaultCase& c : cases)
        failThenRetry(c, false);
}

// When the fan-out directory's sync fails after the link, the file is in
// place but its name is not durable: the retry that finds the file sound
// must sync the directory before it answers, or a power cut after an
// acknowledged put loses the payload.
TEST(CrashPayloadStore, ARetryAfterAFailedDirectorySyncMakesTheNameDurable) {
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "in a store opened anew" : "in the same store");
        failThenRetry({"EIO on the fan-out directory's sync",
                       {io::FileOp::sync, "", 2, EIO, SIZE_MAX, CrashModel::Target::dir},
                       Error::DirectorySyncFailed},
                      true, restart);
    }
}

// A payload stored again (a leader re-sending one before it heard the
// acknowledgement) is neither written nor synced once this store has synced
// its fan-out directory. A store opened anew cannot know that of a name it
// finds, so it syncs that directory once, and then no more.
TEST(CrashPayloadStore, StoringAPresentPayloadAgainWritesAndSyncsNothing) {
    CrashDir d;
    auto store = PayloadStore::init(d.rt, d.dir);
    ASSERT_TRUE(store.ok());
    CrashModel model(d.rt, d.path());
    const Bytes first = support::seededBytes(10000, 5);
    ASSERT_TRUE(store->put(first).ok());
    std::size_t before = model.opCount();
    ASSERT_TRUE(store->put(first).ok());
    EXPECT_EQ(model.opCount(), before) << "the same store";

    // Another payload in the same fan-out directory, stored before a restart.
    Bytes second = support::seededBytes(5000, 6);
    for (std::uint32_t n = 0; PayloadStore::hashOf(second)[0] != PayloadStore::hashOf(first)[0]; n++) {
        ASSERT_LT(n, 100000u);
        std::memcpy(second.data(), &n, sizeof n);
    }
    ASSERT_TRUE(store->put(second).ok());
    store = PayloadStore::init(d.rt, d.dir);
    ASSERT_TRUE(store.ok());
    before = model.opCount();
    ASSERT_TRUE(store->put(first).ok());
    EXPECT_EQ(model.opCount(), before + 1) << "one sync of the fan-out directory";
    before = model.opCount();
    ASSERT_TRUE(store->put(first).ok());
    ASSERT_TRUE(store->put(second).ok());
    EXPECT_EQ(model.opCount(), before) << "the directory is known synced";
    EXPECT_EQ(store->retained_bytes, first.size() + second.size());
}

} // namespace
} // namespace quend::payload_store
