/*
 * Out-of-line bodies of the cursors' slice operations: copying a span into the write buffer, and
 * handing out a sub-slice of the input.
 */
#include "base/cursor.h"

#include <cstring>

namespace quend::types {

void Cursor::bytes(std::span<const std::uint8_t> data) {
    QD_ASSERT(buffer.size() - offset >= data.size());
    // Skipped when empty, because memcpy with a null pointer is undefined even for zero bytes.
    if (!data.empty()) std::memcpy(buffer.data() + offset, data.data(), data.size());
    offset += data.size();
}

Result<std::span<const std::uint8_t>> ReadCursor::take(std::size_t n) {
    if (remaining() < n) return Error::TruncatedRecord;
    auto out = input.subspan(offset, n);
    offset += n;
    return out;
}

} // namespace quend::types
