// History hashes: one running digest per decided slot that folds in every
// decided log entry, whatever its kind, so that two members can compare
// their decided logs slot by slot (trim decisions, state transfer, history
// probes).
//
//   genesis(db)  = SHA-256(0x00 || leaf_version u16 || database_id u128)
//   leaf         = SHA-256(0x01 || leaf_version u16 || database_id u128
//                  || configuration_id u64 || slot u64 || leaf kind (1 byte)
//                  || entry encoding zero-padded to 561 bytes
//                  || payload_hash || result_chain_hash of a batch, else 64 zeros)
//   step(prev, leaf) = SHA-256(0x02 || prev || leaf)
//
// The leading kind byte separates the three digests from one another; no
// text tag is used. Every member must compute the same bytes: the entry is
// encoded with the log's own codec, never re-laid out here.
#pragma once

#include <cstdint>

#include "base/cursor.h"
#include "paxos/src/command.h"
#include "paxos/src/replicated_log.h"

namespace quend::history {

using Hash = command::Hash;
using Entry = replicated_log::EntryType;

inline constexpr std::uint8_t domain_genesis = 0;
inline constexpr std::uint8_t domain_leaf = 1;
inline constexpr std::uint8_t domain_step = 2;
inline constexpr std::uint16_t leaf_version = 1;

// The command's tag for a command entry; stop for a stop sign.
enum class LeafKind : std::uint8_t {
    noop = 0,
    transaction_batch = 1,
    read_barrier = 2,
    trim = 3,
    transfer_lease = 4,
    lease_complete = 5,
    stop = 6,
};

// Both enumerations are written to disk and hashed, so a command's kind and
// its leaf kind must keep the same value.
static_assert(std::uint8_t(LeafKind::noop) == std::uint8_t(command::Kind::noop));
static_assert(std::uint8_t(LeafKind::transaction_batch) == std::uint8_t(command::Kind::transaction_batch));
static_assert(std::uint8_t(LeafKind::read_barrier) == std::uint8_t(command::Kind::read_barrier));
static_assert(std::uint8_t(LeafKind::trim) == std::uint8_t(command::Kind::trim));
static_assert(std::uint8_t(LeafKind::transfer_lease) == std::uint8_t(command::Kind::transfer_lease));
static_assert(std::uint8_t(LeafKind::lease_complete) == std::uint8_t(command::Kind::lease_complete));

// LeafKind.of: the leaf kind of an entry.
LeafKind leafKindOf(const Entry& entry);

Hash genesis(U128 database_id);
Hash leafHash(U128 database_id, std::uint64_t configuration_id, std::uint64_t slot, const Entry& entry);
Hash step(const Hash& previous, const Hash& leaf);
// step(previous, leafHash(...)): the history hash after the entry decided at `slot`.
Hash advance(const Hash& previous, U128 database_id, std::uint64_t configuration_id, std::uint64_t slot,
             const Entry& entry);

} // namespace quend::history
