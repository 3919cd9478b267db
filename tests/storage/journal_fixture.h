// What the tests of the journal's files (segments, MANIFEST, the journal
// itself) share: a scratch directory, whole-file access for building and
// damaging the files by hand, and reading one little-endian field back out
// of a file the code wrote.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/byte_builder.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace quend::support {

// The `width`-byte little-endian field at offset `at`.
inline std::uint64_t getLe(const Bytes& b, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; i++)
        v |= std::uint64_t(b.at(at + std::size_t(i))) << (8 * i);
    return v;
}

} // namespace quend::support
