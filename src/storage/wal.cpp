/*
 * Checks batch payload bytes once in parse, then reads transactions, frame infos and pages through
 * offsets computed from the header's counts. The accessors index the bytes without further length
 * checks. They rely on parse having matched the total length, and they assert the index is in
 * range. validateBatchPayload adds the comparison with the batch command and the node's own
 * database id and page size. applyPayload then copies each frame's page into the database file and
 * sets the file's length from the last commit size.
 */
#include "storage/wal.h"

#include <algorithm>

#include "paxos/src/types.h"

namespace quend::wal {

namespace {

// A power of two has one bit set, so p & (p - 1) is zero: 4096 & 4095 = 0, while 3072 fails.
bool validPageSize(std::uint32_t p) { return p >= min_page_size && p <= max_page_size && (p & (p - 1)) == 0; }

std::uint64_t transactionsOffset() { return payload_header_size; }

std::uint64_t frameInfosOffset(std::uint32_t t) {
    // Widened to 64 bits before multiplying; for T=2, F=3, P=4096 the frame infos start at 100,
    // the pages at 124, and the total is 12412.
    return payload_header_size + std::uint64_t(transaction_size) * t;
}

std::uint64_t pagesOffset(std::uint32_t t, std::uint32_t f) {
    return frameInfosOffset(t) + std::uint64_t(frame_info_size) * f;
}

} // namespace

Result<PayloadView> PayloadView::parse(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < payload_header_size) return Error::TruncatedPayload;
    types::ReadCursor c(bytes);
    // The header is present, so its reads cannot run short.
    if (!std::ranges::equal(c.take(payload_magic.size()).value(), payload_magic))
        return Error::InvalidPayloadMagic;
    if (c.byte().value() != payload_version) return Error::UnsupportedPayloadVersion;
    (void)c.take(3).value(); // reserved
    PayloadView v;
    v.bytes = bytes;
    v.page_size = c.int_<std::uint32_t>().value();
    v.database_id = c.int_<U128>().value();
    v.transaction_count = c.int_<std::uint32_t>().value();
    v.frame_count = c.int_<std::uint32_t>().value();
    QD_ASSERT(c.offset == payload_header_size);
    // The page size is bounded before the length is computed, which the overflow bound below
    // depends on.
    if (!validPageSize(v.page_size)) return Error::InvalidPayloadShape;
    // At most 36 + 2^37 + 2^32 * (2^16 + 8): no overflow in 64 bits.
    std::uint64_t expected =
        pagesOffset(v.transaction_count, v.frame_count) + std::uint64_t(v.page_size) * v.frame_count;
    // The length must match exactly, so trailing bytes are rejected as well as missing ones.
    if (bytes.size() != expected) return Error::TruncatedPayload;
    // A 36-byte header with zero counts matches the length rule, so it is caught here.
    if (v.transaction_count == 0 || v.frame_count == 0) return Error::InvalidPayloadShape;

    std::uint64_t next_frame = 0;
    for (std::uint32_t i = 0; i < v.transaction_count; i++) {
        Transaction t = v.transactionAt(i);
        // Each transaction must start where the previous one ended: (0,2),(2,3) tiles five frames,
        // (0,2),(3,2) leaves a gap and fails.
        if (t.first_frame != next_frame || t.frame_count == 0) return Error::InvalidPayloadShape;
        std::uint64_t end = std::uint64_t(t.first_frame) + t.frame_count;
        if (end > v.frame_count) return Error::InvalidPayloadShape;
        // end - 1 is below frame_count by the check above, so this read is in range.
        if (v.frameInfoAt(std::uint32_t(end - 1)).commit_size == 0) return Error::InvalidPayloadShape;
        next_frame = end;
    }
    // Frames left after the last transaction are rejected.
    if (next_frame != v.frame_count) return Error::InvalidPayloadShape;
    for (std::uint32_t i = 0; i < v.frame_count; i++) {
        // applyPayload writes at (page_number - 1) * P, which page 0 would wrap around.
        if (v.frameInfoAt(i).page_number == 0) return Error::InvalidPayloadShape;
    }
    return v;
}

Transaction PayloadView::transactionAt(std::uint32_t i) const {
    QD_ASSERT(i < transaction_count);
    types::ReadCursor c(
        bytes.subspan(transactionsOffset() + std::uint64_t(transaction_size) * i, transaction_size));
    Transaction t;
    t.session_id = c.int_<std::uint64_t>().value();
    t.sequence = c.int_<std::uint64_t>().value();
    t.first_frame = c.int_<std::uint32_t>().value();
    t.frame_count = c.int_<std::uint32_t>().value();
    t.change_count = c.int_<std::int64_t>().value();
    QD_ASSERT(c.remaining() == 0);
    return t;
}

FrameInfo PayloadView::frameInfoAt(std::uint32_t i) const {
    QD_ASSERT(i < frame_count);
    types::ReadCursor c(bytes.subspan(
        frameInfosOffset(transaction_count) + std::uint64_t(frame_info_size) * i, frame_info_size));
    FrameInfo f;
    f.page_number = c.int_<std::uint32_t>().value();
    f.commit_size = c.int_<std::uint32_t>().value();
    QD_ASSERT(c.remaining() == 0);
    return f;
}

std::span<const std::uint8_t> PayloadView::framePage(std::uint32_t i) const {
    QD_ASSERT(i < frame_count);
    return bytes.subspan(pagesOffset(transaction_count, frame_count) + std::uint64_t(page_size) * i,
                         page_size);
}

Result<PayloadView> validateBatchPayload(U128 node_database_id, std::uint32_t node_page_size,
                                         const command::TransactionBatch& batch,
                                         std::span<const std::uint8_t> bytes) {
    // The command's database id is compared before parsing; the id inside the payload is compared
    // after.
    if (batch.database_id != node_database_id) return Error::DatabaseMismatch;
    if (bytes.size() != batch.payload_bytes) return Error::PayloadCorrupt;
    PayloadView v = QD_TRY_VALUE(PayloadView::parse(bytes));
    if (v.database_id != batch.database_id) return Error::DatabaseMismatch;
    // The page size must equal the node's, since pages land at multiples of it in the database
    // file.
    if (v.transaction_count != batch.transaction_count || v.frame_count != batch.frame_count ||
        v.page_size != node_page_size)
        return Error::PayloadDescriptorMismatch;
    return v;
}

Status applyPayload(io::Runtime& rt, const io::Fd& database_file, const PayloadView& view) {
    QD_ASSERT(view.frame_count > 0 &&
              view.bytes.size() == pagesOffset(view.transaction_count, view.frame_count) +
                                       std::uint64_t(view.page_size) * view.frame_count);
    std::uint32_t last_commit_size = 0;
    for (std::uint32_t i = 0; i < view.frame_count; i++) {
        FrameInfo info = view.frameInfoAt(i);
        QD_ASSERT(info.page_number != 0);
        // Page 3 with P=4096 lands at byte 8192.
        QD_TRY(rt.writeAll(database_file, view.framePage(i),
                           std::uint64_t(info.page_number - 1) * view.page_size));
        // The last non-zero commit size wins. Commit sizes 10 then 12 with P=4096 set the length
        // to 49152, which can shrink or grow the file.
        if (info.commit_size != 0) last_commit_size = info.commit_size;
    }
    // parse made every transaction end on a commit frame.
    QD_ASSERT(last_commit_size != 0);
    // Truncation runs only after every page write succeeded.
    return rt.truncate(database_file, std::uint64_t(last_commit_size) * view.page_size);
}

} // namespace quend::wal
