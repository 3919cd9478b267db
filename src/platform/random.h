// The cryptographically secure random source: batch ids, nonces, tokens and
// certificate serials all come from here (the kernel's getrandom).
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"

namespace quend::random {

// Fills `out` completely or fails with SystemResources.
Status fill(std::span<std::uint8_t> out);

} // namespace quend::random
