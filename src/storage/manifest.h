// The journal's MANIFEST: which sealed segments make up the journal, which
// segment is active, and the journal's summary values.
//
// Layout ("consensus/MANIFEST", 148 + 48 x n bytes, little-endian):
//   0 "QDM3"; 4 version u16 (3); 6 reserved u16 (0); 8 generation u64;
//   16 database_id u128; 32 max_promised (ballot, 16); 48 chosen_through u64;
//   56 trim_decision_slot u64; 64 trimmed_through u64;
//   72 trim_history_hash 32; 104 active_first_slot u64;
//   112 segment_count u32 (at most 65536);
//   116 n entries {first_slot u64, last_slot u64, digest 32};
//   116 + 48n SHA-256 of every byte before it.
//
// Invariant of a loaded table: the listed segments tile the slots without
// gaps or overlaps, start no later than trimmed_through + 1, and the active
// segment begins right after the last of them. The file is only ever
// written whole, by a durable replace; a torn or altered file fails its
// digest and is refused, never repaired.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/cursor.h"
#include "base/result.h"
#include "codec/digest.h"
#include "paxos/src/protocol.h"
#include "platform/io.h"

namespace quend::manifest {

inline constexpr char file_name[] = "MANIFEST";
inline constexpr std::array<std::uint8_t, 4> magic = {'Q', 'D', 'M', '3'};
inline constexpr std::array<std::uint8_t, 4> previous_magic = {'Q', 'D', 'M', '2'};
inline constexpr std::uint16_t format_version = 3;
inline constexpr std::size_t fixed_size = 148;
inline constexpr std::size_t entry_size = 48;
inline constexpr std::size_t table_offset = 116;
inline constexpr std::uint32_t max_segments = 65536;
inline constexpr std::size_t max_size = fixed_size + entry_size * max_segments; // 3145876

struct SegmentEntry {
    std::uint64_t first_slot;
    std::uint64_t last_slot;
    digest::Digest digest;
};

// Every field of the file but the segment table, which travels beside it.
struct Manifest {
    std::uint64_t generation = 0;
    U128 database_id = 0;
    protocol::Ballot max_promised{};
    std::uint64_t chosen_through = 0;
    std::uint64_t trim_decision_slot = 0;
    std::uint64_t trimmed_through = 0;
    digest::Digest trim_history_hash{};
    std::uint64_t active_first_slot = 0;
    std::uint32_t segment_count = 0;
};

constexpr std::size_t encodedSize(std::size_t segment_count) {
    return fixed_size + entry_size * segment_count;
}

// Lays out the file for `m` and `segments` (m.segment_count is ignored);
// `out` must be encodedSize(segments.size()) bytes.
void encode(const Manifest& m, std::span<const SegmentEntry> segments, std::span<std::uint8_t> out);

// Checks a whole file's bytes against the node's database id and fills `m`
// and the first m.segment_count entries of `table` (room for max_segments).
// CorruptManifest, or UnsupportedManifestVersion for "QDM2" or another
// version.
Status decode(std::span<const std::uint8_t> bytes, U128 database_id, Manifest& m,
              std::span<SegmentEntry> table);

// Reads the segment table that follows the fixed fields and checks that it
// tiles the slots up to the active segment.
Status readSegmentTable(std::span<const std::uint8_t> entries, Manifest& m, std::span<SegmentEntry> table);

// Reads "MANIFEST" from `dir` and decodes it; a missing file is CorruptJournal.
Status load(io::Runtime& rt, const io::Fd& dir, U128 database_id, Manifest& m, std::span<SegmentEntry> table);

} // namespace quend::manifest
