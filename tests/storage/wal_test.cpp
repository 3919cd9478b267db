/*
 * Checks the write-ahead payload format and its use from three sides: hand-built bytes must parse
 * at the expected offsets, each malformed payload or mismatched command must fail validation with
 * its own error, and applying a payload must leave the database file with the expected pages and
 * length. `PayloadSpec` lays the bytes out with `ByteBuilder` rather than the library's encoder,
 * so the layout is checked independently. `batchFor` supplies the command descriptor that
 * validation compares the payload against. `applyToFile` writes an initial file, parses the
 * payload, opens the file and applies the payload to it.
 */
#include "storage/wal.h"

#include <fcntl.h>

#include <vector>

#include <gtest/gtest.h>

#include "support/byte_builder.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace quend::wal {
namespace {

using support::ByteBuilder;
using support::readFile;
using support::ScratchDir;
using support::writeFile;

// The two halves hold different bytes, so a payload with the halves or the byte order swapped
// would not compare equal.
constexpr U128 db_id = (U128(0xa1a2a3a4a5a6a7a8) << 64) | 0xb1b2b3b4b5b6b7b8;
constexpr std::uint32_t page = 512;

struct Txn {
    std::uint64_t session_id, sequence;
    std::uint32_t first_frame, frame_count;
    std::int64_t change_count;
};
struct Frame {
    std::uint32_t page_number, commit_size;
    std::uint8_t fill; // every byte of the page image
};

// A payload built by hand from the layout's offsets.
struct PayloadSpec {
    std::uint32_t page_size = page;
    U128 database_id = db_id;
    std::vector<Txn> txns;
    std::vector<Frame> frames;

    std::vector<std::uint8_t> bytes() const {
        ByteBuilder b;
        // The header is 36 bytes: magic at 0 to 3, version at 4, three reserved bytes at 5 to 7,
        // page size at 8, database id at 12 and the two counts at 28 and 32.
        b.text("QDPL").u8(1).zeros(3).u32(page_size).u128(database_id);
        b.u32(std::uint32_t(txns.size())).u32(std::uint32_t(frames.size()));
        // Each transaction record is 32 bytes. A negative change count such as -3 is stored as its
        // two's-complement u64.
        for (auto& t : txns)
            b.u64(t.session_id)
                .u64(t.sequence)
                .u32(t.first_frame)
                .u32(t.frame_count)
                .u64(std::uint64_t(t.change_count));
        // All 8-byte frame infos come first, then all page images, so with one transaction the
        // first image starts at 36 + 32 + 2 * 8 = 84.
        for (auto& f : frames)
            b.u32(f.page_number).u32(f.commit_size);
        for (auto& f : frames)
            b.bytes.insert(b.bytes.end(), page_size, f.fill);
        return b.bytes;
    }
};

// One transaction writing page 3 and then page 1 of a database of 2 pages.
PayloadSpec pagesThreeAndOne() {
    PayloadSpec p;
    p.txns = {{77, 5, 0, 2, -3}};
    // Only the transaction's last frame carries a commit size. Here it is 2, so page 3 is written
    // and then cut off by the truncation.
    p.frames = {{3, 0, 0x33}, {1, 2, 0x11}};
    return p;
}

// payload_bytes is taken from the bytes actually passed, so a damaged length agrees with the
// command unless a case's batch_change alters it.
command::TransactionBatch batchFor(const std::vector<std::uint8_t>& bytes, std::uint32_t txns,
                                   std::uint32_t frames) {
    command::TransactionBatch b{};
    b.database_id = db_id;
    b.payload_bytes = bytes.size();
    b.transaction_count = txns;
    b.frame_count = frames;
    return b;
}

TEST(Wal, ParsesTheGoldenLayout) {
    auto bytes = pagesThreeAndOne().bytes();
    // With one transaction and two frames: 36 + 32 + 2 * (512 + 8) = 1108 bytes.
    ASSERT_EQ(bytes.size(), 36u + 32 * 1 + 2 * (page + 8));
    auto v = PayloadView::parse(bytes);
    ASSERT_TRUE(v.ok());
    EXPECT_TRUE(v->database_id == db_id);
    EXPECT_EQ(v->page_size, page);
    EXPECT_EQ(v->transaction_count, 1u);
    EXPECT_EQ(v->frame_count, 2u);
    EXPECT_EQ(v->transactionAt(0), (Transaction{77, 5, 0, 2, -3}));
    EXPECT_EQ(v->frameInfoAt(0), (FrameInfo{3, 0}));
    EXPECT_EQ(v->frameInfoAt(1), (FrameInfo{1, 2}));
    // Page images follow the frame infos, frame by frame.
    EXPECT_EQ(v->framePage(0).data(), bytes.data() + 36 + 32 + 16);
    // The second image follows the first: 84 + 512 = 596.
    EXPECT_EQ(v->framePage(1).data(), bytes.data() + 36 + 32 + 16 + page);
    EXPECT_EQ(v->framePage(1).size(), page);
    EXPECT_EQ(v->framePage(1)[0], 0x11);
}

TEST(Wal, ReadersAcceptManyTransactionsAndIgnoreTheReservedBytes) {
    PayloadSpec p;
    p.page_size = 65536;
    // The three transactions cover frames 0, 1 to 2 and 3 back to back. Each one's last frame has
    // a nonzero commit size (1, 3 and 4).
    p.txns = {{0, 0, 0, 1, 1}, {0, 0, 1, 2, 2}, {9, 1, 3, 1, 0}};
    p.frames = {{1, 1, 1}, {2, 0, 2}, {3, 3, 3}, {4, 4, 4}};
    auto bytes = p.bytes();
    // Bytes 5 and 7 lie in the reserved gap after the version.
    bytes[5] = 0xff;
    bytes[7] = 0x01;
    auto v = PayloadView::parse(bytes);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->transactionAt(2), (Transaction{9, 1, 3, 1, 0}));
}

TEST(Wal, ValidationReportsTheFirstFailingCheck) {
    struct Case {
        const char* what;
        PayloadSpec spec;
        void (*damage)(std::vector<std::uint8_t>&);       // after building, may be null
        void (*batch_change)(command::TransactionBatch&); // may be null
        Error error;
    };
    auto base = pagesThreeAndOne();
    // Copies the valid base and applies one change. The captureless lambdas convert to the
    // function pointer.
    auto with = [&](void (*f)(PayloadSpec&)) {
        PayloadSpec p = base;
        f(p);
        return p;
    };
    using B = std::vector<std::uint8_t>;
    using Batch = command::TransactionBatch;
    Case cases[] = {
        {"command of another database", base, nullptr, [](Batch& b) { b.database_id ^= 1; },
         Error::DatabaseMismatch},
        {"length differs from the command", base, nullptr, [](Batch& b) { b.payload_bytes++; },
         Error::PayloadCorrupt},
        {"shorter than the header", base, [](B& b) { b.resize(35); }, nullptr, Error::TruncatedPayload},
        {"magic", base, [](B& b) { b[3] = 'X'; }, nullptr, Error::InvalidPayloadMagic},
        {"version 2", base, [](B& b) { b[4] = 2; }, nullptr, Error::UnsupportedPayloadVersion},
        {"page size 1000", with([](PayloadSpec& p) { p.page_size = 1000; }), nullptr, nullptr,
         Error::InvalidPayloadShape},
        {"page size 256", with([](PayloadSpec& p) { p.page_size = 256; }), nullptr, nullptr,
         Error::InvalidPayloadShape},
        {"page size 131072", base, [](B& b) { b[8] = 0, b[9] = 0, b[10] = 2; }, nullptr,
         Error::InvalidPayloadShape},
        {"a byte short", base, [](B& b) { b.pop_back(); }, nullptr, Error::TruncatedPayload},
        {"a byte long", base, [](B& b) { b.push_back(0); }, nullptr, Error::TruncatedPayload},
        {"no transactions", with([](PayloadSpec& p) { p.txns.clear(); }), nullptr, nullptr,
         Error::InvalidPayloadShape},
        {"no frames", with([](PayloadSpec& p) { p.frames.clear(), p.txns[0].frame_count = 0; }), nullptr,
         nullptr, Error::InvalidPayloadShape},
        {"first transaction starts late", with([](PayloadSpec& p) { p.txns[0].first_frame = 1; }), nullptr,
         nullptr, Error::InvalidPayloadShape},
        {"transaction without frames", with([](PayloadSpec& p) {
             // The first transaction already covers both frames, so the second one owns none.
             p.txns = {{0, 0, 0, 2, 0}, {0, 0, 2, 0, 0}};
         }),
         nullptr, nullptr, Error::InvalidPayloadShape},
        {"transaction past the frames", with([](PayloadSpec& p) { p.txns[0].frame_count = 3; }), nullptr,
         nullptr, Error::InvalidPayloadShape},
        {"frames left uncovered",
         with([](PayloadSpec& p) { p.txns[0].frame_count = 1, p.frames[0].commit_size = 1; }), nullptr,
         nullptr, Error::InvalidPayloadShape},
        {"gap between transactions", with([](PayloadSpec& p) {
             p.frames = {{1, 1, 0}, {2, 2, 0}, {3, 3, 0}};
             // The transactions cover frames 0 and 2 and skip frame 1.
             p.txns = {{0, 0, 0, 1, 0}, {0, 0, 2, 1, 0}};
         }),
         nullptr, nullptr, Error::InvalidPayloadShape},
        {"last frame without commit size", with([](PayloadSpec& p) { p.frames[1].commit_size = 0; }), nullptr,
         nullptr, Error::InvalidPayloadShape},
        {"page number 0", with([](PayloadSpec& p) { p.frames[0].page_number = 0; }), nullptr, nullptr,
         Error::InvalidPayloadShape},
        {"payload of another database", with([](PayloadSpec& p) { p.database_id ^= 2; }), nullptr, nullptr,
         Error::DatabaseMismatch},
        {"transaction count differs", base, nullptr, [](Batch& b) { b.transaction_count = 2; },
         Error::PayloadDescriptorMismatch},
        {"frame count differs", base, nullptr, [](Batch& b) { b.frame_count = 1; },
         Error::PayloadDescriptorMismatch},
        {"page size differs from the node's", with([](PayloadSpec& p) { p.page_size = 1024; }), nullptr,
         nullptr, Error::PayloadDescriptorMismatch},
    };
    for (auto& c : cases) {
        auto bytes = c.spec.bytes();
        if (c.damage) c.damage(bytes);
        // The counts come from the spec, so they match the header unless batch_change overrides
        // them.
        auto batch = batchFor(bytes, std::uint32_t(c.spec.txns.size()), std::uint32_t(c.spec.frames.size()));
        if (c.batch_change) c.batch_change(batch);
        // The node expects db_id and a 512-byte page. A well-formed payload with page size 1024
        // therefore fails only this comparison.
        auto r = validateBatchPayload(db_id, page, batch, bytes);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what << ": got " << errorName(r.error());
    }
    auto good = base.bytes();
    // The undamaged base validates, so each failure above comes from its single change alone.
    EXPECT_TRUE(validateBatchPayload(db_id, page, batchFor(good, 1, 2), good).ok());
}

std::vector<std::uint8_t> fileOfPages(std::size_t pages, std::uint8_t fill) {
    return std::vector<std::uint8_t>(pages * page, fill);
}

// Writes `initial` as the file "db", applies the payload to it opened with
// `flags`, and returns the outcome.
Status applyToFile(ScratchDir& s, const std::vector<std::uint8_t>& initial, const PayloadSpec& spec,
                   int flags = O_RDWR) {
    writeFile(s.pathOf("db"), initial);
    auto bytes = spec.bytes();
    auto v = PayloadView::parse(bytes);
    // The payload here is always well formed; a failed setup aborts rather than reporting a test
    // failure.
    QD_ASSERT(v.ok());
    auto f = s.rt.openFile(&s.dir, "db", flags);
    QD_ASSERT(f.ok());
    return applyPayload(s.rt, f.value(), v.value());
}

TEST(Wal, ApplyWritesPagesInPlaceAndCutsTheFileToTheCommitSize) {
    ScratchDir s;
    // The file starts with five pages of 0xee and must end at the commit size of two pages.
    ASSERT_TRUE(applyToFile(s, fileOfPages(5, 0xee), pagesThreeAndOne()).ok());
    // Page 3 went to offset 2P and was cut away with the file; page 1 is at 0.
    auto expected = fileOfPages(1, 0x11);
    auto second = fileOfPages(1, 0xee);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(readFile(s.pathOf("db")), expected);
}

TEST(Wal, ApplyExtendsAGrownDatabase) {
    ScratchDir s;
    PayloadSpec p;
    p.txns = {{0, 0, 0, 1, 1}, {0, 0, 1, 2, 1}};
    // Starting from an empty file, the last commit size is 6. Page 5 lands at offset 4P, and pages
    // 3, 4 and 6 are never written.
    p.frames = {{2, 2, 0x22}, {5, 0, 0x55}, {1, 6, 0x01}};
    ASSERT_TRUE(applyToFile(s, {}, p).ok());
    auto got = readFile(s.pathOf("db"));
    ASSERT_EQ(got.size(), 6u * page);
    EXPECT_EQ(got[0 * page], 0x01);
    EXPECT_EQ(got[1 * page], 0x22);
    EXPECT_EQ(got[2 * page], 0x00); // never written: a hole
    EXPECT_EQ(got[4 * page + page - 1], 0x55);
    // Page 6 lies past every write. The file reaches six pages only through the commit size, so
    // this page reads as zeros.
    EXPECT_EQ(got[5 * page], 0x00);
}

TEST(Wal, ApplyReportsAWriteError) {
    ScratchDir s;
    // A descriptor opened read-only makes the page write fail. That failure must surface as
    // BadFileDescriptor rather than success.
    auto r = applyToFile(s, fileOfPages(2, 0), pagesThreeAndOne(), O_RDONLY);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::BadFileDescriptor);
}

} // namespace
} // namespace quend::wal
