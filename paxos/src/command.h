// The replicated command: the value a log entry carries when it is not a
// stop sign.
//
// A command is a tagged union of six kinds and always encodes to one fixed
// 153-byte block: byte 0 is the kind's tag, the kind's fields follow in the
// block order below, and every byte after the last field is zero. The block
// order is part of the journal and wire formats; it deliberately differs
// from the field order of the records for `trim` and `transfer_lease`.
//
//   noop            0: tag
//   transaction_batch 0: tag, 1: database_id 16, 17: batch_id 16,
//                   33: base_data_slot 8, 41: base_chain_hash 32,
//                   73: result_chain_hash 32, 105: payload_hash 32,
//                   137: payload_bytes 8, 145: transaction_count 4,
//                   149: frame_count 4
//   read_barrier    0: tag, 1: nonce 16
//   trim            0: tag, 1: through_slot 8, 9: history_hash 32,
//                   41: configuration_id 8, 49: policy 1
//   transfer_lease  0: tag, 1: lease_id 8, 9: receiver_id 4, 13: base_slot 8,
//                   21: base_history_hash 32, 53: configuration_id 8,
//                   61: expires_after_leader_ticks 4
//   lease_complete  0: tag, 1: lease_id 8
//
// Decoding accepts exactly one encoding per command: an unknown tag, a trim
// policy other than 0 or a non-zero padding byte is refused, so that
// re-encoding a decoded block gives the same bytes.
#pragma once

#include <array>
#include <cstdint>

#include "base/cursor.h"
#include "base/result.h"

namespace quend::command {

using Hash = std::array<std::uint8_t, 32>;

inline constexpr std::size_t block_size = 153;
using Block = std::array<std::uint8_t, block_size>;

enum class Kind : std::uint8_t {
    noop = 0,
    transaction_batch = 1,
    read_barrier = 2,
    trim = 3,
    transfer_lease = 4,
    lease_complete = 5,
};

struct TransactionBatch {
    U128 database_id;
    U128 batch_id;
    std::uint64_t base_data_slot;
    std::uint64_t payload_bytes;
    std::uint32_t transaction_count;
    std::uint32_t frame_count;
    Hash base_chain_hash;
    Hash result_chain_hash;
    Hash payload_hash;
    bool operator==(const TransactionBatch&) const = default;
};

struct ReadBarrier {
    U128 nonce;
    bool operator==(const ReadBarrier&) const = default;
};

struct TrimRecord {
    std::uint64_t through_slot;
    std::uint64_t configuration_id;
    Hash history_hash;
    std::uint8_t policy; // only 0 is defined
    bool operator==(const TrimRecord&) const = default;
};

struct TransferLease {
    std::uint64_t lease_id;
    std::uint64_t base_slot;
    std::uint64_t configuration_id;
    std::uint32_t receiver_id;
    std::uint32_t expires_after_leader_ticks;
    Hash base_history_hash;
    bool operator==(const TransferLease&) const = default;
};

struct LeaseComplete {
    std::uint64_t lease_id;
    bool operator==(const LeaseComplete&) const = default;
};

// Only the member named by `kind` is meaningful.
struct Command {
    Kind kind;
    union {
        TransactionBatch transaction_batch;
        ReadBarrier read_barrier;
        TrimRecord trim;
        TransferLease transfer_lease;
        LeaseComplete lease_complete;
    };

    static Command noop();
    static Command ofBatch(const TransactionBatch& batch);
    static Command ofReadBarrier(const ReadBarrier& barrier);
    static Command ofTrim(const TrimRecord& trim);
    static Command ofTransferLease(const TransferLease& lease);
    static Command ofLeaseComplete(const LeaseComplete& complete);

    bool operator==(const Command& other) const;
};

// The fixed block of a command; the padding after the kind's last field is zero.
Block encode(const Command& command);

// The command of a block, or InvalidTag, InvalidPolicy or NonCanonicalPadding.
Result<Command> decode(const Block& block);

} // namespace quend::command
