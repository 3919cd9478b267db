/*
 * Checks the applied-anchor record and how select chooses between its two files. The record is 180
 * bytes: a 148-byte body followed by the SHA-256 of that body. The tests build it by hand with
 * ByteBuilder and compare it with encode and decode; flipped bits and bad header bytes must be
 * rejected. publish writes into a consensus directory, and select reads APPLIED.0 and APPLIED.1
 * there, keeps only those that decode and carry the wanted database id, and takes the higher
 * generation, with ties going to APPLIED.0. A FIFO and fail points then show that an odd file or
 * an interrupted publish still leaves a usable choice.
 */
#include "storage/applied_anchor.h"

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

namespace quend::applied_anchor {
namespace {

using support::ByteBuilder;
using support::hashOf;
using support::readFile;
using support::resealed;
using support::runChild;
using support::ScratchDir;
using support::writeFile;

// The database id every sample anchor carries and select looks for by default; the selection table
// adds one to it to make a foreign anchor.
constexpr U128 db_id = (U128(0x0102030405060708) << 64) | 0x090a0b0c0d0e0f10;

// The slots are derived from the generation so the winner can be told apart: generation 7 gives
// global_slot 1007 and last_data_slot 997.
Anchor sampleAnchor(std::uint64_t generation) {
    Anchor a{};
    a.database_id = db_id;
    a.generation = generation;
    a.global_slot = 1000 + generation;
    a.configuration_id = 3;
    a.history_hash = hashOf(0x40);
    a.sqlite_page_size = 4096;
    a.sqlite_page_count = 77;
    a.last_data_slot = 990 + generation;
    a.last_batch_id = (U128(0xaabbccdd) << 64) | 0x11223344;
    a.last_chain = hashOf(0x80);
    return a;
}

// Encodes the record independently of encode: magic, version 1, a zero reserved field, then the
// fields in order, 4+2+2+8+16+8+8+32+4+8+8+16+32 = 148 bytes, followed by their SHA-256 for 180 in
// all.
std::vector<std::uint8_t> handBuilt(const Anchor& a) {
    ByteBuilder b;
    b.text("QDAP").u16(1).u16(0).u64(a.generation).u128(a.database_id);
    b.u64(a.global_slot).u64(a.configuration_id);
    b.raw(a.history_hash).u32(a.sqlite_page_size).u64(a.sqlite_page_count).u64(a.last_data_slot);
    b.u128(a.last_batch_id).raw(a.last_chain);
    EXPECT_EQ(b.size(), 148u);
    b.raw(digest::sha256(b.bytes));
    return b.bytes;
}

// Copies a byte vector into the fixed-size Record that decode takes; the size is checked first so
// a layout mismatch is reported here.
Record toRecord(const std::vector<std::uint8_t>& v) {
    Record r{};
    EXPECT_EQ(v.size(), r.size());
    std::copy(v.begin(), v.end(), r.begin());
    return r;
}

TEST(AppliedAnchor, EncodesTheGoldenLayoutAndBack) {
    Anchor a = sampleAnchor(6);
    Record r = encode(a);
    EXPECT_EQ(r.size(), 180u);
    // encode must reproduce the hand-built bytes exactly, and decoding those bytes must give back
    // an equal anchor.
    EXPECT_EQ(std::vector<std::uint8_t>(r.begin(), r.end()), handBuilt(a));
    auto back = decode(toRecord(handBuilt(a)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, a);
}

TEST(AppliedAnchor, OneFlippedByteAnywhereIsNotAnAnchor) {
    Record good = encode(sampleAnchor(6));
    // Flips the lowest and the highest bit of each of the 180 bytes, digest included: 360 damaged
    // records, none of which may decode.
    for (std::size_t i = 0; i < good.size(); i++) {
        for (std::uint8_t bit : {0x01, 0x80}) {
            Record bad = good;
            bad[i] ^= bit;
            EXPECT_FALSE(decode(bad).has_value()) << "offset " << i;
        }
    }
}

TEST(AppliedAnchor, HeaderChecksHoldEvenUnderAValidDigest) {
    auto good = handBuilt(sampleAnchor(6));
    struct Case {
        const char* what;
        std::size_t offset;
        std::uint8_t value;
    };
    // Magic, version and reserved bytes sit at offsets 0, 4, 6 and 7 of the body; each case
    // changes exactly one of them.
    Case cases[] = {
        {"magic", 0, 'X'},      {"version 2", 4, 2},     {"version 0", 4, 0},
        {"reserved low", 6, 1}, {"reserved high", 7, 1},
    };
    for (auto& c : cases) {
        auto bytes = good;
        bytes[c.offset] = c.value;
        // The altered body goes through resealed over its 148 bytes before decoding, so the digest
        // cannot be what rejects it; the header check must.
        EXPECT_FALSE(decode(toRecord(resealed(bytes, 148))).has_value()) << c.what;
    }
}

// Writes raw bytes straight into consensus/ without publish, so tests can plant damaged, short,
// long, foreign or garbage files.
void writeAnchorFile(ScratchDir& s, const char* name, const std::vector<std::uint8_t>& bytes) {
    writeFile(s.pathOf(std::string("consensus/") + name), bytes);
}

// Each test gets its own scratch directory with an empty consensus/ subdirectory and an open
// descriptor on it, which publish and select both take.
struct SelectFixture {
    ScratchDir s;
    io::Fd consensus;
    SelectFixture() {
        EXPECT_TRUE(s.rt.makeDir(&s.dir, "consensus", 0777).ok());
        consensus = s.rt.openDir(&s.dir, "consensus").value();
    }
    std::optional<Anchor> select(U128 id = db_id) { return applied_anchor::select(s.rt, consensus, id); }
};

TEST(AppliedAnchor, SelectionPrefersTheHigherGenerationAndSkipsDamage) {
    SelectFixture f;
    EXPECT_FALSE(f.select().has_value());
    // In every case shown, an even generation lands in APPLIED.0 and an odd one in APPLIED.1, as
    // the next two checks and the publish tests below confirm.
    ASSERT_TRUE(publish(f.s.rt, f.consensus, sampleAnchor(6)).ok());
    ASSERT_TRUE(publish(f.s.rt, f.consensus, sampleAnchor(7)).ok());
    EXPECT_EQ(readFile(f.s.pathOf("consensus/APPLIED.0")), handBuilt(sampleAnchor(6)));
    EXPECT_EQ(readFile(f.s.pathOf("consensus/APPLIED.1")), handBuilt(sampleAnchor(7)));
    ASSERT_TRUE(f.select().has_value());
    EXPECT_EQ(f.select()->generation, 7u);

    // Any single damaged byte of the newer file falls back to the older one.
    auto seven = handBuilt(sampleAnchor(7));
    for (std::size_t i = 0; i < seven.size(); i++) {
        auto bad = seven;
        // XOR with 0x20 changes a bit at every offset, from the magic through the id to the
        // digest; each time the damaged APPLIED.1 is skipped and generation 6 from APPLIED.0 wins.
        bad[i] ^= 0x20;
        writeAnchorFile(f.s, "APPLIED.1", bad);
        auto got = f.select();
        ASSERT_TRUE(got.has_value()) << "offset " << i;
        EXPECT_EQ(*got, sampleAnchor(6)) << "offset " << i;
    }
}

// A FIFO in place of either file is no anchor, and must not block the
// selection: the other file is still chosen.
TEST(AppliedAnchor, AFifoInPlaceOfAFileIsSkippedAtOnce) {
    for (int fifo = 0; fifo < 2; fifo++) {
        SelectFixture f;
        ASSERT_TRUE(publish(f.s.rt, f.consensus, sampleAnchor(6)).ok());
        ASSERT_TRUE(publish(f.s.rt, f.consensus, sampleAnchor(7)).ok());
        // file_names[0] is the file holding generation 6, so a FIFO there leaves 7, and a FIFO in
        // file_names[1] leaves 6.
        support::plantFifo(f.s.pathOf(std::string("consensus/") + file_names[fifo]));
        // The selection runs under a ten-second limit; getting no value back is taken to mean the
        // selection blocked on the FIFO.
        auto got = support::outcomeWithin10s([&] {
            auto a = f.select();
            return a ? std::to_string(a->generation) : std::string("none");
        });
        ASSERT_TRUE(got.has_value()) << file_names[fifo] << ": the selection blocked";
        EXPECT_EQ(*got, fifo == 0 ? "7" : "6") << file_names[fifo];
    }
}

TEST(AppliedAnchor, SelectionTable) {
    auto six = handBuilt(sampleAnchor(6));
    auto seven = handBuilt(sampleAnchor(7));
    Anchor tie1 = sampleAnchor(6);
    // global_slot 5555 marks which of two equal-generation copies was chosen.
    tie1.global_slot = 5555; // same generation, other content
    auto six_other = handBuilt(tie1);
    Anchor foreign = sampleAnchor(9);
    foreign.database_id = db_id + 1;
    auto foreign9 = handBuilt(foreign);
    // One byte short of the 180-byte record, so it cannot decode and the other file wins.
    auto short7 = std::vector<std::uint8_t>(seven.begin(), seven.end() - 1);
    auto long7 = seven;
    long7.push_back(0xff); // bytes past the record are not read

    // Present but zero-length files, unlike a null entry, which leaves the file out altogether.
    const std::vector<std::uint8_t> none;
    struct Case {
        const char* what;
        const std::vector<std::uint8_t>* file0; // null: no file
        const std::vector<std::uint8_t>* file1;
        std::optional<std::uint64_t> generation;
        std::optional<std::uint64_t> global_slot;
    };
    // Ties keep APPLIED.0 whatever its content; a foreign id, a short file or an empty one is
    // passed over; bytes beyond the first 180 are ignored, so long7 still yields generation 7.
    Case cases[] = {
        {"neither file", nullptr, nullptr, std::nullopt, std::nullopt},
        {"only .0", &six, nullptr, 6, 1006},
        {"only .1", nullptr, &seven, 7, 1007},
        {"higher generation in .0", &seven, &six, 7, 1007},
        {"tie goes to .0", &six, &six_other, 6, 1006},
        {"tie goes to .0, swapped", &six_other, &six, 6, 5555},
        {"foreign database skipped", &six, &foreign9, 6, 1006},
        {"short file skipped", &six, &short7, 6, 1006},
        {"longer file read", &six, &long7, 7, 1007},
        {"empty files", &none, &none, std::nullopt, std::nullopt},
    };
    for (auto& c : cases) {
        SelectFixture f;
        if (c.file0) writeAnchorFile(f.s, "APPLIED.0", *c.file0);
        if (c.file1) writeAnchorFile(f.s, "APPLIED.1", *c.file1);
        auto got = f.select();
        ASSERT_EQ(got.has_value(), c.generation.has_value()) << c.what;
        if (!got) continue;
        EXPECT_EQ(got->generation, *c.generation) << c.what;
        EXPECT_EQ(got->global_slot, *c.global_slot) << c.what;
    }
}

TEST(AppliedAnchor, PublishLeavesTheOtherFileUntouched) {
    SelectFixture f;
    // These three garbage bytes must survive both publishes, since generations 4 and 8 are both
    // even and go to APPLIED.0.
    writeAnchorFile(f.s, "APPLIED.1", {1, 2, 3});
    ASSERT_TRUE(publish(f.s.rt, f.consensus, sampleAnchor(4)).ok());
    ASSERT_TRUE(publish(f.s.rt, f.consensus, sampleAnchor(8)).ok());
    EXPECT_EQ(readFile(f.s.pathOf("consensus/APPLIED.0")), handBuilt(sampleAnchor(8)));
    EXPECT_EQ(readFile(f.s.pathOf("consensus/APPLIED.1")), (std::vector<std::uint8_t>{1, 2, 3}));
    // APPLIED.1 cannot decode, so select returns the newer generation from APPLIED.0.
    EXPECT_EQ(f.select()->generation, 8u);
}

// Publishing generation 6 rewrites the APPLIED.0 that holds generation 4; a stop before the write
// must leave 4, and a stop after the barrier must leave 6.
TEST(AppliedAnchorDeathTest, FailPointsSurroundTheWrite) {
    struct Case {
        const char* point;
        bool written;
    };
    Case cases[] = {{"before_applied_write", false}, {"after_applied_barrier", true}};
    for (auto& c : cases) {
        SelectFixture f;
        ASSERT_TRUE(publish(f.s.rt, f.consensus, sampleAnchor(4)).ok());
        // The fail point is set through the environment inside the lambda given to runChild; the
        // child is expected to end with status 137 and a one-line message naming the point.
        auto out = runChild([&] {
            ::setenv("QUEND_FAILPOINT", c.point, 1);
            (void)publish(f.s.rt, f.consensus, sampleAnchor(6));
        });
        EXPECT_TRUE(out.exited) << c.point;
        EXPECT_EQ(out.status, 137) << c.point;
        EXPECT_EQ(out.stderr_text, std::string("quend: failpoint '") + c.point + "' hit\n");
        // select runs here after the child has ended and reads only what the child left on disk.
        EXPECT_EQ(f.select()->generation, c.written ? 6u : 4u) << c.point;
    }
}

} // namespace
} // namespace quend::applied_anchor
