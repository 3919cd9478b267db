// Binary cursors and the codecs of the consensus log's values.
//
// Every binary encoding of the system is written through `Cursor` and read
// through `ReadCursor`: little-endian fixed-width integers (a 128-bit integer
// is 16 bytes, least significant first), raw bytes, nothing else. The writer
// never grows its buffer: callers size it for the largest value they write,
// and writing past the end is a programming error. A read past the end of the
// input fails with TruncatedRecord and leaves the offset unchanged.
//
// The same encodings serve the journal and the peer wire:
//   ballot    16 bytes: round u64, priority u32, node u32
//   entry     tag 0 + the 153-byte command block (154 bytes), or
//             tag 1, configuration_id u64, member_count u16, member ids u32
//             each, metadata_count u16, metadata bytes (at most 561 bytes)
//   write     promise     tag 0, ballot                       17 bytes
//             accept      tag 1, ballot, slot u64, entry      25 + entry
//             commit      tag 2, slot u64, entry               9 + entry
//             trim_anchor tag 3, trim_id u64, chosen_trim_slot u64,
//                         history_hash 32                      49 bytes
// Decoders never read past their input and report the first failing check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "base/cursor.h"
#include "base/invariant.h"
#include "base/result.h"
#include "paxos/src/protocol.h"
#include "paxos/src/replicated_log.h"

namespace quend::types {

inline constexpr std::size_t ballot_size = 16;
// The largest stop sign: 1 + 8 + 2 + 9 * 4 + 2 + 512.
inline constexpr std::size_t max_entry_size = 561;
// An accept of the largest entry: 1 + 16 + 8 + 561.
inline constexpr std::size_t max_write_size = 586;

using Entry = replicated_log::EntryType;
using Write = protocol::Write<replicated_log::EntryType>;

void encodeBallot(const protocol::Ballot& ballot, Cursor& out);
Result<protocol::Ballot> decodeBallot(ReadCursor& in);

// The encoded size of an entry (154 for a command, 13 + 4m + metadata for a stop sign).
std::size_t entrySize(const Entry& entry);
void encodeEntry(const Entry& entry, Cursor& out);
// TruncatedRecord, InvalidEntryTag, InvalidTag, InvalidPolicy,
// NonCanonicalPadding or InvalidStopSign.
Result<Entry> decodeEntry(ReadCursor& in);

std::size_t writeSize(const Write& write);
void encodeWrite(const Write& write, Cursor& out);
// Decodes one whole record payload; bytes left over are TruncatedRecord.
Result<Write> decodeWrite(std::span<const std::uint8_t> payload);

} // namespace quend::types
