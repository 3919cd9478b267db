/*
 * Validates a write-ahead log's header and walks its frames to count the commits of the current
 * run. readHeader checks the fixed fields and the header checksum, and that checksum seeds the
 * frame chain. countCommits then reads frames in batches of up to 16, verifies each frame's salts
 * and running checksum, and stops at the first frame that fails. readFull hides short reads from
 * both.
 */
#include "sqlite/wal_file.h"

#include <algorithm>
#include <memory>
#include <new>
#include <span>

namespace quend::sqlite::wal_file {

namespace {

constexpr std::uint32_t magic_little = 0x377f0682;
constexpr std::uint32_t magic_big = 0x377f0683;
constexpr std::uint32_t format_version = 3007000;
constexpr std::uint32_t max_page_size = 65536;
// Frames read per call while counting, so a long log costs few reads.
constexpr std::size_t frames_per_read = 16;

std::uint32_t littleEndian32(const std::uint8_t* p) {
    return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

// SQLite's checksum: the bytes as pairs of 32-bit words, running on from
// `sum`. Every input is a multiple of 8 bytes.
void checksum(bool big_endian, std::span<const std::uint8_t> bytes, std::array<std::uint32_t, 2>& sum) {
    // readHeader admits only power-of-two page sizes of at least 512, and the other inputs are 24
    // or 8 bytes, so every input divides into 8-byte pairs.
    QD_ASSERT(bytes.size() % 8 == 0);
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        const std::uint8_t* p = bytes.data() + i;
        const std::uint32_t a = big_endian ? bigEndian32(p) : littleEndian32(p);
        const std::uint32_t b = big_endian ? bigEndian32(p + 4) : littleEndian32(p + 4);
        // Each sum word folds in the other, so order matters: starting from {0, 0}, the words 1
        // and 2 give {1, 3}.
        sum[0] += a + sum[1];
        sum[1] += b + sum[0];
    }
}

// Fills `out` from `offset`; false when the file ends first.
Result<bool> readFull(io::Runtime& rt, const io::Fd& file, std::span<std::uint8_t> out,
                      std::uint64_t offset) {
    std::size_t got = 0;
    // readAt may return fewer bytes than asked, so the loop goes on from where it stopped. A read
    // of 0 means the file ended.
    while (got < out.size()) {
        const std::size_t n = QD_TRY_VALUE(rt.readAt(file, out.subspan(got), offset + got));
        if (n == 0) return false;
        got += n;
    }
    return true;
}

} // namespace

std::uint32_t bigEndian32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

Result<std::optional<Header>> readHeader(io::Runtime& rt, const io::Fd& file) {
    std::array<std::uint8_t, header_size> bytes{};
    if (!QD_TRY_VALUE(readFull(rt, file, bytes, 0))) return std::optional<Header>();
    const std::uint32_t magic = bigEndian32(bytes.data());
    const std::uint32_t page_size = bigEndian32(bytes.data() + 8);
    // The page size must be a power of two from 512 to 65536. 4096 passes because 4096 & 4095 is
    // 0, while 3000 & 2999 is not 0.
    if ((magic != magic_little && magic != magic_big) || bigEndian32(bytes.data() + 4) != format_version ||
        page_size < 512 || page_size > max_page_size || (page_size & (page_size - 1)) != 0)
        return std::optional<Header>();
    Header h;
    h.page_size = page_size;
    h.big_endian_checksums = magic == magic_big;
    std::copy(bytes.begin() + 16, bytes.begin() + 24, h.salts.begin());
    checksum(h.big_endian_checksums, std::span(bytes).first(24), h.checksum);
    if (h.checksum[0] != bigEndian32(bytes.data() + 24) || h.checksum[1] != bigEndian32(bytes.data() + 28))
        return std::optional<Header>();
    return std::optional<Header>(h);
}

Result<std::uint64_t> countCommits(io::Runtime& rt, const io::Fd& file) {
    const auto header = QD_TRY_VALUE(readHeader(rt, file));
    if (!header) return std::uint64_t(0);
    // A 4096-byte page gives 4120-byte frames and a 65920-byte buffer for 16 of them.
    const std::size_t frame_size = frame_header_size + header->page_size;
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[frames_per_read * frame_size]);
    if (!buffer) return Error::OutOfMemory;
    const std::uint64_t file_size = QD_TRY_VALUE(rt.size(file));
    // The chain starts from the header's checksum and runs on across every frame, across batch
    // boundaries too.
    std::array<std::uint32_t, 2> sum = header->checksum;
    std::uint64_t commits = 0;
    // The file's size bounds the walk; a run ends at its first bad frame.
    for (std::uint64_t at = header_size; at + frame_size <= file_size;) {
        // Only whole frames are read. With 20 frames after the header, the first pass reads 16 and
        // the second reads 4; a trailing partial frame is never read.
        const std::size_t whole =
            std::size_t(std::min<std::uint64_t>(frames_per_read, (file_size - at) / frame_size));
        std::span<std::uint8_t> chunk(buffer.get(), whole * frame_size);
        if (!QD_TRY_VALUE(readFull(rt, file, chunk, at))) break; // shrank under us
        for (std::size_t i = 0; i < whole; i++) {
            const std::uint8_t* frame = chunk.data() + i * frame_size;
            // A page number of 0, or salts unlike the header's, marks a frame outside the current
            // run.
            if (bigEndian32(frame) == 0 || !std::equal(header->salts.begin(), header->salts.end(), frame + 8))
                return commits;
            checksum(header->big_endian_checksums, {frame, 8}, sum);
            checksum(header->big_endian_checksums, {frame + frame_header_size, header->page_size}, sum);
            if (sum[0] != bigEndian32(frame + 16) || sum[1] != bigEndian32(frame + 20)) return commits;
            // Only a frame with a nonzero database size ends a commit, so frames after the last
            // commit add nothing.
            if (bigEndian32(frame + 4) != 0) commits++;
        }
        at += chunk.size();
    }
    return commits;
}

} // namespace quend::sqlite::wal_file
