/*
 * Computes the batch chain hashes: a fixed genesis hash per database, and the hash one batch
 * produces on top of a base hash. Each input is laid out in a zeroed fixed-size buffer and hashed
 * with SHA-256. chainValid recomputes a batch's step from its own base and compares it with the
 * result the batch claims.
 */
#include "storage/chain.h"

#include "codec/digest.h"
#include "codec/domain_tags.h"
#include "paxos/src/types.h"

namespace quend::chain {

namespace {

constexpr std::size_t genesis_input_size = domain_tags::chain_genesis.size() + 16;
// 32 for the base hash, 16 and 16 for the two 128-bit ids, 8 for the data slot, 32 for the payload
// hash, 8 for the byte count and 4 and 4 for the two counts.
constexpr std::size_t step_input_size =
    domain_tags::batch_chain_step.size() + 32 + 16 + 16 + 8 + 32 + 8 + 4 + 4;

} // namespace

Hash genesisChain(U128 database_id) {
    std::array<std::uint8_t, genesis_input_size> in{};
    types::Cursor c(in);
    c.bytes(digest::bytesOf(domain_tags::chain_genesis));
    c.int_(database_id);
    // Equality proves each field wrote exactly its width, so a change in a field's size stops here
    // instead of hashing a short or overrun buffer.
    QD_ASSERT(c.offset == in.size());
    return digest::sha256(in);
}

Hash chainStep(const Hash& base, const command::TransactionBatch& batch) {
    std::array<std::uint8_t, step_input_size> in{};
    types::Cursor c(in);
    c.bytes(digest::bytesOf(domain_tags::batch_chain_step));
    c.bytes(base);
    c.int_(batch.database_id);
    c.int_(batch.batch_id);
    c.int_(batch.base_data_slot);
    c.bytes(batch.payload_hash);
    c.int_(batch.payload_bytes);
    c.int_(batch.transaction_count);
    c.int_(batch.frame_count);
    QD_ASSERT(c.offset == in.size());
    return digest::sha256(in);
}

bool chainValid(const command::TransactionBatch& batch) {
    // This checks the batch only against itself; whether base_chain_hash matches the database's
    // current chain is left to the caller.
    return chainStep(batch.base_chain_hash, batch) == batch.result_chain_hash;
}

} // namespace quend::chain
