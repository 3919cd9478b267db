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

#include "invariant.h"
#include "protocol.h"
#include "replicated_log.h"
#include "result.h"

namespace quend::types {

inline constexpr std::size_t ballot_size = 16;
// The largest stop sign: 1 + 8 + 2 + 9 * 4 + 2 + 512.
inline constexpr std::size_t max_entry_size = 561;
// An accept of the largest entry: 1 + 16 + 8 + 561.
inline constexpr std::size_t max_write_size = 586;

template <class T>
concept WireInteger = std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
    std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> ||
    std::is_same_v<T, unsigned __int128> || std::is_same_v<T, std::int16_t> ||
    std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, __int128>;

// Appends to a caller-sized buffer.
struct Cursor {
    std::span<std::uint8_t> buffer;
    std::size_t offset = 0;

    explicit Cursor(std::span<std::uint8_t> out) : buffer(out) {}

    void byte(std::uint8_t value) {
        QD_ASSERT(offset < buffer.size());
        buffer[offset++] = value;
    }

    template <WireInteger T> void int_(T value) {
        using U = std::make_unsigned_t<T>;
        U bits = static_cast<U>(value);
        QD_ASSERT(buffer.size() - offset >= sizeof(T));
        for (std::size_t i = 0; i < sizeof(T); i++)
            buffer[offset + i] = static_cast<std::uint8_t>(bits >> (8 * i));
        offset += sizeof(T);
    }

    void bytes(std::span<const std::uint8_t> data);

    std::span<const std::uint8_t> written() const { return buffer.first(offset); }
};

// Reads from a byte slice without copying.
struct ReadCursor {
    std::span<const std::uint8_t> input;
    std::size_t offset = 0;

    explicit ReadCursor(std::span<const std::uint8_t> in) : input(in) {}

    std::size_t remaining() const { return input.size() - offset; }

    Result<std::uint8_t> byte() {
        if (remaining() < 1) return Error::TruncatedRecord;
        return input[offset++];
    }

    template <WireInteger T> Result<T> int_() {
        using U = std::make_unsigned_t<T>;
        if (remaining() < sizeof(T)) return Error::TruncatedRecord;
        U bits = 0;
        for (std::size_t i = 0; i < sizeof(T); i++)
            bits |= static_cast<U>(input[offset + i]) << (8 * i);
        offset += sizeof(T);
        return static_cast<T>(bits);
    }

    Result<std::span<const std::uint8_t>> take(std::size_t n);
};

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
