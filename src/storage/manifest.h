// The journal's MANIFEST: which sealed segments make up the journal, which
// segment is active, and the journal's summary values.
//
// Layout ("consensus/MANIFEST", little-endian):
//   0 "QDM3"; 4 version u16 (3 or 4); 6 reserved u16 (0); 8 generation u64;
//   16 database_id u128; 32 max_promised (ballot, 16); 48 chosen_through u64;
//   56 trim_decision_slot u64; 64 trimmed_through u64;
//   72 trim_history_hash 32; 104 active_first_slot u64;
//   112 segment_count u32 (at most 65536);
//   116 n entries {first_slot u64, last_slot u64, digest 32};
//   version 4 only: 116 + 48n configuration_id u64, then n commit_through
//   u64, one per entry;
//   then the SHA-256 of every byte before it.
// Version 3 is 148 + 48n bytes, version 4 156 + 56n.
//
// Configuration boundary (version 4): configuration_id names the
// configuration whose records the active segment takes (0: not known, as in
// every version 3 file). A segment whose commit_through is not
// no_boundary was written by an earlier configuration that ended at its
// stop sign in slot commit_through: its records are not part of the current
// configuration's consensus state, and its commit writes count only for
// slots at or below commit_through (a member can journal a commit past the
// stop sign before it learns that the stop sign was chosen). Such segments
// form a prefix of the table. A file with no boundary and no known
// configuration is written as version 3, so that a journal that never moved
// stays readable by the previous release.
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
inline constexpr std::uint16_t format_version = 4;
inline constexpr std::uint16_t boundary_free_version = 3;
inline constexpr std::size_t fixed_size = 148; // version 3
inline constexpr std::size_t entry_size = 48;  // version 3
inline constexpr std::size_t table_offset = 116;
inline constexpr std::size_t boundary_fixed_size = 8; // version 4: configuration_id
inline constexpr std::size_t boundary_entry_size = 8; // version 4: commit_through per entry
inline constexpr std::uint32_t max_segments = 65536;
inline constexpr std::size_t max_size =
    fixed_size + boundary_fixed_size + (entry_size + boundary_entry_size) * max_segments; // 3670172
inline constexpr std::uint64_t no_boundary = UINT64_MAX;

struct SegmentEntry {
    std::uint64_t first_slot;
    std::uint64_t last_slot;
    digest::Digest digest;
    // The stop-sign slot of the configuration that wrote the segment, when
    // that configuration has ended; no_boundary for the current one.
    std::uint64_t commit_through = no_boundary;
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
    std::uint64_t configuration_id = 0; // 0: not known
};

// Whether `m` and `segments` need version 4: a known configuration or a
// segment behind a boundary.
bool needsBoundary(const Manifest& m, std::span<const SegmentEntry> segments);

constexpr std::size_t encodedSize(std::size_t segment_count, bool boundary = false) {
    return boundary ? fixed_size + boundary_fixed_size + (entry_size + boundary_entry_size) * segment_count
                    : fixed_size + entry_size * segment_count;
}

// Lays out the file for `m` and `segments` (m.segment_count is ignored), as
// version 4 when needsBoundary, else as version 3; `out` must be
// encodedSize(segments.size(), needsBoundary(m, segments)) bytes.
void encode(const Manifest& m, std::span<const SegmentEntry> segments, std::span<std::uint8_t> out);

// Checks a whole file's bytes against the node's database id and fills `m`
// and the first m.segment_count entries of `table` (room for max_segments).
// CorruptManifest, or UnsupportedManifestVersion for "QDM2" or a version
// other than 3 and 4.
Status decode(std::span<const std::uint8_t> bytes, U128 database_id, Manifest& m,
              std::span<SegmentEntry> table);

// Reads the segment table that follows the fixed fields and checks that it
// tiles the slots up to the active segment.
Status readSegmentTable(std::span<const std::uint8_t> entries, Manifest& m, std::span<SegmentEntry> table);

// Reads "MANIFEST" from `dir` and decodes it; a missing file is CorruptJournal.
Status load(io::Runtime& rt, const io::Fd& dir, U128 database_id, Manifest& m, std::span<SegmentEntry> table);

} // namespace quend::manifest
