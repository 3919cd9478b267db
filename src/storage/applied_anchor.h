// The applied anchor: the durable record that ties the database image on
// disk to a point of the log and of both hash chains.
//
// Two alternating files in the journal's directory "consensus": an anchor of
// generation g goes to "APPLIED." + (g mod 2), so publishing one never
// touches the other and a torn or lost write always leaves the previous
// anchor readable. Each file is 180 bytes, little-endian:
//
//   0 magic "QDAP" | 4 version u16 = 1 | 6 reserved u16 = 0 | 8 generation u64
//   16 database_id u128 | 32 global_slot u64 | 40 configuration_id u64
//   48 history_hash 32 | 80 sqlite_page_size u32 | 84 sqlite_page_count u64
//   92 last_data_slot u64 | 100 last_batch_id u128 | 116 last_chain 32
//   148 SHA-256 of bytes 0..147
//
// Selection reads both files and keeps the valid one of the highest
// generation ("APPLIED.0" on a tie). A damaged or foreign file is never an
// error, only not an anchor: selection must not refuse to open a node
// because one copy was torn.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/cursor.h"
#include "base/result.h"
#include "paxos/src/command.h"
#include "platform/io.h"

namespace quend::applied_anchor {

using Hash = command::Hash;

inline constexpr std::array<std::uint8_t, 4> magic = {'Q', 'D', 'A', 'P'};
inline constexpr std::uint16_t version = 1;
inline constexpr std::size_t file_size = 180;
inline constexpr std::size_t digest_offset = 148;
inline constexpr const char* file_names[2] = {"APPLIED.0", "APPLIED.1"};

using Record = std::array<std::uint8_t, file_size>;

struct Anchor {
    U128 database_id;
    std::uint64_t generation;       // one more with every anchor the node writes
    std::uint64_t global_slot;      // the image reflects the log through this slot
    std::uint64_t configuration_id; // in force at global_slot
    Hash history_hash;              // at global_slot
    std::uint32_t sqlite_page_size;
    std::uint64_t sqlite_page_count;
    std::uint64_t last_data_slot; // the slot of the last batch applied
    U128 last_batch_id;
    Hash last_chain; // the batch-chain hash after that batch
    bool operator==(const Anchor&) const = default;
};

// The file an anchor of this generation is written to.
const char* fileNameOf(std::uint64_t generation);

Record encode(const Anchor& anchor);
// The anchor of a record whose digest, magic, version and reserved field
// check out; none otherwise.
std::optional<Anchor> decode(const Record& record);

// Writes the anchor to its file in `consensus_dir` with the durable replace.
Status publish(io::Runtime& rt, const io::Fd& consensus_dir, const Anchor& anchor);

// The valid anchor of `database_id` with the highest generation, or none.
std::optional<Anchor> select(io::Runtime& rt, const io::Fd& consensus_dir, U128 database_id);

} // namespace quend::applied_anchor
