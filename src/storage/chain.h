// The batch chain: every transaction batch names the chain hash it extends
// and the one it produces, so a member applying a batch can tell whether its
// database has exactly the history the batch was built on.
//
//   genesisChain(db)  = SHA-256(chain-genesis tag (26 bytes) || database_id u128)
//   chainStep(base, b) = SHA-256(batch-chain-step tag (23 bytes) || base (32)
//                        || database_id u128 || batch_id u128 || base_data_slot u64
//                        || payload_hash (32) || payload_bytes u64
//                        || transaction_count u32 || frame_count u32)
//
// Integers little-endian. The tags are fixed constants of domain_tags.h;
// changing a byte of either breaks every stored chain.
#pragma once

#include "base/cursor.h"
#include "paxos/src/command.h"

namespace quend::chain {

using Hash = command::Hash;

// The chain hash of a database before its first batch.
Hash genesisChain(U128 database_id);

// The chain hash after `batch` on top of `base`.
Hash chainStep(const Hash& base, const command::TransactionBatch& batch);

// True when the batch's result_chain_hash is the step over its own base.
bool chainValid(const command::TransactionBatch& batch);

} // namespace quend::chain
