// Power cuts under the journal: appends, syncs, rotation (seal, MANIFEST,
// next segment), trim anchors and trim-through, and the failures of single
// steps.
//
// A workload writes a little over a segment of consensus writes in batches,
// syncing after each, publishing the MANIFEST now and then and trimming the
// first segment a while after it was sealed, while the crash model records
// it. Every crash point is rebuilt and opened. The journal must replay
// exactly a run of the writes that were appended, in order, byte for byte,
// covering every write whose sync had returned and starting no later than a
// trim allowed; a recovered journal must then take further appends. A
// refusal is a failure too: a power cut leaves only torn tails, which the
// open cuts, even when a later record reached the disk and an earlier one
// did not.
#include "storage/journal.h"

#include <unistd.h>

#include <map>
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "platform/planted.h"
#include "support/byte_builder.h"
#include "support/crash_model.h"
#include "support/files.h"
#include "support/heap_retention.h"

namespace quend::journal {
namespace {

using support::CrashDir;
using support::CrashModel;

constexpr U128 crash_db_id = (U128(0x5152535455565758ull) << 64) | 0x6162636465666768ull;

types::Entry crashEntryFor(std::uint64_t n) {
    return types::Entry::ofCommand(command::Command::ofReadBarrier({U128(n) * 7 + 3}));
}

// After the crash point `at`, the first `count` writes must be there.
struct Mark {
    std::size_t at;
    std::size_t count;
};

struct Workload {
    CrashDir dir;
    std::unique_ptr<CrashModel> model;
    std::vector<types::Write> appended;
    std::vector<Mark> synced;  // counts acknowledged durable
    std::vector<Mark> trimmed; // from the crash point `at`, the first `count` writes may be gone
    std::size_t created = 0;   // create returned after this crash point

    Workload(std::uint64_t seed, planted::Fault fault) {
        planted::set(fault);
        model = std::make_unique<CrashModel>(dir.rt, dir.path());
        run(seed);
        planted::set(planted::Fault::none);
    }

    void run(std::uint64_t seed) {
        std::mt19937_64 rng(seed);
        auto j = Journal::create(dir.rt, dir.dir, crash_db_id);
        ASSERT_TRUE(j.ok());
        created = model->opCount();
        std::uint64_t slot = 0, round = 1, trim_id = 0;
        const std::size_t total = segment::records_per_segment + 3000;
        while (appended.size() < total) {
            std::vector<types::Write> batch;
            std::size_t n = rng() % 8 == 0 ? 1 + rng() % 400 : 1 + rng() % 24;
            while (batch.size() < n) {
                std::uint64_t r = rng() % 16;
                if (r == 0) {
                    batch.push_back(types::Write::ofPromise({++round, 0, 1}));
                } else if (r == 1 && slot > 0) {
                    batch.push_back(
                        types::Write::ofTrimAnchor({++trim_id, slot, support::hashOf(uint8_t(trim_id))}));
                } else {
                    slot++;
                    batch.push_back(types::Write::ofAccept(crashEntryFor(slot), {round, 0, 1}, slot));
                    batch.push_back(types::Write::ofCommit(crashEntryFor(slot), slot));
                }
            }
            ASSERT_TRUE(j->appendWrites(batch).ok());
            appended.insert(appended.end(), batch.begin(), batch.end());
            ASSERT_TRUE(j->sync().ok());
            synced.push_back({model->opCount(), appended.size()});
            if (rng() % 200 == 0) {
                j->noteChosen(slot);
                ASSERT_TRUE(j->publishManifest().ok());
            }
            if (appended.size() > segment::records_per_segment + 1500 && trimmed.empty()) {
                // Drops the first segment, sealed a while ago: its 16384
                // writes may go from the moment the trim begins.
                ASSERT_EQ(j->segments().size(), 1u);
                trimmed.push_back({model->opCount(), segment::records_per_segment});
                j->noteTrimAnchor(trim_id + 1, j->segments()[0].last_slot, support::hashOf(9));
                auto dropped = j->trimThrough(j->segments()[0].last_slot);
                ASSERT_TRUE(dropped.ok() && dropped.value());
            }
        }
    }

    std::size_t syncedAt(std::size_t k) const {
        std::size_t n = 0;
        for (const Mark& m : synced)
            if (m.at <= k) n = m.count;
        return n;
    }
    std::size_t trimmedAt(std::size_t k) const {
        std::size_t n = 0;
        for (const Mark& m : trimmed)
            if (m.at < k) n = m.count;
        return n;
    }
};

struct Outcome {
    std::string violation; // empty: none
    std::optional<Error> refused;
    bool out_of_order = false; // a state no in-order prefix leaves
};

Outcome checkCrash(Workload& w, std::uint64_t seed) {
    std::size_t k = std::mt19937_64(seed)() % (w.model->opCount() + 1);
    std::string at = "crash at op " + std::to_string(k) + ": ";
    CrashDir out;
    const bool out_of_order = w.model->materialize(k, seed, out.path()).out_of_order;

    auto state = DurableState::create().value();
    ReplayInfo info;
    auto opened = Journal::open(out.rt, out.dir, crash_db_id, *state, &info);
    std::size_t must = w.syncedAt(k);
    if (!opened.ok()) {
        if (opened.error() == Error::FileNotFound && k >= w.created)
            return {at + "the journal is gone after its creation returned"};
        if (opened.error() == Error::FileNotFound) return {};
        return {at + "refused with " + errorName(opened.error()), opened.error(), out_of_order};
    }
    Journal& j = opened.value();
    std::vector<types::Write> got;
    auto it = j.iterate(0);
    for (;;) {
        auto next = it.next();
        if (!next.ok()) return {at + "iterating: " + errorName(next.error())};
        if (!next.value()) break;
        got.push_back(*next.value());
    }
    if (got.size() != info.record_count) return {at + "iteration and replay disagree"};
    std::size_t first = got.empty() ? 0 : std::size_t(info.next_sequence - info.record_count - 1);
    if (first > w.trimmedAt(k))
        return {at + "writes before " + std::to_string(first) + " are gone untrimmed"};
    if (first + got.size() < must)
        return {at + std::to_string(must - first - got.size()) + " synced writes lost (have " +
                std::to_string(first + got.size()) + " of " + std::to_string(must) + ")"};
    if (first + got.size() > w.appended.size()) return {at + "more writes than were appended"};
    for (std::size_t i = 0; i < got.size(); i++)
        if (!(got[i] == w.appended[first + i]))
            return {at + "write " + std::to_string(first + i) + " differs"};

    // Recovered means usable: the journal takes and keeps a further write.
    types::Write more = types::Write::ofCommit(crashEntryFor(1), 1);
    if (!j.appendWrites({&more, 1}).ok() || !j.sync().ok()) return {at + "no append after recovery"};
    return {"", std::nullopt, out_of_order};
}

TEST(CrashJournal, EverySyncedWriteSurvivesAndNothingElseAppears) {
    support::CaseWatch watch("CrashJournal");
    // Every crash state opens a journal, whose segment table would
    // otherwise be faulted in afresh each time.
    support::keepFreedMemoryResident();
    std::uint64_t seeds = support::crashSeeds(200);
    // Under the sanitizers every second crash state of each workload runs:
    // both workloads, with crash points drawn over the whole of each.
    const std::uint64_t step = builtWithSanitizers() ? 2 : 1;
    std::map<std::string, int> refusals;
    int out_of_order = 0;
    std::unique_ptr<Workload> w;
    for (std::uint64_t seed = 0; seed < seeds; seed += step) {
        if (seed % 100 == 0) w = std::make_unique<Workload>(seed / 100, planted::Fault::none);
        watch.at(seed);
        Outcome o = checkCrash(*w, seed);
        EXPECT_EQ(o.violation, "") << "seed " << seed;
        if (o.refused) refusals[errorName(*o.refused)]++;
        out_of_order += o.out_of_order ? 1 : 0;
    }
    const auto states = static_cast<unsigned long long>((seeds + step - 1) / step);
    std::printf("%llu crash states, %d of them out of order\n", states, out_of_order);
    for (const auto& [name, count] : refusals)
        std::printf("refused with %s: %d of %llu crash states\n", name.c_str(), count, states);
}

// Each planted durability bug must be caught: some crash seed within the CI
// budget shows a synced write lost. The first such seed is printed.
TEST(CrashJournal, PlantedFaultsAreCaught) {
    support::CaseWatch watch("CrashJournal planted");
    support::keepFreedMemoryResident();
    struct Case {
        const char* name;
        planted::Fault fault;
    } cases[] = {
        {"skip_segment_dir_sync", planted::Fault::skip_segment_dir_sync},
        {"ack_before_sync", planted::Fault::ack_before_sync},
    };
    for (const Case& c : cases) {
        Workload w(0, c.fault);
        std::optional<std::uint64_t> caught;
        for (std::uint64_t seed = 0; seed < 400 && !caught; seed++) {
            watch.at(seed);
            if (!checkCrash(w, seed).violation.empty()) caught = seed;
        }
        ASSERT_TRUE(caught.has_value()) << c.name << " was not caught";
        std::printf("planted %s caught at seed %llu: %s\n", c.name, static_cast<unsigned long long>(*caught),
                    checkCrash(w, *caught).violation.c_str());
    }
}

// ---- failures of single steps ----

// The writes of a journal as opened from `dir`, or its error.
Result<std::vector<types::Write>> replayed(io::Runtime& rt, const io::Fd& dir) {
    auto state = DurableState::create().value();
    Journal j = QD_TRY_VALUE(Journal::open(rt, dir, crash_db_id, *state, nullptr));
    std::vector<types::Write> out;
    auto it = j.iterate(0);
    while (auto w = QD_TRY_VALUE(it.next()))
        out.push_back(*w);
    return out;
}

// A failed write, sync, rotation or adoption step is reported, and the
// journal stays failed: no later append or sync reports success as if the
// failed one had worked. What was synced before survives, both a reopen and
// a power cut.
TEST(CrashJournal, AFailedStepIsReportedAndTheJournalStaysFailed) {
    enum class When { sync, append, rotation };
    struct Case {
        const char* what;
        CrashModel::Fault fault;
        When when;
        Error want;
    } cases[] = {
        {"EIO on the segment's fsync", {io::FileOp::sync, ".qdj", 1, EIO}, When::sync, Error::InputOutput},
        {"ENOSPC on an append", {io::FileOp::write, ".qdj", 1, ENOSPC}, When::append, Error::NoSpaceLeft},
        {"a short append, then ENOSPC",
         {io::FileOp::write, ".qdj", 1, ENOSPC, 10},
         When::append,
         Error::NoSpaceLeft},
        {"EIO on the seal's fsync", {io::FileOp::sync, ".qdj", 1, EIO}, When::rotation, Error::InputOutput},
        {"the MANIFEST's rename failing",
         {io::FileOp::rename, "", 1, EIO},
         When::rotation,
         Error::InputOutput},
        {"EIO on the directory sync after the next segment",
         {io::FileOp::sync, "", 2, EIO, SIZE_MAX, CrashModel::Target::dir},
         When::rotation,
         Error::DirectorySyncFailed},
        {"ENOSPC creating the next segment",
         {io::FileOp::open, ".qdj", 1, ENOSPC},
         When::rotation,
         Error::NoSpaceLeft},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CrashDir d;
        auto j = Journal::create(d.rt, d.dir, crash_db_id);
        ASSERT_TRUE(j.ok());
        std::vector<types::Write> synced;
        std::size_t fill = c.when == When::rotation ? segment::records_per_segment : 100;
        for (std::uint64_t slot = 1; synced.size() < fill; slot++)
            synced.push_back(types::Write::ofCommit(crashEntryFor(slot), slot));
        ASSERT_TRUE(j->appendWrites(synced).ok());
        ASSERT_TRUE(j->sync().ok());

        CrashModel model(d.rt, d.path());
        model.inject(c.fault);
        types::Write more[] = {types::Write::ofCommit(crashEntryFor(fill + 1), fill + 1)};
        auto appended = j->appendWrites(more);
        Status failed = c.when == When::sync ? (appended.ok() ? j->sync() : appended) : appended;
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(errorName(failed.error()), errorName(c.want));
        EXPECT_EQ(model.faultsHit(), c.fault.short_to == SIZE_MAX ? 1 : 2);
        model.clearFaults();
        EXPECT_FALSE(j->sync().ok()) << "a sync after the failure reported success";
        EXPECT_FALSE(j->appendWrites(more).ok()) << "an append after the failure was taken";
        j->close();

        for (std::uint64_t seed = 0; seed < 4; seed++) {
            CrashDir out;
            model.materialize(model.opCount(), seed, out.path());
            auto got = replayed(out.rt, out.dir);
            if (!got.ok()) continue; // a refusal by name; never a loss
            ASSERT_GE(got->size(), synced.size()) << "seed " << seed;
            EXPECT_TRUE(std::equal(synced.begin(), synced.end(), got->begin())) << "seed " << seed;
        }
        auto got = replayed(d.rt, d.dir);
        ASSERT_TRUE(got.ok()) << errorName(got.error());
        ASSERT_GE(got->size(), synced.size());
        EXPECT_TRUE(std::equal(synced.begin(), synced.end(), got->begin()));
    }
}

// Adoption cuts a torn tail with a truncation; when that fails, the open
// fails with the error and the next open succeeds.
TEST(CrashJournal, AFailedTruncationAtAdoptionFailsTheOpenOnly) {
    CrashDir d;
    std::vector<types::Write> synced;
    {
        auto j = Journal::create(d.rt, d.dir, crash_db_id);
        ASSERT_TRUE(j.ok());
        for (std::uint64_t slot = 1; slot <= 50; slot++)
            synced.push_back(types::Write::ofCommit(crashEntryFor(slot), slot));
        ASSERT_TRUE(j->appendWrites(synced).ok());
        ASSERT_TRUE(j->sync().ok());
        types::Write torn[] = {types::Write::ofCommit(crashEntryFor(51), 51)};
        ASSERT_TRUE(j->appendWrites(torn).ok());
    }
    // The last record, never synced, lost its final bytes.
    std::string active = d.pathOf(std::string("consensus/") + segmentName(1).data());
    ASSERT_EQ(::truncate(active.c_str(), off_t(support::fileSize(active) - 5)), 0);
    CrashModel model(d.rt, d.path());
    for (int error : {EIO, ENOSPC}) {
        model.inject({io::FileOp::truncate, ".qdj", 1, error});
        auto state = DurableState::create().value();
        auto failed = Journal::open(d.rt, d.dir, crash_db_id, *state, nullptr);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error(), io::errorFromErrno(error));
        model.clearFaults();
    }
    auto got = replayed(d.rt, d.dir);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), synced);
}

// A cut is made durable before a record takes its place. The torn record
// here lost only bytes that were zeros, so if the truncation of its remains
// were lost in a power cut while the file grew again over the next record
// (whose bytes never arrived), the remains read whole, with a good CRC, and
// a write the journal had dropped at open came back after the writes made
// since.
TEST(CrashJournal, ATailCutAtOpenNeverComesBack) {
    CrashDir d;
    std::vector<types::Write> synced;
    const types::Write torn = types::Write::ofCommit(crashEntryFor(51), 51);
    {
        auto j = Journal::create(d.rt, d.dir, crash_db_id);
        ASSERT_TRUE(j.ok());
        for (std::uint64_t slot = 1; slot <= 50; slot++)
            synced.push_back(types::Write::ofCommit(crashEntryFor(slot), slot));
        ASSERT_TRUE(j->appendWrites(synced).ok());
        ASSERT_TRUE(j->sync().ok());
        ASSERT_TRUE(j->appendWrites({&torn, 1}).ok());
    }
    std::array<std::uint8_t, types::max_write_size> encoded{};
    types::Cursor c(encoded);
    types::encodeWrite(torn, c);
    std::size_t zeros = 0;
    while (zeros < c.offset && encoded[c.offset - 1 - zeros] == 0)
        zeros++;
    ASSERT_GT(zeros, 0u) << "the fixture needs a write whose encoding ends in zeros";
    std::string active = d.pathOf(std::string("consensus/") + segmentName(1).data());
    ASSERT_EQ(::truncate(active.c_str(), off_t(support::fileSize(active) - zeros)), 0);

    CrashModel model(d.rt, d.path());
    const types::Write next = types::Write::ofCommit(crashEntryFor(52), 52);
    {
        auto state = DurableState::create().value();
        auto j = Journal::open(d.rt, d.dir, crash_db_id, *state, nullptr);
        ASSERT_TRUE(j.ok()) << errorName(j.error());
        ASSERT_TRUE(j->appendWrites({&next, 1}).ok());
    }
    std::vector<types::Write> with_next = synced;
    with_next.push_back(next);
    for (std::uint64_t seed = 0; seed < 64; seed++) {
        for (std::size_t k = 0; k <= model.opCount(); k++) {
            CrashDir out;
            model.materialize(k, seed, out.path(), CrashModel::Unsynced::prefix);
            auto got = replayed(out.rt, out.dir);
            ASSERT_TRUE(got.ok()) << "seed " << seed << " op " << k << ": " << errorName(got.error());
            ASSERT_TRUE(got.value() == synced || got.value() == with_next)
                << "seed " << seed << " op " << k << ": " << got->size() << " writes, the last for slot "
                << got->back().commit.slot;
        }
    }
}

} // namespace
} // namespace quend::journal
