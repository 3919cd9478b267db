/*
 * Computes the history hashes that let members compare decided logs: a genesis hash per database,
 * a leaf hash per decided entry, and a step that folds a leaf into the previous running hash.
 * Every input is written into a zeroed fixed-size buffer, so each leaf hashes the same number of
 * bytes whatever the entry's kind or encoded length. advance chains leafHash and step for one
 * slot.
 */
#include "storage/history.h"

#include "codec/digest.h"
#include "paxos/src/types.h"

namespace quend::history {

namespace {

constexpr std::size_t genesis_input_size = 1 + 2 + 16;
// Kind byte, version, database id, configuration id, slot, leaf kind, the entry padded to its
// maximum size, then two 32-byte hashes.
constexpr std::size_t leaf_input_size = 1 + 2 + 16 + 8 + 8 + 1 + types::max_entry_size + 32 + 32;
constexpr std::size_t step_input_size = 1 + 32 + 32;

} // namespace

LeafKind leafKindOf(const Entry& entry) {
    if (entry.isStop()) return LeafKind::stop;
    // The cast is sound only because the header's static_asserts pin each command kind to the same
    // leaf kind value.
    return static_cast<LeafKind>(entry.command.kind);
}

Hash genesis(U128 database_id) {
    std::array<std::uint8_t, genesis_input_size> in{};
    types::Cursor c(in);
    c.byte(domain_genesis);
    c.int_(leaf_version);
    c.int_(database_id);
    QD_ASSERT(c.offset == in.size());
    return digest::sha256(in);
}

Hash leafHash(U128 database_id, std::uint64_t configuration_id, std::uint64_t slot, const Entry& entry) {
    std::array<std::uint8_t, leaf_input_size> in{};
    types::Cursor c(in);
    c.byte(domain_leaf);
    c.int_(leaf_version);
    c.int_(database_id);
    c.int_(configuration_id);
    c.int_(slot);
    c.byte(static_cast<std::uint8_t>(leafKindOf(entry)));
    std::size_t entry_start = c.offset;
    types::encodeEntry(entry, c);
    // The entry must fit its reserved width, or it would run into the batch hash fields that
    // follow.
    QD_ASSERT(c.offset - entry_start <= types::max_entry_size);
    // The padding is already zero: the buffer was zeroed.
    c.offset = entry_start + types::max_entry_size;
    if (!entry.isStop() && entry.command.kind == command::Kind::transaction_batch) {
        c.bytes(entry.command.transaction_batch.payload_hash);
        c.bytes(entry.command.transaction_batch.result_chain_hash);
    } else {
        // Entries that are not batches leave the 64 bytes that would hold the payload and result
        // chain hashes as the buffer's zeros.
        c.offset += 64;
    }
    QD_ASSERT(c.offset == in.size());
    return digest::sha256(in);
}

Hash step(const Hash& previous, const Hash& leaf) {
    std::array<std::uint8_t, step_input_size> in{};
    types::Cursor c(in);
    c.byte(domain_step);
    c.bytes(previous);
    c.bytes(leaf);
    QD_ASSERT(c.offset == in.size());
    return digest::sha256(in);
}

Hash advance(const Hash& previous, U128 database_id, std::uint64_t configuration_id, std::uint64_t slot,
             const Entry& entry) {
    return step(previous, leafHash(database_id, configuration_id, slot, entry));
}

} // namespace quend::history
