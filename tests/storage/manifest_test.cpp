/*
 * Tests that the MANIFEST codec matches a byte layout assembled here field by field, in both
 * directions. Encoded bytes must equal the hand-built file, and decoding that file must give back
 * every field. A single flipped bit anywhere must be rejected. Checks that run after the trailing
 * SHA-256 are reached by patching bytes and recomputing the digest. Decoding also enforces the
 * segment tiling rules and the boundary-prefix rules. `load` is covered for a missing file and a
 * present one.
 */
#include "storage/manifest.h"

#include <memory>

#include <gtest/gtest.h>

#include "journal_fixture.h"

namespace quend::manifest {
namespace {

using support::ByteBuilder;
using support::Bytes;
using support::hashOf;

// Each of the sixteen bytes differs, so a shifted or swapped identifier byte changes the encoding
// and fails the byte comparison.
constexpr U128 db_id = (U128(0x1112131415161718ull) << 64) | 0x191a1b1c1d1e1f20ull;

struct Fields {
    // With no segments and nothing trimmed, the defaults give the smallest table decode accepts:
    // the active segment starts at slot 1.
    std::uint64_t generation = 9;
    std::uint64_t trimmed_through = 0;
    std::uint64_t active_first_slot = 1;
    std::vector<SegmentEntry> segments;
    std::uint64_t configuration_id = 0; // with `boundary`: version 4
    bool boundary = false;
};

// The file built by hand from the MANIFEST layout.
Bytes handBuilt(const Fields& f, const char* magic_text = "QDM3", std::uint16_t version = 0) {
    // The version follows the layout unless a caller forces one, which lets a test label a version
    // 3 body as 4 or as 5.
    if (version == 0) version = f.boundary ? 4 : 3;
    ByteBuilder b;
    b.text(magic_text).u16(version).u16(0).u64(f.generation).u128(db_id);
    b.u64(77).u32(5).u32(3); // max_promised: round 77, priority 5, node 3
    b.u64(123);              // chosen_through
    b.u64(40);               // trim_decision_slot
    // The fixed part ends at byte 116 with the little-endian segment count at offsets 112..115;
    // the 32-byte digest below brings it to 148.
    b.u64(f.trimmed_through).raw(hashOf(0x30)).u64(f.active_first_slot).u32(std::uint32_t(f.segments.size()));
    for (const SegmentEntry& e : f.segments)
        b.u64(e.first_slot).u64(e.last_slot).raw(e.digest);
    if (f.boundary) {
        b.u64(f.configuration_id);
        for (const SegmentEntry& e : f.segments)
            b.u64(e.commit_through);
    }
    // The digest covers every preceding byte and is appended last, so any edit made afterwards
    // needs `redigest`.
    b.raw(digest::sha256(b.bytes));
    return b.bytes;
}

void redigest(Bytes& b) {
    // This recomputes the digest over everything except the last 32 bytes and overwrites the
    // trailer, so a patched field reaches the checks that run after the digest.
    digest::Digest d = digest::sha256({b.data(), b.size() - 32});
    std::copy(d.begin(), d.end(), b.end() - 32);
}

// These fields copy the constants `handBuilt` writes, so encoding them with `f.segments` should
// reproduce `handBuilt(f)` exactly; `segment_count` is left alone because `encode` takes the
// segments separately.
Manifest fieldsOf(const Fields& f) {
    Manifest m;
    m.generation = f.generation;
    m.database_id = db_id;
    m.max_promised = {77, 5, 3};
    m.chosen_through = 123;
    m.trim_decision_slot = 40;
    m.trimmed_through = f.trimmed_through;
    m.trim_history_hash = hashOf(0x30);
    m.active_first_slot = f.active_first_slot;
    m.configuration_id = f.configuration_id;
    return m;
}

Fields twoSegments() {
    Fields f;
    f.trimmed_through = 10;
    // Slots 3..20 and 21..21 follow a trim through 10, so the first segment starts inside the
    // trimmed range and the active one must start at 22.
    f.segments = {{3, 20, hashOf(1)}, {21, 21, hashOf(2)}};
    f.active_first_slot = 22;
    return f;
}

// Three segments, the first two written by configurations that ended at
// stop signs in slots 15 and 21, the active one taking configuration 4.
Fields behindBoundaries() {
    Fields f;
    f.trimmed_through = 10;
    f.segments = {{3, 20, hashOf(1), 15}, {21, 21, hashOf(2), 21}, {22, 40, hashOf(3)}};
    f.active_first_slot = 41;
    f.configuration_id = 4;
    f.boundary = true;
    return f;
}

struct Table {
    // Decode receives the full `max_segments` capacity, and `segment_count` reports how many
    // entries it filled.
    std::unique_ptr<SegmentEntry[]> entries{new SegmentEntry[max_segments]};
    std::span<SegmentEntry> span() { return {entries.get(), max_segments}; }
};

TEST(Manifest, EncodingMatchesHandBuiltBytesBothWays) {
    Fields f = twoSegments();
    Bytes golden = handBuilt(f);
    // 148 fixed bytes plus 48 per entry, where each entry is two u64 slots and a 32-byte digest.
    ASSERT_EQ(golden.size(), 148u + 2 * 48);
    Bytes out(encodedSize(2));
    encode(fieldsOf(f), f.segments, out);
    EXPECT_EQ(out, golden);

    Manifest m;
    Table t;
    ASSERT_TRUE(decode(golden, db_id, m, t.span()).ok());
    EXPECT_EQ(m.generation, 9u);
    EXPECT_EQ(m.database_id, db_id);
    EXPECT_EQ(m.max_promised, (protocol::Ballot{77, 5, 3}));
    EXPECT_EQ(m.chosen_through, 123u);
    EXPECT_EQ(m.trim_decision_slot, 40u);
    EXPECT_EQ(m.trimmed_through, 10u);
    EXPECT_EQ(m.trim_history_hash, hashOf(0x30));
    EXPECT_EQ(m.active_first_slot, 22u);
    ASSERT_EQ(m.segment_count, 2u);
    EXPECT_EQ(t.entries[0].first_slot, 3u);
    EXPECT_EQ(t.entries[0].last_slot, 20u);
    EXPECT_EQ(t.entries[0].digest, hashOf(1));
    EXPECT_EQ(t.entries[1].first_slot, 21u);
    EXPECT_EQ(t.entries[1].digest, hashOf(2));
}

TEST(Manifest, BoundaryEncodingMatchesHandBuiltBytesBothWays) {
    Fields f = behindBoundaries();
    Bytes golden = handBuilt(f);
    // Version 4 adds an 8-byte configuration id (156) and an 8-byte `commit_through` per entry (56
    // instead of 48).
    ASSERT_EQ(golden.size(), 156u + 3 * 56);
    // Byte 4 is the low byte of the little-endian version.
    EXPECT_EQ(golden[4], 4);
    EXPECT_TRUE(needsBoundary(fieldsOf(f), f.segments));
    Bytes out(encodedSize(3, true));
    encode(fieldsOf(f), f.segments, out);
    EXPECT_EQ(out, golden);

    Manifest m;
    Table t;
    ASSERT_TRUE(decode(golden, db_id, m, t.span()).ok());
    EXPECT_EQ(m.configuration_id, 4u);
    ASSERT_EQ(m.segment_count, 3u);
    EXPECT_EQ(t.entries[0].commit_through, 15u);
    EXPECT_EQ(t.entries[1].commit_through, 21u);
    EXPECT_EQ(t.entries[2].commit_through, no_boundary);
    EXPECT_EQ(t.entries[2].digest, hashOf(3));

    // A known configuration alone needs version 4; nothing to say keeps 3,
    // and a version 3 file reads as no boundary and no configuration.
    Fields known = twoSegments();
    known.configuration_id = 2;
    known.boundary = true;
    EXPECT_TRUE(needsBoundary(fieldsOf(known), known.segments));
    EXPECT_FALSE(needsBoundary(fieldsOf(twoSegments()), twoSegments().segments));
    // The value 99 and the table left over from the version 4 decode above prove that a version 3
    // decode resets `configuration_id` and every `commit_through` rather than leaving stale
    // values.
    m.configuration_id = 99;
    ASSERT_TRUE(decode(handBuilt(twoSegments()), db_id, m, t.span()).ok());
    EXPECT_EQ(m.configuration_id, 0u);
    EXPECT_EQ(t.entries[0].commit_through, no_boundary);
    EXPECT_EQ(t.entries[1].commit_through, no_boundary);
}

TEST(Manifest, EveryFlippedByteIsCorrupt) {
    // Flipping the low bit must give `CorruptManifest` even where it lands in the magic or the
    // version, so the digest has to be checked before they are classified.
    for (const Fields& f : {twoSegments(), behindBoundaries()}) {
        Bytes golden = handBuilt(f);
        Table t;
        for (std::size_t i = 0; i < golden.size(); i++) {
            Bytes damaged = golden;
            damaged[i] ^= 0x01;
            Manifest m;
            auto s = decode(damaged, db_id, m, t.span());
            ASSERT_FALSE(s.ok()) << "byte " << i;
            EXPECT_EQ(s.error(), Error::CorruptManifest) << "byte " << i;
        }
    }
}

TEST(Manifest, BoundariesCoverAPrefixOfAKnownConfiguration) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> commit_through;
        std::uint64_t configuration_id;
        bool ok;
    };
    const std::uint64_t none = no_boundary;
    // Boundaries must be a leading run of segments, and any boundary requires a nonzero
    // configuration id; all cases are written as version 4.
    Case cases[] = {
        {"no boundary, known configuration", {none, none, none}, 3, true},
        {"no boundary, unknown configuration", {none, none, none}, 0, true},
        {"every segment behind", {15, 21, 40}, 3, true},
        {"a prefix behind", {15, none, none}, 3, true},
        {"behind after current", {15, none, 21}, 3, false},
        {"behind with no configuration", {15, none, none}, 0, false},
    };
    Table t;
    for (const Case& c : cases) {
        Fields f = behindBoundaries();
        for (std::size_t i = 0; i < f.segments.size(); i++)
            f.segments[i].commit_through = c.commit_through[i];
        f.configuration_id = c.configuration_id;
        Manifest m;
        auto s = decode(handBuilt(f), db_id, m, t.span());
        EXPECT_EQ(s.ok(), c.ok) << c.name;
        if (!s.ok()) {
            EXPECT_EQ(s.error(), Error::CorruptManifest) << c.name;
        }
    }
}

TEST(Manifest, ChecksAfterTheDigest) {
    struct Case {
        const char* name;
        Bytes bytes;
        Error want;
    };
    Fields f = twoSegments();
    Bytes reserved = handBuilt(f);
    // Offset 6 is the reserved u16 that follows the magic and the version.
    reserved[6] = 1;
    redigest(reserved);
    Bytes count_mismatch = handBuilt(f);
    // The count says three, but the size holds only two entries, so count and length disagree.
    count_mismatch[112] = 3;
    redigest(count_mismatch);
    // Setting byte 114 adds 65536 to the count; the body is still two entries long, so decode must
    // reject it as above the limit.
    Bytes count_huge = handBuilt(f);
    count_huge[114] = 1; // 65536 + 2
    redigest(count_huge);
    Case cases[] = {
        {"previous format", handBuilt(f, "QDM2"), Error::UnsupportedManifestVersion},
        {"other version", handBuilt(f, "QDM3", 5), Error::UnsupportedManifestVersion},
        {"version 3 layout named 4", handBuilt(f, "QDM3", 4), Error::CorruptManifest},
        {"other magic", handBuilt(f, "QDMX"), Error::CorruptManifest},
        {"reserved", reserved, Error::CorruptManifest},
        {"segment count against size", count_mismatch, Error::CorruptManifest},
        {"segment count above the limit", count_huge, Error::CorruptManifest},
        {"shorter than the fixed part", Bytes(147, 0), Error::CorruptManifest},
        {"longer than the largest", Bytes(max_size + 1, 0), Error::CorruptManifest},
    };
    Table t;
    for (const Case& c : cases) {
        Manifest m;
        auto s = decode(c.bytes, db_id, m, t.span());
        ASSERT_FALSE(s.ok()) << c.name;
        EXPECT_EQ(s.error(), c.want) << c.name;
    }
    Manifest m;
    // Even a valid file fails when the caller expects a different database id.
    auto other_db = decode(handBuilt(f), db_id + 1, m, t.span());
    ASSERT_FALSE(other_db.ok());
    EXPECT_EQ(other_db.error(), Error::CorruptManifest);
}

TEST(Manifest, SegmentTableMustTileTheSlots) {
    struct Case {
        const char* name;
        std::uint64_t trimmed_through;
        std::vector<SegmentEntry> segments;
        std::uint64_t active_first_slot;
        bool ok;
    };
    digest::Digest z{};
    // Tiling rules: the first segment starts at or below `trimmed_through + 1`; each later segment
    // starts one after the previous `last_slot`; `first_slot` must not exceed `last_slot`; and
    // `active_first_slot` is one past the last segment, or `trimmed_through + 1` when there are
    // none.
    Case cases[] = {
        {"fresh", 0, {}, 1, true},
        {"no segments, active within reach", 50, {}, 51, true},
        {"no segments, active beyond reach", 50, {}, 52, false},
        {"contiguous", 0, {{1, 10, z}, {11, 11, z}, {12, 30, z}}, 31, true},
        {"first beyond the trim", 5, {{7, 10, z}}, 11, false},
        {"first within the trim", 5, {{2, 10, z}}, 11, true},
        {"first after last", 0, {{1, 10, z}, {12, 11, z}}, 12, false},
        {"gap", 0, {{1, 10, z}, {12, 20, z}}, 21, false},
        {"overlap", 0, {{1, 10, z}, {10, 20, z}}, 21, false},
        {"active not after the last", 0, {{1, 10, z}}, 12, false},
        {"last slot at the end of the range", 0, {{1, UINT64_MAX, z}}, 0, false},
    };
    Table t;
    for (const Case& c : cases) {
        Fields f;
        f.trimmed_through = c.trimmed_through;
        f.segments = c.segments;
        f.active_first_slot = c.active_first_slot;
        Manifest m;
        auto s = decode(handBuilt(f), db_id, m, t.span());
        EXPECT_EQ(s.ok(), c.ok) << c.name;
        // The error kind is checked only when failure was both expected and observed; a wrong
        // outcome has already been reported above.
        if (!c.ok && !s.ok()) {
            EXPECT_EQ(s.error(), Error::CorruptManifest) << c.name;
        }
    }
}

TEST(Manifest, LoadReadsTheWholeFileAndAMissingOneIsCorruptJournal) {
    support::ScratchDir d;
    Table t;
    Manifest m;
    auto missing = load(d.rt, d.dir, db_id, m, t.span());
    ASSERT_FALSE(missing.ok());
    // A missing MANIFEST is reported as `CorruptJournal`, not as a manifest error.
    EXPECT_EQ(missing.error(), Error::CorruptJournal);

    support::writeFile(d.pathOf("MANIFEST"), handBuilt(twoSegments()));
    ASSERT_TRUE(load(d.rt, d.dir, db_id, m, t.span()).ok());
    EXPECT_EQ(m.segment_count, 2u);
}

} // namespace
} // namespace quend::manifest
