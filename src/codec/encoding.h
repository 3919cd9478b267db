// Text encodings of binary values: lowercase hexadecimal (ids, digests, file
// names) and standard base64 with padding (blob values of the client
// protocol). Decoders are strict: a character outside the alphabet, a wrong
// length or non-canonical padding is refused, and the caller names the error
// in its own protocol's vocabulary. Nothing here allocates or throws: every
// output goes to a caller-sized span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"

namespace quend::encoding {

// Writes 2 * bytes.size() lowercase hex digits to `out`, which must be
// exactly that long (no terminator).
void hexEncode(std::span<const std::uint8_t> bytes, std::span<char> out);
// Decodes exactly out.size() bytes from 2 * out.size() hex digits (either
// case); false on a wrong length or a non-hex character.
bool hexDecode(std::string_view text, std::span<std::uint8_t> out);

std::size_t base64EncodedSize(std::size_t n);
// Writes exactly base64EncodedSize(bytes.size()) characters to `out`, which
// must be that long.
void base64Encode(std::span<const std::uint8_t> bytes, std::span<char> out);
// The most bytes a base64 text of `text_size` characters can decode to.
std::size_t base64DecodedMaxSize(std::size_t text_size);
// Canonical padded base64 only: the number of bytes written to `out`, or
// none on anything else, an output shorter than the decoded bytes included.
std::optional<std::size_t> base64Decode(std::string_view text, std::span<std::uint8_t> out);

} // namespace quend::encoding
