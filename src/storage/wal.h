// The batch payload format (not the write-ahead log itself, whose frames it
// carries): a write's changed database pages as they travel between members
// and are applied to a database file.
//
// Layout (little-endian; T transactions, F frames, page size P):
//
//   0 magic "QDPL" | 4 version 1 | 5 reserved (3 bytes, written 0, not checked)
//   8 page_size u32 (a power of two, 512..65536) | 12 database_id u128
//   28 transaction_count u32 | 32 frame_count u32
//   36           T transactions of 32 bytes: session_id u64, sequence u64,
//                first_frame u32, frame_count u32, change_count i64
//   36+32T       F frame infos of 8 bytes: page_number u32 (1-based),
//                commit_size u32 (pages after a transaction's last frame, else 0)
//   36+32T+8F    F page images of P bytes, frame by frame
//
// The total is exactly 36 + 32T + F(P + 8). The transactions tile the frames
// in order and each ends on a frame with a non-zero commit size. A payload is
// read only through PayloadView, which exists only for bytes that passed
// those checks; applying one writes pages where SQLite would have put them,
// so a view must never be built from unchecked bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/cursor.h"
#include "base/result.h"
#include "paxos/src/command.h"
#include "platform/io.h"

namespace quend::wal {

inline constexpr std::array<std::uint8_t, 4> payload_magic = {'Q', 'D', 'P', 'L'};
inline constexpr std::uint8_t payload_version = 1;
inline constexpr std::size_t payload_header_size = 36;
inline constexpr std::size_t transaction_size = 32;
inline constexpr std::size_t frame_info_size = 8;
inline constexpr std::uint32_t min_page_size = 512;
inline constexpr std::uint32_t max_page_size = 65536;

struct Transaction {
    std::uint64_t session_id; // 0 without a session
    std::uint64_t sequence;   // 0 without a session
    std::uint32_t first_frame;
    std::uint32_t frame_count;
    std::int64_t change_count;
    bool operator==(const Transaction&) const = default;
};

struct FrameInfo {
    std::uint32_t page_number; // 1-based
    std::uint32_t commit_size; // database pages after this frame when it ends a transaction, else 0
    bool operator==(const FrameInfo&) const = default;
};

// A payload whose layout has been checked; it borrows the bytes.
struct PayloadView {
    U128 database_id;
    std::span<const std::uint8_t> bytes;
    std::uint32_t page_size;
    std::uint32_t transaction_count;
    std::uint32_t frame_count;

    // The layout checks that do not involve a command, in order:
    // TruncatedPayload, InvalidPayloadMagic, UnsupportedPayloadVersion,
    // InvalidPayloadShape (page size), TruncatedPayload (length),
    // InvalidPayloadShape (counts, tiling, page numbers).
    static Result<PayloadView> parse(std::span<const std::uint8_t> bytes);

    Transaction transactionAt(std::uint32_t i) const;
    FrameInfo frameInfoAt(std::uint32_t i) const;
    std::span<const std::uint8_t> framePage(std::uint32_t i) const;
};

// Checks a payload against the batch command that names it, for a node with
// the given database id and page size: DatabaseMismatch, PayloadCorrupt
// (length), the layout errors of parse, DatabaseMismatch (the payload's own
// id), PayloadDescriptorMismatch. The digest is not computed here: the
// caller loaded the bytes by the command's payload_hash.
Result<PayloadView> validateBatchPayload(U128 node_database_id, std::uint32_t node_page_size,
                                         const command::TransactionBatch& batch,
                                         std::span<const std::uint8_t> bytes);

// Writes every frame's page at (page_number - 1) * P, then sets the file's
// length to the last commit size times P. No sync: the database file is made
// durable when a state anchor is written. A failure leaves the file partly
// written.
Status applyPayload(io::Runtime& rt, const io::Fd& database_file, const PayloadView& view);

} // namespace quend::wal
