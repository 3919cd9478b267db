#include "storage/segment.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include "journal_fixture.h"

namespace quend::segment {
namespace {

using support::ByteBuilder;
using support::Bytes;
using support::getLe;
using support::hashOf;
using support::readFile;
using support::ScratchDir;
using support::seededBytes;
using support::writeFile;

constexpr U128 db_id = (U128(0x0f0e0d0c0b0a0908ull) << 64) | 0x0706050403020100ull;

// A record's bytes built by hand from the record layout.
Bytes recordBytes(std::uint8_t kind, std::uint64_t seq, std::uint64_t slot, const Bytes& payload) {
    ByteBuilder b;
    b.text("QDR3").u8(3).u8(kind).u16(0).u64(seq).u64(slot).u32(std::uint32_t(payload.size()));
    uLong crc = ::crc32(0, b.bytes.data(), 28);
    crc = ::crc32(crc, payload.data(), uInt(payload.size()));
    b.u32(std::uint32_t(crc)).raw(payload);
    return b.bytes;
}

Bytes headerBytes(std::uint64_t first_slot, const digest::Digest& prev) {
    ByteBuilder b;
    b.text("QDS3").u8(3).le(0, 3).u128(db_id).u64(first_slot).raw(prev);
    return b.bytes;
}

struct Rec {
    std::uint8_t kind;
    std::uint64_t seq;
    std::uint64_t slot;
    Bytes payload;
};

const std::vector<Rec>& goldenRecords() {
    static const std::vector<Rec> recs = {
        {1, 1, 5, seededBytes(30, 1, 7)},
        {0, 2, 0, seededBytes(17, 2, 7)},
        {2, 3, 6, seededBytes(40, 3, 7)},
    };
    return recs;
}

Writer writeSegment(ScratchDir& d, const char* name, const std::vector<Rec>& recs) {
    Writer w = Writer::create(d.rt, d.dir, name, db_id, 5, hashOf(0xa0)).value();
    for (const Rec& r : recs)
        EXPECT_TRUE(w.append(r.kind, r.seq, r.slot, r.payload).ok());
    return w;
}

// The golden sealed segment: three records, one promise observed, built by hand.
Bytes goldenSealed() {
    ByteBuilder b;
    b.raw(headerBytes(5, hashOf(0xa0)));
    for (const Rec& r : goldenRecords())
        b.raw(recordBytes(r.kind, r.seq, r.slot, r.payload));
    b.text("QDT3");
    b.u64(6);               // last_global_slot
    b.u64(3);               // record_count
    b.u64(3).u32(2).u32(1); // max_promised: round 3, priority 2, node 1
    b.u64(4);               // chosen_through
    b.u32(1);               // sparse_count
    b.u64(5).u64(64);       // the first record: slot 5 at offset 64
    b.raw(digest::sha256(b.bytes));
    b.u32(84 + 16);
    return b.bytes;
}

TEST(Segment, SealedSegmentMatchesHandBuiltBytesBothWays) {
    ScratchDir d;
    Writer w = writeSegment(d, "0000000000000005.qdj", goldenRecords());
    w.observePromise({3, 2, 1});
    w.observePromise({2, 9, 9}); // lower: no effect
    auto sealed = w.seal(4);
    ASSERT_TRUE(sealed.ok());
    Bytes golden = goldenSealed();
    EXPECT_EQ(readFile(d.pathOf("0000000000000005.qdj")), golden);
    EXPECT_TRUE(std::equal(sealed->begin(), sealed->end(), golden.end() - 36));
    EXPECT_EQ(w.endOffset(), golden.size());

    writeFile(d.pathOf("hand.qdj"), golden);
    auto r = Reader::openSealed(d.rt, d.dir, "hand.qdj");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->header.database_id, db_id);
    EXPECT_EQ(r->header.first_global_slot, 5u);
    EXPECT_EQ(r->header.previous_segment_digest, hashOf(0xa0));
    const Trailer& t = *r->trailer;
    EXPECT_EQ(t.last_global_slot, 6u);
    EXPECT_EQ(t.record_count, 3u);
    EXPECT_EQ(t.max_promised, (protocol::Ballot{3, 2, 1}));
    EXPECT_EQ(t.chosen_through, 4u);
    ASSERT_EQ(t.sparse_count, 1u);
    EXPECT_EQ(t.sparse[0].slot, 5u);
    EXPECT_EQ(t.sparse[0].offset, 64u);
    EXPECT_EQ(t.trailer_len, 100u);
    for (const Rec& want : goldenRecords()) {
        auto rec = r->next();
        ASSERT_TRUE(rec.ok() && rec.value());
        EXPECT_EQ(rec.value()->kind, want.kind);
        EXPECT_EQ(rec.value()->sequence, want.seq);
        EXPECT_EQ(rec.value()->slot, want.slot);
        EXPECT_EQ(Bytes(rec.value()->payload.begin(), rec.value()->payload.end()), want.payload);
    }
    auto end = r->next();
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end.value());
}

TEST(Segment, RecordCrcIsZlibCrc32) {
    const char* check = "123456789";
    std::span<const std::uint8_t> all(reinterpret_cast<const std::uint8_t*>(check), 9);
    Bytes head(28, 0x5a);
    Bytes body = seededBytes(50, 9, 7);
    Bytes joined = head;
    joined.insert(joined.end(), body.begin(), body.end());
    EXPECT_EQ(recordCrc(head, body), ::crc32(0, joined.data(), uInt(joined.size())));
    EXPECT_EQ(digest::crc32(all), 0xCBF43926u);
}

TEST(Segment, FullSegmentHas256SparseEntriesAnd4180ByteTrailer) {
    ScratchDir d;
    Writer w = Writer::create(d.rt, d.dir, "a.qdj", db_id, 1, {}).value();
    Bytes p = seededBytes(17, 0, 7);
    for (std::uint64_t i = 0; i < records_per_segment; i++) {
        ASSERT_FALSE(w.full());
        ASSERT_TRUE(w.append(1, i + 1, i + 1, p).ok());
    }
    EXPECT_TRUE(w.full());
    ASSERT_TRUE(w.seal(0).ok());
    EXPECT_EQ(support::fileSize(d.pathOf("a.qdj")), 64 + records_per_segment * 49 + 4180);

    auto r = Reader::openSealed(d.rt, d.dir, "a.qdj");
    ASSERT_TRUE(r.ok());
    const Trailer& t = *r->trailer;
    EXPECT_EQ(t.trailer_len, 4180u);
    ASSERT_EQ(t.sparse_count, 256u);
    for (std::uint32_t k = 0; k < 256; k++) {
        EXPECT_EQ(t.sparse[k].slot, 64u * k + 1);
        EXPECT_EQ(t.sparse[k].offset, 64u + 64u * k * 49);
    }
    EXPECT_EQ(t.last_global_slot, records_per_segment);
    std::uint64_t n = 0;
    for (;;) {
        auto rec = r->next();
        ASSERT_TRUE(rec.ok());
        if (!rec.value()) break;
        EXPECT_EQ(rec.value()->sequence, ++n);
    }
    EXPECT_EQ(n, records_per_segment);
}

TEST(Segment, PromisesOnlyHaveNoSlotAndNoSparseEntries) {
    ScratchDir d;
    Writer w = Writer::create(d.rt, d.dir, "p.qdj", db_id, 1, {}).value();
    for (std::uint64_t i = 0; i < 200; i++)
        ASSERT_TRUE(w.append(0, i + 1, 0, seededBytes(17, 1, 7)).ok());
    ASSERT_TRUE(w.seal(0).ok());
    auto r = Reader::openSealed(d.rt, d.dir, "p.qdj");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->trailer->last_global_slot, 0u);
    EXPECT_EQ(r->trailer->sparse_count, 0u);
    EXPECT_EQ(r->trailer->trailer_len, 84u);
}

TEST(Segment, EveryFlippedByteOfASealedSegmentIsCaughtOnOpen) {
    ScratchDir d;
    Bytes golden = goldenSealed();
    for (std::size_t i = 0; i < golden.size(); i++) {
        Bytes damaged = golden;
        damaged[i] ^= 0xff;
        writeFile(d.pathOf("x.qdj"), damaged);
        auto r = Reader::openSealed(d.rt, d.dir, "x.qdj");
        ASSERT_FALSE(r.ok()) << "byte " << i;
        Error want = i == 4 ? Error::UnsupportedSegmentVersion : Error::CorruptSegment;
        EXPECT_EQ(r.error(), want) << "byte " << i;
    }
}

TEST(Segment, HeaderChecks) {
    struct Case {
        const char* name;
        Bytes bytes;
        Error want;
    };
    Bytes good = headerBytes(1, {});
    Bytes qds2 = good;
    qds2[3] = '2';
    Bytes version2 = good;
    version2[4] = 2;
    Bytes other = good;
    other[0] = 'X';
    Bytes reserved = good;
    reserved[6] = 9; // reserved header bytes are not checked
    Case cases[] = {
        {"previous format", qds2, Error::UnsupportedSegmentVersion},
        {"other version", version2, Error::UnsupportedSegmentVersion},
        {"other magic", other, Error::CorruptSegment},
        {"short file", Bytes(good.begin(), good.begin() + 63), Error::CorruptSegment},
        {"empty file", Bytes(), Error::CorruptSegment},
    };
    ScratchDir d;
    for (const Case& c : cases) {
        writeFile(d.pathOf("h.qdj"), c.bytes);
        auto h = peekHeader(d.rt, d.dir, "h.qdj");
        ASSERT_FALSE(h.ok()) << c.name;
        EXPECT_EQ(h.error(), c.want) << c.name;
        auto r = Reader::open(d.rt, d.dir, "h.qdj");
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.want) << c.name;
    }
    writeFile(d.pathOf("h.qdj"), reserved);
    EXPECT_TRUE(peekHeader(d.rt, d.dir, "h.qdj").ok());
}

TEST(Segment, RecordChecksOfTheReader) {
    struct Case {
        const char* name;
        std::size_t at; // byte of the second record to change, its new value
        std::uint8_t value;
        Error want;
    };
    Case cases[] = {
        {"magic", 0, 'X', Error::CorruptSegment},
        {"version", 4, 2, Error::UnsupportedSegmentVersion},
        {"reserved", 6, 1, Error::CorruptSegment},
        {"payload_len above the largest write", 26, 1, Error::CorruptSegment}, // 65536 + 30
        {"payload past the end", 24, 31, Error::CorruptSegment},
        {"crc", 28, 0, Error::CorruptSegment},
        {"payload byte", 40, 0, Error::CorruptSegment},
    };
    ScratchDir d;
    Bytes first = recordBytes(1, 1, 5, seededBytes(30, 1, 7));
    for (const Case& c : cases) {
        Bytes second = recordBytes(1, 2, 6, seededBytes(30, 2, 7));
        if (second[c.at] == c.value)
            second[c.at] ^= 1;
        else
            second[c.at] = c.value;
        Bytes file = headerBytes(1, {});
        file.insert(file.end(), first.begin(), first.end());
        file.insert(file.end(), second.begin(), second.end());
        writeFile(d.pathOf("r.qdj"), file);
        auto r = Reader::open(d.rt, d.dir, "r.qdj");
        ASSERT_TRUE(r.ok()) << c.name;
        auto one = r->next();
        ASSERT_TRUE(one.ok() && one.value()) << c.name;
        auto two = r->next();
        ASSERT_FALSE(two.ok()) << c.name;
        EXPECT_EQ(two.error(), c.want) << c.name;
        EXPECT_EQ(r->offset, 64u + first.size()) << c.name; // a failed read does not advance
    }
}

// What adoption makes of an active segment with three whole records and a
// tail left by a crash.
TEST(Segment, AdoptionCutsTornTailsAndRefusesCorruptRecords) {
    Bytes base = headerBytes(5, hashOf(0xa0));
    for (const Rec& r : goldenRecords()) {
        Bytes rb = recordBytes(r.kind, r.seq, r.slot, r.payload);
        base.insert(base.end(), rb.begin(), rb.end());
    }
    Bytes next = recordBytes(1, 4, 7, seededBytes(30, 4, 7));
    Bytes bad_crc = next;
    bad_crc.back() ^= 1;
    Bytes garbage_len = next;
    garbage_len.resize(32);
    garbage_len[24] = garbage_len[25] = garbage_len[26] = 0xf0;
    garbage_len[27] = 0x7f;
    Bytes sealed = goldenSealed();
    Bytes trailer(sealed.begin() + std::ptrdiff_t(base.size()), sealed.end());
    Bytes bad_trailer = trailer;
    bad_trailer[60] ^= 1; // inside the digest: the segment no longer verifies

    struct Case {
        std::string name;
        Bytes tail;
        bool torn; // cut back to the three records; otherwise CorruptSegment
    };
    // A length no record can have, and a whole trailer that fails only its
    // digest, are not what a torn write leaves: a cut there could drop synced
    // records (a length damaged in place makes every later record look torn).
    std::vector<Case> cases = {
        {"nothing", {}, true},
        {"part of a record header", Bytes(next.begin(), next.begin() + 10), true},
        {"header without its whole payload", Bytes(next.begin(), next.end() - 5), true},
        {"garbage payload length", garbage_len, false},
        {"whole record failing its crc", bad_crc, false},
        {"whole trailer failing its digest", bad_trailer, false},
    };
    for (std::size_t len = 1; len < trailer.size(); len++)
        cases.push_back(
            {"trailer cut at " + std::to_string(len), Bytes(trailer.begin(), trailer.begin() + len), true});

    ScratchDir d;
    for (const Case& c : cases) {
        Bytes file = base;
        file.insert(file.end(), c.tail.begin(), c.tail.end());
        writeFile(d.pathOf("0000000000000005.qdj"), file);
        auto w = Writer::adopt(d.rt, d.dir, "0000000000000005.qdj");
        if (!c.torn) {
            ASSERT_FALSE(w.ok()) << c.name;
            EXPECT_EQ(w.error(), Error::CorruptSegment) << c.name;
            EXPECT_EQ(readFile(d.pathOf("0000000000000005.qdj")), file) << c.name; // nothing cut
            continue;
        }
        ASSERT_TRUE(w.ok()) << c.name << ": " << errorName(w.error());
        EXPECT_EQ(w->endOffset(), base.size()) << c.name;
        EXPECT_EQ(w->recordCount(), 3u) << c.name;
        EXPECT_EQ(w->lastSlot(), 6u) << c.name;
        EXPECT_EQ(w->firstSlot(), 5u) << c.name;
        ASSERT_EQ(w->sparseCount(), 1u) << c.name;
        EXPECT_EQ(w->sparseEntry(0).slot, 5u);
        EXPECT_EQ(w->sparseEntry(0).offset, 64u);
        EXPECT_EQ(support::fileSize(d.pathOf("0000000000000005.qdj")), base.size()) << c.name;
    }
}

// An active segment as a power cut leaves it: records of 332 bytes from
// offset 64, so that record 1 crosses the sector boundary at 512 and record
// 12 the page boundary at 4096, and the tail after the synced ones shaped
// as a torn write (or a fault) leaves it. Adoption keeps the synced records
// and cuts the tail, or refuses and changes nothing.
constexpr std::size_t shaped_payload = 300;
constexpr std::size_t shaped_record = 32 + shaped_payload;

Bytes shapedRecord(std::uint64_t i) {
    return recordBytes(1, i + 1, i + 1, seededBytes(shaped_payload, std::uint8_t(i), 7));
}

Bytes shapedSegment(std::size_t records) {
    Bytes b = headerBytes(1, {});
    for (std::size_t i = 0; i < records; i++) {
        Bytes r = shapedRecord(i);
        b.insert(b.end(), r.begin(), r.end());
    }
    return b;
}

void zeroRange(Bytes& b, std::size_t from, std::size_t to) { std::fill(b.begin() + from, b.begin() + to, 0); }

TEST(Segment, AdoptionTellsTornTailsFromDamage) {
    struct Case {
        std::string name;
        std::size_t synced; // records before the tail
        Bytes file;
        bool torn; // cut back to the synced records; otherwise CorruptSegment, nothing cut
    };
    auto withTail = [](std::size_t synced, const Bytes& tail) {
        Bytes b = shapedSegment(synced);
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    // Record `i` (the one after `i` synced ones) with [from, to) of the file zeroed.
    auto tornRecord = [](std::size_t i, std::size_t from, std::size_t to, std::size_t zeros_after = 0) {
        Bytes b = shapedSegment(i + 1);
        zeroRange(b, from, to);
        b.insert(b.end(), zeros_after, 0);
        return b;
    };
    const std::size_t r1 = 64 + shaped_record;       // 396: record 1 crosses 512
    const std::size_t r12 = 64 + 12 * shaped_record; // 4048: record 12 crosses 4096
    Bytes longer = shapedSegment(2);
    longer[r1 + 25] = 2; // 300 -> 556: record 1 now seems to run past the end
    Bytes as_trailer = shapedSegment(2);
    as_trailer[r1 + 2] = 'T';
    Bytes cut_at_sector = shapedSegment(2);
    cut_at_sector.resize(512);
    Bytes two_lost_heads = shapedSegment(3);
    zeroRange(two_lost_heads, r1, 512);
    zeroRange(two_lost_heads, r1 + shaped_record, 1024);

    std::vector<Case> cases = {
        {"zero tail of 1 byte", 2, withTail(2, Bytes(1, 0)), true},
        {"zero tail of 32 bytes", 2, withTail(2, Bytes(32, 0)), true},
        {"zero tail of 4096 bytes", 2, withTail(2, Bytes(4096, 0)), true},
        {"zero tail of 3 records' length", 2, withTail(2, Bytes(3 * shaped_record, 0)), true},
        {"record torn at a sector: zeros, then its bytes", 1, tornRecord(1, r1, 512), true},
        {"record torn at a page: zeros, then its bytes", 12, tornRecord(12, r12, 4096), true},
        {"torn at a sector, then zeros the size grew by", 1, tornRecord(1, r1, 512, 500), true},
        {"its end lost in zeros that run on past it", 1, tornRecord(1, 512, r1 + shaped_record, 200), true},
        {"record cut at a sector", 1, cut_at_sector, true},
        {"two bytes of its magic, then zeros to its end", 1, tornRecord(1, r1 + 2, r1 + shaped_record), true},
        {"a lost last sector one bit away from zeros", 1,
         [&] {
             // The lost sector held a single set bit: undoing it would make
             // the record whole, yet it is a tear, not a flip.
             Bytes b = shapedSegment(1);
             Bytes payload(shaped_payload, 0);
             payload[0] = 0x5a;
             payload[shaped_payload - 1] = 0x01; // the only set bit past 512
             Bytes last = recordBytes(1, 2, 2, payload);
             b.insert(b.end(), last.begin(), last.end());
             zeroRange(b, 512, b.size());
             return b;
         }(),
         true},
        {"zeros, then intact records", 1, two_lost_heads, true},
        {"its later sectors zeros up to its own end", 1, tornRecord(1, 512, r1 + shaped_record), true},
        {"zeros not up to a sector boundary", 1, tornRecord(1, r1, r1 + 8), false},
        {"last record's length raised within the limit", 1, longer, false},
        {"last record's magic turned to the trailer's", 1, as_trailer, false},
    };
    {
        // A last record whose own payload ends in zeros from the sector
        // boundary to its end, then one flipped bit before the boundary: the
        // same shape as a tear, told apart by the CRC.
        Bytes b = shapedSegment(1);
        Bytes payload = seededBytes(shaped_payload, 1, 7);
        std::fill(payload.begin() + (512 - (r1 + 32)), payload.end(), 0);
        Bytes last = recordBytes(1, 2, 2, payload);
        b.insert(b.end(), last.begin(), last.end());
        b[r1 + 40] ^= 1;
        cases.push_back({"its own trailing zeros and one flipped bit", 1, b, false});
    }
    {
        // A lost first sector, then more than one record's bytes, none of
        // them an intact record: none of them was synced either.
        Bytes b = shapedSegment(4);
        zeroRange(b, r1, 512);
        b[r1 + shaped_record + 40] ^= 1;
        b[r1 + 2 * shaped_record + 40] ^= 1;
        cases.push_back({"zeros, then more than one record", 1, b, true});
    }
    {
        // Record 9 starts 20 bytes before the sector at 3072, which was
        // lost with its length field, the rest of it and the start of
        // record 10; records 10 and 11 end in later sectors that arrived.
        const std::size_t r9 = 64 + 9 * shaped_record;
        ASSERT_EQ(r9, 3072u - 20);
        Bytes b = shapedSegment(12);
        zeroRange(b, 3072, 3584);
        cases.push_back({"a header's length in a lost sector, intact records after", 9, b, true});
        // The same sector lost with only its first byte arrived: no tear
        // leaves that, the sector was written whole or not at all.
        b[3072] = 1;
        cases.push_back({"a header's length zeros but for one byte", 9, b, false});
    }
    {
        // A synced record damaged in place, a lost sector in a later one:
        // the first record that fails holds no lost sector.
        Bytes b = shapedSegment(5);
        b[r1 + 40] ^= 1;
        zeroRange(b, 1024, 1536);
        cases.push_back({"a flipped bit, then a lost sector", 1, b, false});
    }

    ScratchDir d;
    for (const Case& c : cases) {
        writeFile(d.pathOf("a.qdj"), c.file);
        auto w = Writer::adopt(d.rt, d.dir, "a.qdj");
        if (!c.torn) {
            ASSERT_FALSE(w.ok()) << c.name;
            EXPECT_EQ(w.error(), Error::CorruptSegment) << c.name;
            EXPECT_EQ(readFile(d.pathOf("a.qdj")), c.file) << c.name;
            continue;
        }
        ASSERT_TRUE(w.ok()) << c.name << ": " << errorName(w.error());
        std::size_t end = 64 + c.synced * shaped_record;
        EXPECT_EQ(w->recordCount(), c.synced) << c.name;
        EXPECT_EQ(w->endOffset(), end) << c.name;
        EXPECT_EQ(readFile(d.pathOf("a.qdj")), shapedSegment(c.synced)) << c.name;
    }
}

// A record that begins three bytes before a sector boundary and whose first
// sector was lost: only its magic is zeros, the rest of it is whole, and the
// size then grew without data. That is a tear (the record was never synced),
// not a record with damaged framing: the tail is cut.
TEST(Segment, ARecordWhoseLostSectorHeldOnlyItsMagicIsATornTail) {
    Bytes b = headerBytes(1, {});
    Bytes first = recordBytes(1, 1, 1, seededBytes(413, 1, 3)); // ends at 509
    Bytes second = recordBytes(1, 2, 2, seededBytes(100, 2, 5));
    b.insert(b.end(), first.begin(), first.end());
    const Bytes synced = b;
    ASSERT_EQ(synced.size(), 509u);
    b.insert(b.end(), second.begin(), second.end());
    zeroRange(b, 509, 512);
    b.insert(b.end(), 600, 0);
    ScratchDir d;
    writeFile(d.pathOf("a.qdj"), b);
    auto w = Writer::adopt(d.rt, d.dir, "a.qdj");
    ASSERT_TRUE(w.ok()) << errorName(w.error());
    EXPECT_EQ(w->recordCount(), 1u);
    EXPECT_EQ(readFile(d.pathOf("a.qdj")), synced);
}

TEST(Segment, AdoptedSegmentKeepsItsDigestRunningAcrossTheRestart) {
    ScratchDir d;
    const char* name = "0000000000000005.qdj";
    {
        Writer w = writeSegment(d, name, goldenRecords());
        // Half a record more, as a crash would leave it.
        Bytes torn = recordBytes(1, 4, 9, seededBytes(30, 4, 7));
        Bytes file = readFile(d.pathOf(name));
        file.insert(file.end(), torn.begin(), torn.begin() + 40);
        writeFile(d.pathOf(name), file);
    }
    Writer w = Writer::adopt(d.rt, d.dir, name).value();
    ASSERT_TRUE(w.append(2, 4, 8, seededBytes(12, 8, 7)).ok());
    w.observePromise({7, 0, 0});
    ASSERT_TRUE(w.seal(8).ok());
    auto r = Reader::openSealed(d.rt, d.dir, name);
    ASSERT_TRUE(r.ok()) << errorName(r.error());
    EXPECT_EQ(r->trailer->record_count, 4u);
    EXPECT_EQ(r->trailer->last_global_slot, 8u);
    EXPECT_EQ(r->trailer->max_promised, (protocol::Ballot{7, 0, 0}));
    std::uint64_t seq = 0;
    for (;;) {
        auto rec = r->next();
        ASSERT_TRUE(rec.ok());
        if (!rec.value()) break;
        EXPECT_EQ(rec.value()->sequence, ++seq);
    }
    EXPECT_EQ(seq, 4u);
}

TEST(Segment, CreateIsExclusiveAndSyncsItsHeader) {
    ScratchDir d;
    ASSERT_TRUE(Writer::create(d.rt, d.dir, "c.qdj", db_id, 1, {}).ok());
    EXPECT_EQ(support::fileSize(d.pathOf("c.qdj")), 64u);
    auto again = Writer::create(d.rt, d.dir, "c.qdj", db_id, 1, {});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), Error::PathAlreadyExists);
}

TEST(SegmentDeathTest, AppendingToASealedSegmentStops) {
    ScratchDir d;
    Writer w = Writer::create(d.rt, d.dir, "s.qdj", db_id, 1, {}).value();
    ASSERT_TRUE(w.seal(0).ok());
    EXPECT_DEATH((void)w.append(0, 1, 0, seededBytes(17, 0, 7)), "assertion failed: !sealed_");
}

} // namespace
} // namespace quend::segment
