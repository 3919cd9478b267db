// Byte cursors: the only way the system writes or reads a binary encoding.
//
// `Cursor` appends little-endian fixed-width integers (a 128-bit integer is
// 16 bytes, least significant first) and raw bytes to a caller-sized buffer;
// it never grows it, and writing past the end is a programming error.
// `ReadCursor` reads the same shapes from a byte slice without copying; a
// read past the end fails with TruncatedRecord and leaves the offset
// unchanged, so a decoder can report the first failing check.
//
// The cursors carry no format of their own: every file and wire layout is
// written field by field through them, never by copying a struct.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "base/invariant.h"
#include "base/result.h"

namespace quend {

// Database ids, batch ids and nonces: 16 bytes on disk and on the wire.
using U128 = unsigned __int128;

} // namespace quend

namespace quend::types {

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

} // namespace quend::types
