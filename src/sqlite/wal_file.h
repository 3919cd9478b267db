// SQLite's write-ahead-log file ("current.db-wal") as the node reads it
// behind SQLite's back: the header that names the log's current run, and
// the commits SQLite itself would recover from the file.
//
// Layout (big-endian): a 32-byte header, magic 0x377f0682 or 0x377f0683
// (the low bit says the checksums read the bytes as big-endian words),
// version 3007000, page size, checkpoint sequence, salt-1, salt-2 and a
// checksum of the first 24 bytes; then frames of a 24-byte header (page
// number, database size in pages for the last frame of a commit else 0,
// the two salts, a checksum running on from the previous frame's over the
// first 8 header bytes and the page) and one page each.
//
// Whenever SQLite starts the log over (after a checkpoint has copied every
// frame into the database), it writes the first frame and a new header with
// new salts at offset 32 again; frames of the earlier run may stay behind
// them in the file. A frame belongs to the current run only when its salts
// are the header's and its checksum continues the chain; the run ends at the
// first frame that fails, and only frames up to its last commit count. This
// reader never writes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/result.h"
#include "platform/io.h"

namespace quend::sqlite::wal_file {

inline constexpr std::size_t header_size = 32;
inline constexpr std::size_t frame_header_size = 24;

using Salts = std::array<std::uint8_t, 8>;

struct Header {
    std::uint32_t page_size = 0;
    Salts salts{};
    bool big_endian_checksums = false;
    std::array<std::uint32_t, 2> checksum{};
};

// A big-endian 32-bit field of a header or frame header at `p`.
std::uint32_t bigEndian32(const std::uint8_t* p);

// The header of the log in `file`; none when the file is shorter than a
// header or its magic, version, page size or checksum do not check out (an
// empty log, or one whose header never reached the disk).
Result<std::optional<Header>> readHeader(io::Runtime& rt, const io::Fd& file);

// The number of commits of the log's current run, by SQLite's own recovery
// rule; 0 for a file without a valid header.
Result<std::uint64_t> countCommits(io::Runtime& rt, const io::Fd& file);

} // namespace quend::sqlite::wal_file
