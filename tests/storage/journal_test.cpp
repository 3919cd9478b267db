#include "storage/journal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <random>

#include <gtest/gtest.h>

#include "journal_fixture.h"
#include "support/child.h"
#include "support/heap_retention.h"

namespace quend::journal {
namespace {

using support::ByteBuilder;
using support::Bytes;
using support::Child;
using support::fileExists;
using support::fileSize;
using support::getLe;
using support::readFile;
using support::ScratchDir;
using support::writeFile;

constexpr U128 db_id = (U128(0xa1a2a3a4a5a6a7a8ull) << 64) | 0xb1b2b3b4b5b6b7b8ull;

types::Entry entryFor(std::uint64_t n) {
    return types::Entry::ofCommand(command::Command::ofReadBarrier({U128(n) * 3 + 1}));
}
types::Write commitOf(std::uint64_t slot) { return types::Write::ofCommit(entryFor(slot), slot); }
types::Write acceptOf(std::uint64_t slot, std::uint64_t round) {
    return types::Write::ofAccept(entryFor(slot), {round, 0, 1}, slot);
}
types::Write promiseOf(std::uint64_t round) { return types::Write::ofPromise({round, 0, 1}); }

std::string consensus(const ScratchDir& d, const std::string& name = "") {
    return d.pathOf(std::string("consensus") + (name.empty() ? "" : "/" + name));
}
std::string segmentPath(const ScratchDir& d, std::uint64_t slot) {
    return consensus(d, segmentName(slot).data());
}

struct Opened {
    std::unique_ptr<DurableState> state;
    ReplayInfo info;
    std::optional<Journal> journal;
    Error error = Error::Unexpected;
    bool ok() const { return journal.has_value(); }
    Journal& j() { return *journal; }
};

Opened openJournal(ScratchDir& d, U128 id = db_id) {
    Opened o;
    o.state = DurableState::create().value();
    auto r = Journal::open(d.rt, d.dir, id, *o.state, &o.info);
    if (r.ok())
        o.journal.emplace(std::move(r.value()));
    else
        o.error = r.error();
    return o;
}

Journal createJournal(ScratchDir& d) { return Journal::create(d.rt, d.dir, db_id).value(); }

void append(Journal& j, std::initializer_list<types::Write> writes) {
    std::vector<types::Write> v(writes);
    ASSERT_TRUE(j.appendWrites(v).ok());
}

void appendPromises(Journal& j, std::uint64_t count, std::uint64_t first_round = 1) {
    std::vector<types::Write> batch;
    for (std::uint64_t i = 0; i < count; i++) {
        batch.push_back(promiseOf(first_round + i));
        if (batch.size() == 256 || i + 1 == count) {
            ASSERT_TRUE(j.appendWrites(batch).ok());
            batch.clear();
        }
    }
}

void appendCommits(Journal& j, std::uint64_t first_slot, std::uint64_t count) {
    std::vector<types::Write> batch;
    for (std::uint64_t s = first_slot; s < first_slot + count; s++) {
        batch.push_back(commitOf(s));
        if (batch.size() == 256 || s + 1 == first_slot + count) {
            ASSERT_TRUE(j.appendWrites(batch).ok());
            batch.clear();
        }
    }
}

std::vector<types::Write> readAll(Journal& j, std::uint64_t from = 0) {
    std::vector<types::Write> out;
    auto it = j.iterate(from);
    for (;;) {
        auto w = it.next();
        EXPECT_TRUE(w.ok()) << errorName(w.error());
        if (!w.ok() || !w.value()) break;
        out.push_back(*w.value());
    }
    return out;
}

// Seals the active segment behind the journal's back, as a process that
// stopped between sealing and publishing the MANIFEST leaves it.
void sealActiveOutside(ScratchDir& d, std::uint64_t active_first) {
    io::Fd dir = d.rt.openDir(&d.dir, "consensus").value();
    auto w = segment::Writer::adopt(d.rt, dir, segmentName(active_first).data());
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->seal(0).ok());
}

TEST(Journal, SegmentNameIsSixteenHexDigits) {
    EXPECT_STREQ(segmentName(1).data(), "0000000000000001.qdj");
    EXPECT_STREQ(segmentName(0xabcdef0123456789ull).data(), "abcdef0123456789.qdj");
}

TEST(Journal, FreshJournalHasAGenerationTwoManifestAndAnEmptyFirstSegment) {
    ScratchDir d;
    Journal j = createJournal(d);
    ByteBuilder want;
    want.text("QDM3").u16(3).u16(0);
    want.u64(2); // generation
    want.u128(db_id);
    want.zeros(104 - want.size()); // ballot, chosen_through, trim fields all zero
    want.u64(1);                   // active_first_slot
    want.u32(0);                   // no segments
    want.raw(digest::sha256(want.bytes));
    ASSERT_EQ(want.size(), 148u);
    EXPECT_EQ(readFile(consensus(d, "MANIFEST")), want.bytes);
    EXPECT_EQ(fileSize(consensus(d, "0000000000000001.qdj")), 64u);
    EXPECT_FALSE(fileExists(d.pathOf(creating_directory_name)));
    EXPECT_EQ(j.generation(), 2u);
    EXPECT_EQ(j.stats().segment_count, 1u);
    EXPECT_EQ(j.stats().journal_bytes, 64u);
    EXPECT_EQ(j.retainedFirstSlot(), 1u);

    auto again = Journal::create(d.rt, d.dir, db_id);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), Error::PathAlreadyExists);
}

TEST(Journal, OpenWithoutAJournalIsFileNotFound) {
    ScratchDir d;
    Opened o = openJournal(d);
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error, Error::FileNotFound);
}

TEST(Journal, WritesReplayIntoTheDurableStateInOrder) {
    ScratchDir d;
    std::vector<types::Write> writes = {
        promiseOf(3),   acceptOf(1, 3), commitOf(1),
        acceptOf(2, 4), promiseOf(2),   types::Write::ofTrimAnchor({1, 1, {}}),
    };
    {
        Journal j = createJournal(d);
        ASSERT_TRUE(j.appendWrites(writes).ok());
        ASSERT_TRUE(j.sync().ok());
        j.noteChosen(1);
        j.noteTrimAnchor(7, 1, digest::sha256(digest::bytesOf("h")));
        j.noteTrimAnchor(6, 5, {}); // older: ignored
        ASSERT_TRUE(j.publishManifest().ok());
        EXPECT_EQ(j.persisted(), 2u);
        EXPECT_EQ(j.maxPromised(), (protocol::Ballot{4, 0, 1}));
        EXPECT_EQ(j.nextSequence(), 7u);
    }
    Opened o = openJournal(d);
    ASSERT_TRUE(o.ok()) << errorName(o.error);
    EXPECT_EQ(o.info.record_count, 6u);
    EXPECT_EQ(o.info.next_sequence, 7u);
    EXPECT_EQ(o.state->promised, (protocol::Ballot{4, 0, 1}));
    EXPECT_EQ(o.state->cellOf(1).slot, 1u);
    ASSERT_TRUE(o.state->cellOf(1).committed.has_value());
    ASSERT_TRUE(o.state->cellOf(2).accepted.has_value());
    EXPECT_EQ(o.state->cellOf(2).accepted->value, entryFor(2));
    EXPECT_EQ(o.state->cellOf(2).accepted->ballot, (protocol::Ballot{4, 0, 1}));
    EXPECT_EQ(o.state->anchor.trim_id, 1u);
    EXPECT_EQ(o.j().chosenHint(), 1u);
    EXPECT_EQ(o.j().trimDecisionSlot(), 7u);
    EXPECT_EQ(o.j().trimmedThrough(), 1u);
    EXPECT_EQ(o.j().trimHistoryHash(), digest::sha256(digest::bytesOf("h")));
    EXPECT_EQ(readAll(o.j()), writes);
}

TEST(Journal, RotationSealsListsAndNamesTheNextSegment) {
    ScratchDir d;
    const std::uint64_t n = segment::records_per_segment;
    digest::Digest first_digest;
    {
        Journal j = createJournal(d);
        appendCommits(j, 1, n);
        EXPECT_EQ(j.segments().size(), 0u);
        EXPECT_EQ(j.generation(), 2u);
        append(j, {commitOf(n + 1)}); // the 16385th
        ASSERT_EQ(j.segments().size(), 1u);
        EXPECT_EQ(j.segments()[0].first_slot, 1u);
        EXPECT_EQ(j.segments()[0].last_slot, n);
        first_digest = j.segments()[0].digest;
        EXPECT_EQ(j.activeFirstSlot(), n + 1);
        EXPECT_EQ(j.generation(), 3u);
        EXPECT_EQ(j.retainedFirstSlot(), 1u);
        EXPECT_EQ(j.stats().segment_count, 2u);
        EXPECT_EQ(j.stats().journal_bytes, fileSize(segmentPath(d, 1)) + fileSize(segmentPath(d, n + 1)));
        ASSERT_TRUE(j.sync().ok());
    }
    EXPECT_EQ(fileSize(segmentPath(d, n + 1)), 64u + 32 + 163); // one commit record
    auto sealed = segment::Reader::openSealed(d.rt, io::Fd(), segmentPath(d, 1).c_str());
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(sealed->trailer->segment_digest, first_digest);
    EXPECT_EQ(sealed->trailer->sparse_count, 256u);
    auto next = segment::peekHeader(d.rt, io::Fd(), segmentPath(d, n + 1).c_str());
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->previous_segment_digest, first_digest);
    Bytes manifest = readFile(consensus(d, "MANIFEST"));
    EXPECT_EQ(manifest.size(), 148u + 48);
    EXPECT_EQ(getLe(manifest, 8, 8), 3u);      // generation
    EXPECT_EQ(getLe(manifest, 104, 8), n + 1); // active_first_slot
    EXPECT_EQ(getLe(manifest, 116, 8), 1u);    // first entry: first_slot
    EXPECT_EQ(getLe(manifest, 124, 8), n);     // last_slot

    Opened o = openJournal(d);
    ASSERT_TRUE(o.ok()) << errorName(o.error);
    EXPECT_EQ(o.info.record_count, n + 1);
    EXPECT_EQ(o.info.next_sequence, n + 2);
    EXPECT_EQ(o.j().persisted(), n + 1);
    std::vector<types::Write> all = readAll(o.j());
    ASSERT_EQ(all.size(), n + 1);
    for (std::uint64_t i = 0; i < all.size(); i++)
        ASSERT_EQ(all[i], commitOf(i + 1));
    EXPECT_EQ(readAll(o.j(), n + 1).size(), 1u); // starts at the segment that reaches the slot
}

TEST(Journal, SealedButUnlistedSegmentIsListedAtOpen) {
    ScratchDir d;
    {
        Journal j = createJournal(d);
        appendPromises(j, segment::records_per_segment);
        ASSERT_TRUE(j.sync().ok());
    }
    sealActiveOutside(d, 1);
    Opened o = openJournal(d);
    ASSERT_TRUE(o.ok()) << errorName(o.error);
    ASSERT_EQ(o.j().segments().size(), 1u);
    EXPECT_EQ(o.j().segments()[0].first_slot, 1u);
    EXPECT_EQ(o.j().segments()[0].last_slot, 1u); // promises only: the first slot
    EXPECT_EQ(o.j().activeFirstSlot(), 2u);
    EXPECT_EQ(o.j().generation(), 3u);
    EXPECT_EQ(fileSize(segmentPath(d, 2)), 64u);
    EXPECT_EQ(o.info.record_count, segment::records_per_segment);
    EXPECT_EQ(o.state->promised, (protocol::Ballot{segment::records_per_segment, 0, 1}));
    append(o.j(), {promiseOf(1u << 20)});
    o.journal.reset();
    Opened again = openJournal(d);
    ASSERT_TRUE(again.ok()) << errorName(again.error);
    EXPECT_EQ(again.info.record_count, segment::records_per_segment + 1);
}

// A missing or header-less active segment. A rotation stopped before the
// new segment's header was durable leaves one that never held a record, and
// it is made anew. The journal's first segment came whole with the journal,
// and a segment that the caller's applied state reached held synced records:
// those refuse, and nothing changes.
TEST(Journal, MissingOrHeaderlessActiveSegment) {
    // Removed (-1) or cut to so many bytes.
    const long damages[] = {-1, 0, 1, 20, 63};
    struct Case {
        const char* name;
        bool rotated;      // the active segment is the one a rotation made
        Expected expected; // what the caller's applied state shows
        bool created;
    } cases[] = {
        {"first segment", false, {}, false},
        {"made by a rotation", true, {}, true},
        {"made by a rotation, applied state inside it", true, {2, 0, 0}, false},
        {"made by a rotation, fewer batch accepts than the image's log", true, {0, 0, 1}, false},
    };
    for (const Case& c : cases) {
        for (long len : damages) {
            SCOPED_TRACE(std::string(c.name) + ", damage " + std::to_string(len));
            ScratchDir d;
            std::uint64_t active = 1;
            {
                Journal j = createJournal(d);
                if (c.rotated) {
                    appendPromises(j, segment::records_per_segment);
                    ASSERT_TRUE(j.sync().ok());
                }
            }
            if (c.rotated) {
                sealActiveOutside(d, 1);
                ASSERT_TRUE(openJournal(d).ok()); // lists it and makes the next segment
                active = 2;
            }
            const std::string seg = segmentPath(d, active);
            if (len < 0)
                ASSERT_EQ(::unlink(seg.c_str()), 0);
            else
                ASSERT_EQ(::truncate(seg.c_str(), off_t(len)), 0);
            const Bytes manifest = readFile(consensus(d, "MANIFEST"));

            Opened o;
            o.state = DurableState::create().value();
            ::testing::internal::CaptureStderr();
            auto r = Journal::open(d.rt, d.dir, db_id, *o.state, &o.info, c.expected);
            const std::string log = ::testing::internal::GetCapturedStderr();
            if (!c.created) {
                ASSERT_FALSE(r.ok());
                EXPECT_TRUE(r.error() == Error::CorruptJournal || r.error() == Error::StateMismatch)
                    << errorName(r.error());
                EXPECT_NE(log.find("nothing was changed"), std::string::npos) << log;
                EXPECT_EQ(fileExists(seg), len >= 0);
                if (len >= 0) EXPECT_EQ(fileSize(seg), std::uint64_t(len));
                EXPECT_EQ(readFile(consensus(d, "MANIFEST")), manifest);
                continue;
            }
            ASSERT_TRUE(r.ok()) << errorName(r.error());
            o.journal.emplace(std::move(r.value()));
            EXPECT_EQ(fileSize(seg), 64u);
            append(o.j(), {promiseOf(1u << 20)});
            ASSERT_TRUE(o.j().sync().ok());
            o.journal.reset();
            Opened again = openJournal(d);
            ASSERT_TRUE(again.ok()) << errorName(again.error);
            EXPECT_EQ(again.info.record_count, segment::records_per_segment + 1);
        }
    }
}

TEST(Journal, OrphanSegmentsAreSweptAndOtherFilesLeftAlone) {
    ScratchDir d;
    {
        Journal j = createJournal(d);
        appendPromises(j, segment::records_per_segment + 1);
    }
    // A segment dropped by a trim-through that stopped before its delete,
    // and a stray segment beyond the active one.
    writeFile(consensus(d, "0000000000000000.qdj"), readFile(segmentPath(d, 1)));
    writeFile(consensus(d, "00000000000000ff.qdj"), Bytes(10, 1));
    writeFile(consensus(d, "TRIM"), Bytes(3, 1));
    writeFile(consensus(d, "notes.txt"), Bytes(3, 1));
    Opened o = openJournal(d);
    ASSERT_TRUE(o.ok()) << errorName(o.error);
    EXPECT_FALSE(fileExists(consensus(d, "0000000000000000.qdj")));
    EXPECT_FALSE(fileExists(consensus(d, "00000000000000ff.qdj")));
    EXPECT_TRUE(fileExists(segmentPath(d, 1)));
    EXPECT_TRUE(fileExists(segmentPath(d, 2)));
    EXPECT_TRUE(fileExists(consensus(d, "TRIM")));
    EXPECT_TRUE(fileExists(consensus(d, "notes.txt")));
    o.journal.reset();

    writeFile(consensus(d, "not-hex.qdj"), Bytes(3, 1));
    Opened refused = openJournal(d);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error, Error::CorruptJournal);
}

// A seal whose write did not finish leaves the trailer cut short, or some of
// its sectors zeros: adoption cuts it and the segment is sealed again. A
// whole trailer that fails only its digest is damage, not a tear, and is
// refused with the file left as it was.
TEST(Journal, TornTrailerIsCutAndTheSegmentSealedAgain) {
    ScratchDir d;
    const std::uint64_t n = segment::records_per_segment;
    {
        Journal j = createJournal(d);
        appendCommits(j, 1, n);
        ASSERT_TRUE(j.sync().ok());
    }
    const std::uint64_t records_end = fileSize(segmentPath(d, 1));
    sealActiveOutside(d, 1);
    const Bytes sealed = readFile(segmentPath(d, 1));
    ASSERT_EQ(sealed.size(), records_end + 4180);
    const std::size_t first_boundary = (records_end / 512 + 1) * 512;
    const std::size_t last_boundary = (sealed.size() - 1) / 512 * 512;

    struct Case {
        std::string name;
        Bytes file;
        bool torn; // otherwise CorruptSegment
    };
    auto cutAt = [&](std::uint64_t keep) {
        return Bytes(sealed.begin(), sealed.begin() + records_end + keep);
    };
    auto zeroed = [&](std::size_t from, std::size_t to) {
        Bytes b = sealed;
        std::fill(b.begin() + from, b.begin() + to, 0);
        return b;
    };
    Bytes flipped = sealed;
    flipped[records_end + 100] ^= 1;
    std::vector<Case> cases = {
        {"cut after 1 byte", cutAt(1), true},
        {"cut after 50 bytes", cutAt(50), true},
        {"cut after 4000 bytes", cutAt(4000), true},
        {"its first sector lost", zeroed(records_end, first_boundary), true},
        {"a sector inside it lost", zeroed(first_boundary + 512, first_boundary + 1024), true},
        {"its closing length lost", zeroed(last_boundary, sealed.size()), true},
        {"whole, one bit flipped", flipped, false},
    };
    for (const Case& c : cases) {
        ScratchDir copy;
        std::filesystem::copy(d.pathOf("consensus"), copy.pathOf("consensus"));
        writeFile(segmentPath(copy, 1), c.file);
        Opened o = openJournal(copy);
        if (!c.torn) {
            ASSERT_FALSE(o.ok()) << c.name;
            EXPECT_EQ(o.error, Error::CorruptSegment) << c.name;
            EXPECT_EQ(readFile(segmentPath(copy, 1)), c.file) << c.name;
            continue;
        }
        ASSERT_TRUE(o.ok()) << c.name << ": " << errorName(o.error);
        EXPECT_EQ(fileSize(segmentPath(copy, 1)), records_end) << c.name;
        EXPECT_EQ(o.info.record_count, n) << c.name;
        EXPECT_EQ(o.j().segments().size(), 0u) << c.name;
        append(o.j(), {commitOf(n + 1)}); // the segment is full: this seals it again
        ASSERT_EQ(o.j().segments().size(), 1u) << c.name;
        o.journal.reset();
        Opened again = openJournal(copy);
        ASSERT_TRUE(again.ok()) << c.name << ": " << errorName(again.error);
        EXPECT_EQ(again.info.record_count, n + 1) << c.name;
    }
}

// One flipped bit anywhere in an active segment of synced records must not
// cost a record: the open replays every one of them or refuses with an error
// name, and a refusal leaves the file as it was. A length damaged in place
// once made adoption cut that record and all later ones as a torn tail.
TEST(Journal, NoFlippedBitOfAnActiveSegmentLosesASyncedRecord) {
    ScratchDir d;
    std::vector<types::Write> writes;
    for (std::uint64_t slot = 1; slot <= 10; slot++)
        writes.push_back(acceptOf(slot, 1));
    {
        Journal j = createJournal(d);
        ASSERT_TRUE(j.appendWrites(writes).ok());
        ASSERT_TRUE(j.sync().ok());
    }
    const std::string path = segmentPath(d, 1);
    const Bytes good = readFile(path);

    {
        Bytes b = good;
        b[90] ^= 1; // bit 0 of the first record's length, third byte
        writeFile(path, b);
        Opened o = openJournal(d);
        ASSERT_FALSE(o.ok());
        EXPECT_EQ(o.error, Error::CorruptSegment);
        EXPECT_EQ(readFile(path), b);
    }
    // Every open allocates the journal's whole segment table; unoptimized and
    // under AddressSanitizer that makes the full table (about 9,000 opens)
    // take many minutes, so the sanitizer build tries one bit of each byte, on
    // a rotation that still reaches every bit position, and the optimized
    // build tries them all.
    const int bit_step = builtWithSanitizers() ? 8 : 1;
    // The opens share one durable state, cleared before each, and keep
    // freed memory resident: a fresh state and table per open would fault
    // in more memory than the open reads.
    support::keepFreedMemoryResident();
    auto state = DurableState::create().value();
    for (std::size_t at = 0; at < good.size(); at++) {
        for (int bit = int(at % bit_step); bit < 8; bit += bit_step) {
            Bytes b = good;
            b[at] ^= std::uint8_t(1 << bit);
            writeFile(path, b);
            state->clear();
            ReplayInfo info;
            auto opened = Journal::open(d.rt, d.dir, db_id, *state, &info);
            if (!opened.ok()) {
                ASSERT_EQ(readFile(path), b) << "byte " << at << " bit " << bit << ": refused but cut";
                continue;
            }
            ASSERT_EQ(info.record_count, writes.size()) << "byte " << at << " bit " << bit;
            ASSERT_EQ(readAll(opened.value()), writes) << "byte " << at << " bit " << bit;
        }
    }
}

TEST(Journal, InterruptedCreationIsRemovedAndCreationSucceeds) {
    // What a crash leaves at each step of building a journal.
    struct Case {
        const char* name;
        void (*build)(const std::string& tmp);
    };
    Case cases[] = {
        {"empty directory", [](const std::string&) {}},
        {"manifest only", [](const std::string& tmp) { writeFile(tmp + "/MANIFEST", Bytes(148, 7)); }},
        {"manifest and a short segment",
         [](const std::string& tmp) {
             writeFile(tmp + "/MANIFEST", Bytes(148, 7));
             writeFile(tmp + "/0000000000000001.qdj", Bytes(12, 0));
         }},
    };
    for (const Case& c : cases) {
        ScratchDir d;
        std::string tmp = d.pathOf(creating_directory_name);
        ASSERT_EQ(::mkdir(tmp.c_str(), 0777), 0);
        c.build(tmp);
        Opened o = openJournal(d);
        ASSERT_FALSE(o.ok()) << c.name;
        EXPECT_EQ(o.error, Error::FileNotFound) << c.name;
        EXPECT_FALSE(fileExists(tmp)) << c.name;

        ASSERT_EQ(::mkdir(tmp.c_str(), 0777), 0);
        c.build(tmp);
        auto created = Journal::create(d.rt, d.dir, db_id);
        ASSERT_TRUE(created.ok()) << c.name;
        EXPECT_FALSE(fileExists(tmp)) << c.name;
        created.value().close();
        EXPECT_TRUE(openJournal(d).ok()) << c.name;
    }

    // A whole journal that was never renamed into place is removed too: its
    // creation never returned.
    ScratchDir d;
    { Journal j = createJournal(d); }
    ASSERT_EQ(::rename(consensus(d).c_str(), d.pathOf(creating_directory_name).c_str()), 0);
    Opened o = openJournal(d);
    EXPECT_EQ(o.error, Error::FileNotFound);
    EXPECT_FALSE(fileExists(d.pathOf(creating_directory_name)));
}

TEST(Journal, DamageIsCaughtWithTheRightError) {
    ScratchDir base;
    const std::uint64_t n = segment::records_per_segment;
    {
        Journal j = createJournal(base);
        appendCommits(j, 1, n + 3);
        ASSERT_TRUE(j.sync().ok());
    }
    std::uint64_t sealed_size = fileSize(segmentPath(base, 1));
    std::uint64_t active_size = fileSize(segmentPath(base, n + 1));

    struct Case {
        std::string name;
        std::string file;
        std::uint64_t offset;
        Bytes replace; // empty: flip the byte at offset
        Error want;    // Error::Unexpected: opens
    };
    std::vector<Case> cases;
    for (std::uint64_t at : {0, 4, 8, 30, 64, 70, 100, 5000, 1000000}) {
        cases.push_back(
            {"sealed byte " + std::to_string(at), segmentName(1).data(), at, {}, Error::CorruptJournal});
    }
    for (std::uint64_t back : {1, 4, 36, 100, 4180, 4200}) {
        cases.push_back({"sealed byte end-" + std::to_string(back),
                         segmentName(1).data(),
                         sealed_size - back,
                         {},
                         Error::CorruptJournal});
    }
    for (std::uint64_t at = 0; at < 148 + 48; at += 7)
        cases.push_back({"manifest byte " + std::to_string(at), "MANIFEST", at, {}, Error::CorruptManifest});
    cases.push_back({"manifest of the previous format",
                     "MANIFEST",
                     0,
                     {'Q', 'D', 'M', '2'},
                     Error::UnsupportedManifestVersion});
    cases.push_back(
        {"active header other database", segmentName(n + 1).data(), 8, {}, Error::CorruptJournal});
    cases.push_back({"active of the previous format",
                     segmentName(n + 1).data(),
                     0,
                     {'Q', 'D', 'S', '2'},
                     Error::CorruptJournal});
    cases.push_back({"active whole record with a bad crc",
                     segmentName(n + 1).data(),
                     64 + 195 + 100,
                     {},
                     Error::CorruptSegment});
    // The last record's payload length turned to garbage: no record is that
    // long, so this is damage to a record that was written whole, not a tear.
    cases.push_back({"active garbage length at the tail",
                     segmentName(n + 1).data(),
                     active_size - 195 + 26,
                     {0xff, 0x7f},
                     Error::CorruptSegment});

    for (const Case& c : cases) {
        ScratchDir d;
        std::filesystem::copy(base.pathOf("consensus"), d.pathOf("consensus"));
        std::string path = consensus(d, c.file);
        Bytes bytes = readFile(path);
        ASSERT_LT(c.offset, bytes.size()) << c.name;
        if (c.replace.empty())
            bytes[c.offset] ^= 0x10;
        else
            std::copy(c.replace.begin(), c.replace.end(), bytes.begin() + std::ptrdiff_t(c.offset));
        if (c.file == "MANIFEST" && !c.replace.empty()) {
            digest::Digest dg = digest::sha256({bytes.data(), bytes.size() - 32});
            std::copy(dg.begin(), dg.end(), bytes.end() - 32);
        }
        writeFile(path, bytes);
        Opened o = openJournal(d);
        if (c.want == Error::Unexpected) {
            ASSERT_TRUE(o.ok()) << c.name << ": " << errorName(o.error);
            EXPECT_EQ(o.info.record_count, n + 2) << c.name;
            continue;
        }
        ASSERT_FALSE(o.ok()) << c.name;
        EXPECT_EQ(o.error, c.want) << c.name << ": " << errorName(o.error);
    }

    Opened other = openJournal(base, db_id + 1);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error, Error::CorruptManifest);
}

TEST(Journal, ABreakInTheRecordSequenceIsRefused) {
    ScratchDir d;
    { Journal j = createJournal(d); }
    io::Fd dir = d.rt.openDir(&d.dir, "consensus").value();
    ASSERT_EQ(::unlink(segmentPath(d, 1).c_str()), 0);
    segment::Writer w = segment::Writer::create(d.rt, dir, segmentName(1).data(), db_id, 1, {}).value();
    for (std::uint64_t seq : {7, 8, 10}) {
        std::array<std::uint8_t, types::max_write_size> buf{};
        types::Cursor c(buf);
        types::encodeWrite(promiseOf(seq), c);
        ASSERT_TRUE(w.append(0, seq, 0, c.written()).ok());
    }
    w.close();
    Opened o = openJournal(d);
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error, Error::SequenceGap);
}

TEST(Journal, ARecordWhoseKindDisagreesWithItsPayloadIsCorrupt) {
    ScratchDir d;
    { Journal j = createJournal(d); }
    io::Fd dir = d.rt.openDir(&d.dir, "consensus").value();
    ASSERT_EQ(::unlink(segmentPath(d, 1).c_str()), 0);
    segment::Writer w = segment::Writer::create(d.rt, dir, segmentName(1).data(), db_id, 1, {}).value();
    std::array<std::uint8_t, types::max_write_size> buf{};
    types::Cursor c(buf);
    types::encodeWrite(promiseOf(1), c);
    ASSERT_TRUE(w.append(2, 1, 0, c.written()).ok());
    w.close();
    Opened o = openJournal(d);
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error, Error::CorruptJournal);
}

TEST(Journal, TrimThroughDropsOnlyWholeSegmentsAtOrBelowTheFloor) {
    ScratchDir d;
    const std::uint64_t n = segment::records_per_segment;
    {
        Journal j = createJournal(d);
        appendCommits(j, 1, 2 * n + 5);
        ASSERT_TRUE(j.sync().ok());
    }
    Opened o = openJournal(d);
    ASSERT_TRUE(o.ok());
    Journal& j = o.j();
    ASSERT_EQ(j.segments().size(), 2u);
    // Reclaim trims only below an adopted trim, which the journal has noted.
    j.noteTrimAnchor(2 * n + 1, n + 10, {});
    std::uint64_t gen = j.generation();
    std::uint64_t bytes = j.stats().journal_bytes;
    std::uint64_t first_size = fileSize(segmentPath(d, 1));

    auto none = j.trimThrough(n - 1);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value());
    EXPECT_EQ(j.generation(), gen); // nothing published

    Bytes dropped = readFile(segmentPath(d, 1));
    auto one = j.trimThrough(n + 10);
    ASSERT_TRUE(one.ok());
    EXPECT_TRUE(one.value());
    EXPECT_EQ(j.generation(), gen + 1);
    ASSERT_EQ(j.segments().size(), 1u);
    EXPECT_EQ(j.retainedFirstSlot(), n + 1);
    EXPECT_EQ(j.stats().journal_bytes, bytes - first_size);
    EXPECT_FALSE(fileExists(segmentPath(d, 1)));
    o.journal.reset();

    // A trim-through that stopped before its delete leaves the file as an
    // orphan; the next open sweeps it and replays from the first kept record.
    writeFile(segmentPath(d, 1), dropped);
    Opened again = openJournal(d);
    ASSERT_TRUE(again.ok()) << errorName(again.error);
    EXPECT_FALSE(fileExists(segmentPath(d, 1)));
    EXPECT_EQ(again.info.record_count, n + 5);
    EXPECT_EQ(again.info.next_sequence, 2 * n + 6);
}

// The MANIFEST's first segment may not start past the noted trim: a floor
// above it would drop segments the next open then misses (CorruptManifest).
TEST(Journal, TrimThroughAboveTheNotedTrimIsRefusedAndChangesNothing) {
    ScratchDir d;
    const std::uint64_t n = segment::records_per_segment;
    Journal j = createJournal(d);
    appendCommits(j, 1, n + 5);
    ASSERT_TRUE(j.sync().ok());
    const Bytes manifest = readFile(consensus(d, "MANIFEST"));
    const std::uint64_t gen = j.generation();

    auto refused = j.trimThrough(20000); // nothing trimmed yet
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), Error::BadParam);
    EXPECT_EQ(j.generation(), gen);
    EXPECT_EQ(j.segments().size(), 1u);
    EXPECT_EQ(readFile(consensus(d, "MANIFEST")), manifest);
    EXPECT_TRUE(fileExists(segmentPath(d, 1)));
    j.close();

    Opened o = openJournal(d);
    ASSERT_TRUE(o.ok()) << errorName(o.error);
    EXPECT_EQ(o.info.record_count, n + 5);
}

struct Served {
    std::vector<std::uint64_t> slots;
    static Status collect(void* ctx, std::uint64_t slot, const types::Entry& entry) {
        auto* s = static_cast<Served*>(ctx);
        EXPECT_EQ(entry, entryFor(slot));
        s->slots.push_back(slot);
        return okStatus();
    }
};

TEST(Journal, ServeRangePassesTheCommitsOfTheRangeInJournalOrder) {
    ScratchDir d;
    Journal j = createJournal(d);
    append(j, {acceptOf(5, 1), commitOf(5), commitOf(3), acceptOf(4, 1), commitOf(4), commitOf(9)});
    struct Case {
        std::uint64_t first, count;
        std::vector<std::uint64_t> want;
    };
    Case cases[] = {
        {1, 10, {5, 3, 4, 9}}, {4, 2, {5, 4}}, {5, 1, {5}}, {6, 3, {}}, {4, 0, {}},
        {9, UINT64_MAX, {9}}, // the upper bound saturates
    };
    for (const Case& c : cases) {
        Served s;
        ASSERT_TRUE(j.serveRange(c.first, c.count, &s, Served::collect).ok());
        EXPECT_EQ(s.slots, c.want) << c.first << "+" << c.count;
    }
    auto stop = [](void*, std::uint64_t, const types::Entry&) -> Status { return Error::Closed; };
    auto stopped = j.serveRange(1, 10, nullptr, stop);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), Error::Closed);
}

// A sealed segment's digest is checked once per open, not on every request:
// a change that only the digest would catch (a sparse entry of the trailer)
// goes unseen by serveRange once the segment was verified, while a fresh
// iteration, which always verifies, catches it. A segment sealed since open
// is verified on its first request.
TEST(Journal, ServeRangeVerifiesEachSealedSegmentOncePerOpen) {
    ScratchDir d;
    const std::uint64_t n = segment::records_per_segment;
    {
        Journal j = createJournal(d);
        appendCommits(j, 1, n + 1);
        ASSERT_TRUE(j.sync().ok());
    }
    Opened o = openJournal(d);
    ASSERT_TRUE(o.ok());
    auto damageSparse = [&](std::uint64_t slot) {
        std::string path = segmentPath(d, slot);
        Bytes b = readFile(path);
        b[b.size() - 4180 + 48] ^= 1; // the first sparse entry's slot
        writeFile(path, b);
    };
    damageSparse(1);
    Served s;
    ASSERT_TRUE(o.j().serveRange(10, 2, &s, Served::collect).ok());
    EXPECT_EQ(s.slots, (std::vector<std::uint64_t>{10, 11}));
    auto it = o.j().iterate(1);
    auto w = it.next();
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), Error::CorruptJournal);

    appendCommits(o.j(), n + 2, n); // seals the second segment in this process
    ASSERT_EQ(o.j().segments().size(), 2u);
    damageSparse(n + 1);
    auto refused = o.j().serveRange(n + 5, 1, &s, Served::collect);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), Error::CorruptJournal);
}

// The most that reading a segment of `size` bytes once may cost: the
// read-ahead window reads again a record that straddles its edge (at most
// 618 bytes per 64 KiB), and the header and a trailer may be read apart.
std::uint64_t readOnceBound(std::uint64_t size) { return size + size / 100 + 3 * 64 + 4 + 4180; }

// serveRange reads only the segments that can hold a commit of the range.
// A commit can reach the journal after higher slots, so slot 5's commit is
// placed in the second segment, below its first slot, and must still be
// found; the third segment, all above the range, is not read.
TEST(Journal, ServeRangeReadsOnlyTheSegmentsThatCanHoldTheRange) {
    ScratchDir d;
    const std::uint64_t n = segment::records_per_segment;
    Journal j = createJournal(d);
    std::vector<types::Write> accepts;
    for (std::uint64_t slot = 1; slot <= n; slot++)
        accepts.push_back(acceptOf(slot, 1));
    ASSERT_TRUE(j.appendWrites(accepts).ok()); // the first segment: no commit
    append(j, {commitOf(5)});
    appendCommits(j, n + 1, n - 1);   // fills the second segment
    appendCommits(j, 2 * n, n + 100); // the third segment and the active one
    ASSERT_EQ(j.segments().size(), 3u);
    ASSERT_EQ(j.segments()[1].first_slot, n + 1);

    struct Case {
        std::uint64_t first, count;
        std::vector<std::uint64_t> want;
        std::uint64_t segment; // the one segment read: its index, 3 the active one
    };
    Case cases[] = {
        {5, 1, {5}, 1},
        {n + 10, 2, {n + 10, n + 11}, 1},
        {2 * n + 3, 1, {2 * n + 3}, 2},
        {3 * n + 3, 1, {3 * n + 3}, 3},
    };
    for (const Case& c : cases) {
        std::string path = c.segment < 3 ? segmentPath(d, j.segments()[c.segment].first_slot)
                                         : segmentPath(d, j.activeFirstSlot());
        Served first_call;
        ASSERT_TRUE(j.serveRange(c.first, c.count, &first_call, Served::collect).ok()); // verifies
        Served s;
        std::uint64_t before = segment::bytesRead();
        ASSERT_TRUE(j.serveRange(c.first, c.count, &s, Served::collect).ok());
        std::uint64_t read = segment::bytesRead() - before;
        EXPECT_EQ(s.slots, c.want) << c.first;
        EXPECT_EQ(first_call.slots, c.want) << c.first;
        EXPECT_GE(read, fileSize(path) - 4180) << c.first; // its records at least
        EXPECT_LE(read, readOnceBound(fileSize(path))) << c.first;
    }
}

// Opening reads the active segment once: adoption replays each record as it
// reads it and keeps the digest running over the same bytes.
TEST(Journal, OpenReadsTheActiveSegmentOnce) {
    ScratchDir d;
    {
        Journal j = createJournal(d);
        appendCommits(j, 1, 2000);
        ASSERT_TRUE(j.sync().ok());
    }
    std::uint64_t size = fileSize(segmentPath(d, 1));
    std::uint64_t before = segment::bytesRead();
    Opened o = openJournal(d);
    ASSERT_TRUE(o.ok()) << errorName(o.error);
    EXPECT_EQ(o.info.record_count, 2000u);
    std::uint64_t read = segment::bytesRead() - before;
    EXPECT_GE(read, size);
    EXPECT_LE(read, readOnceBound(size));
}

// A FIFO where a file of the journal belongs must not block the open: it
// is refused at once with an error name.
TEST(Journal, AFifoInPlaceOfAFileIsRefusedAtOnce) {
    struct Case {
        std::string name;
        Error want;
    } cases[] = {
        {"MANIFEST", Error::CorruptManifest},
        {segmentName(1).data(), Error::CorruptJournal},
    };
    for (const Case& c : cases) {
        ScratchDir d;
        { Journal j = createJournal(d); }
        support::plantFifo(consensus(d, c.name));
        auto got = support::outcomeWithin10s([&] {
            Opened o = openJournal(d);
            return std::string(o.ok() ? "" : errorName(o.error));
        });
        ASSERT_TRUE(got.has_value()) << c.name << ": the open blocked";
        EXPECT_EQ(*got, errorName(c.want)) << c.name;
    }
}

// Runs `body` in a child whose file-size limit makes the writes past
// `limit` bytes of any file fail (FileTooBig), then lifts the limit again
// before `after` runs. The child exits 0 when both return true.
template <class Body, class After> void runWithFileSizeLimit(std::uint64_t limit, Body body, After after) {
    auto out = support::runChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit lim{limit, old.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        bool ok = body();
        ::setrlimit(RLIMIT_FSIZE, &old);
        ok = after() && ok;
        ::_exit(ok ? 0 : 1);
    });
    EXPECT_TRUE(out.exited);
    EXPECT_EQ(out.status, 0) << out.stderr_text;
}

// After a failed write the active segment's tail is unknown: later appends
// and syncs must fail rather than write after stale bytes or report a sync
// of records that never reached the file.
TEST(Journal, AFailedAppendFailsEveryLaterAppendAndSync) {
    ScratchDir d;
    {
        Journal j = createJournal(d);
        appendCommits(j, 1, 10);
        ASSERT_TRUE(j.sync().ok());
        std::uint64_t size = fileSize(segmentPath(d, 1));
        runWithFileSizeLimit(
            size + 100,
            [&] {
                std::vector<types::Write> ws{commitOf(11)};
                return j.appendWrites(ws).error() == Error::FileTooBig;
            },
            [&] {
                std::vector<types::Write> ws{commitOf(12)};
                return j.appendWrites(ws).error() == Error::StorageFailed &&
                       j.sync().error() == Error::StorageFailed;
            });
    }
    auto o = openJournal(d);
    ASSERT_TRUE(o.ok()) << errorName(o.error);
    EXPECT_EQ(readAll(o.j()).size(), 10u);
}

// A seal whose trailer could not be written must not be retried with the
// digest it already finished: the retried trailer would name a digest that
// is not the file's, and the journal would never open again.
TEST(Journal, AFailedSealIsNotRetried) {
    ScratchDir d;
    {
        Journal j = createJournal(d);
        appendCommits(j, 1, segment::records_per_segment);
        ASSERT_TRUE(j.sync().ok());
        std::uint64_t size = fileSize(segmentPath(d, 1));
        runWithFileSizeLimit(
            size + 10,
            [&] {
                std::vector<types::Write> ws{commitOf(segment::records_per_segment + 1)};
                return !j.appendWrites(ws).ok();
            },
            [&] {
                std::vector<types::Write> ws{commitOf(segment::records_per_segment + 1)};
                return j.appendWrites(ws).error() == Error::StorageFailed;
            });
    }
    auto o = openJournal(d);
    ASSERT_TRUE(o.ok()) << errorName(o.error);
    EXPECT_EQ(readAll(o.j()).size(), segment::records_per_segment);
}

TEST(Journal, IteratorSeesLaterAppendsAcrossARotation) {
    ScratchDir d;
    const std::uint64_t n = segment::records_per_segment;
    Journal j = createJournal(d);
    appendCommits(j, 1, n - 2);
    auto it = j.iterate(0);
    std::uint64_t seen = 0;
    auto drain = [&] {
        for (;;) {
            auto w = it.next();
            ASSERT_TRUE(w.ok()) << errorName(w.error());
            if (!w.value()) return;
            ASSERT_EQ(*w.value(), commitOf(++seen));
        }
    };
    drain();
    EXPECT_EQ(seen, n - 2);
    appendCommits(j, n - 1, 5); // fills the first segment and rotates
    ASSERT_EQ(j.segments().size(), 1u);
    drain();
    EXPECT_EQ(seen, n + 3);
}

// The child side of the kill tests: opens (or creates) the journal, reports
// the last slot it holds, then appends and syncs commits of the following
// slots in batches of 1 to max_batch, reporting each synced slot through
// `out`. It never returns: it is killed, or exits with a status that names
// what failed.
// One durable state for the kill tests and their children, kept clear
// between uses. It lives in a shared mapping: a private one would be marked
// copy-on-write by every fork, and touching its pages again after each kill
// would cost more than the round itself. Parent and child never use it at
// the same time.
DurableState& clearState() {
    static DurableState* state = [] {
        void* p =
            ::mmap(nullptr, sizeof(DurableState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        return new (p) DurableState();
    }();
    state->clear();
    return *state;
}

[[noreturn]] void appendUntilKilled(const io::Fd& data_dir, DurableState& state, int out,
                                    std::uint64_t max_batch) {
    io::Runtime rt;
    auto opened = Journal::open(rt, data_dir, db_id, state, nullptr);
    if (!opened.ok() && opened.error() == Error::FileNotFound) opened = Journal::create(rt, data_dir, db_id);
    if (!opened.ok()) ::_exit(3);
    Journal& j = opened.value();
    std::uint64_t next = j.persisted() + 1;
    std::uint64_t held = next - 1;
    if (::write(out, &held, sizeof held) != sizeof held) ::_exit(5);
    std::vector<types::Write> batch;
    for (;;) {
        batch.clear();
        std::uint64_t count = 1 + next % max_batch;
        for (std::uint64_t i = 0; i < count; i++)
            batch.push_back(commitOf(next + i));
        if (!j.appendWrites(batch).ok() || !j.sync().ok()) ::_exit(4);
        next += count;
        std::uint64_t synced = next - 1;
        if (::write(out, &synced, sizeof synced) != sizeof synced) ::_exit(5);
    }
}

Child startAppender(const io::Fd& data_dir, std::uint64_t max_batch) {
    DurableState& state = clearState();
    return Child::start([&](int reports) { appendUntilKilled(data_dir, state, reports, max_batch); });
}

// Kills the child, then returns the highest slot it reported synced (0 when none).
std::uint64_t killChild(Child& c) {
    auto out = c.kill(SIGKILL);
    EXPECT_FALSE(out.exited) << "the child exited with " << out.status << ": " << out.stderr_text;
    std::uint64_t v = 0, best = 0;
    while (c.receive(v))
        best = std::max(best, v);
    return best;
}

// The journal holds exactly the commits of slots 1, 2, ... in that order,
// at least through `confirmed`.
void expectCommitsThrough(ScratchDir& d, std::uint64_t confirmed, int round) {
    auto opened = Journal::open(d.rt, d.dir, db_id, clearState(), nullptr);
    ASSERT_TRUE(opened.ok()) << "round " << round << ": " << errorName(opened.error());
    std::uint64_t expect = 1;
    auto it = opened.value().iterate(0);
    for (;;) {
        auto w = it.next();
        ASSERT_TRUE(w.ok()) << "round " << round << ": " << errorName(w.error());
        if (!w.value()) break;
        ASSERT_EQ(*w.value(), commitOf(expect)) << "round " << round;
        expect++;
    }
    ASSERT_GE(expect - 1, confirmed) << "round " << round;
}

// A child appends and syncs journal writes in a loop and is killed with
// SIGKILL at a random moment, 200 times; every reopen must succeed and hold
// every write whose sync had returned, in order. The journal stays small for
// most rounds so that each costs a few milliseconds; for the last rounds it
// is first filled to just short of a full segment, so that kills also meet
// the rotation. The sanitizer run kills at fewer random moments (a third,
// the rotation among them): its rounds meet the same open, repair and
// rotation code, about ten times slower, and the optimized run samples the
// kill points densely.
TEST(JournalKill, EveryWriteWhoseSyncReturnedSurvivesSigkill) {
    ScratchDir d;
    // Each round opens the journal again here; its segment table would
    // otherwise be faulted in afresh every time.
    support::keepFreedMemoryResident();
    std::mt19937_64 rng(20240611);
    const int rounds = builtWithSanitizers() ? 70 : 200;
    const int rotation_rounds = builtWithSanitizers() ? 15 : 30;
    std::uint64_t confirmed = 0;
    for (int round = 0; round < rounds; round++) {
        bool near_rotation = round >= rounds - rotation_rounds;
        if (round == rounds - rotation_rounds) {
            Opened o = openJournal(d);
            ASSERT_TRUE(o.ok());
            std::uint64_t from = o.j().persisted() + 1;
            appendCommits(o.j(), from, segment::records_per_segment - 40 - from);
            ASSERT_TRUE(o.j().sync().ok());
            confirmed = o.j().persisted();
        }
        Child c = startAppender(d.dir, near_rotation ? 24 : 4);
        std::uint64_t v;
        // Most kills land among the appends; one in four may land anywhere,
        // open and its repairs included.
        if (rng() % 4 != 0) {
            ASSERT_TRUE(c.receive(v));
            // Near the rotation, let every such child sync once, so that
            // the rounds cross it however slow the build.
            if (near_rotation) {
                ASSERT_TRUE(c.receive(v));
            }
        }
        ::usleep(useconds_t(rng() % 2500));
        confirmed = std::max(confirmed, killChild(c));
        if (round == 0 && confirmed == 0 && openJournal(d).error == Error::FileNotFound) continue;
        expectCommitsThrough(d, confirmed, round);
        if (testing::Test::HasFatalFailure()) return;
    }
    EXPECT_GT(confirmed, segment::records_per_segment); // the last rounds crossed a rotation
}

// Kills during the creation of a journal: the next open finds either the
// whole new journal or none (and no leftover), and creation then succeeds.
TEST(JournalKill, CreationIsAllOrNothing) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 30; round++) {
        ScratchDir d;
        Child c = startAppender(d.dir, 1);
        ::usleep(useconds_t(rng() % 4000));
        std::uint64_t confirmed = killChild(c);
        Opened o = openJournal(d);
        EXPECT_FALSE(fileExists(d.pathOf(creating_directory_name))) << "round " << round;
        if (!o.ok()) {
            ASSERT_EQ(o.error, Error::FileNotFound) << "round " << round;
            EXPECT_EQ(confirmed, 0u);
            EXPECT_TRUE(Journal::create(d.rt, d.dir, db_id).ok()) << "round " << round;
        }
    }
}

} // namespace
} // namespace quend::journal
