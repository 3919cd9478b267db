// Text encodings of binary values: lowercase hexadecimal (ids, digests, file
// names) and standard base64 with padding (blob values of the client
// protocol). Decoders are strict: a character outside the alphabet, a wrong
// length or non-canonical padding is refused, and the caller names the error
// in its own protocol's vocabulary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quend::encoding {

// Writes 2 * bytes.size() lowercase hex digits to `out` (no terminator).
void hexEncode(std::span<const std::uint8_t> bytes, char* out);
std::string hex(std::span<const std::uint8_t> bytes);
// Decodes exactly out.size() bytes from 2 * out.size() hex digits (either
// case); false on a wrong length or a non-hex character.
bool hexDecode(std::string_view text, std::span<std::uint8_t> out);

std::size_t base64EncodedSize(std::size_t n);
std::string base64Encode(std::span<const std::uint8_t> bytes);
// Canonical padded base64 only; false on anything else.
bool base64Decode(std::string_view text, std::string& out);

} // namespace quend::encoding
