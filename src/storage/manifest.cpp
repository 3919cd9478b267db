/*
 * Serializes and parses the journal's MANIFEST: a fixed header of summary values, a table of
 * sealed segments, an optional boundary section (configuration id, then each segment's
 * commit-through), and a trailing SHA-256 over every byte before it. encode picks the
 * boundary-free version when nothing needs a boundary, so such files keep the older layout. decode
 * checks size, digest, magic, version and database id before reading the table, which
 * readSegmentTable then checks for slot order. load reads the whole file into memory and hands it
 * to decode.
 */
#include "storage/manifest.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "paxos/src/types.h"
#include "storage/stored_file.h"

namespace quend::manifest {

// The boundary section is written when the configuration is known or any segment carries a
// commit-through; otherwise the layout is the boundary-free one.
bool needsBoundary(const Manifest& m, std::span<const SegmentEntry> segments) {
    return m.configuration_id != 0 ||
           std::any_of(segments.begin(), segments.end(),
                       [](const SegmentEntry& e) { return e.commit_through != no_boundary; });
}

// `out` must be sized by encodedSize for the same boundary choice; the header must end exactly at
// table_offset, and the digest covers everything written before it.
void encode(const Manifest& m, std::span<const SegmentEntry> segments, std::span<std::uint8_t> out) {
    QD_ASSERT(segments.size() <= max_segments);
    const bool boundary = needsBoundary(m, segments);
    QD_ASSERT(out.size() == encodedSize(segments.size(), boundary));
    types::Cursor c(out);
    c.bytes(magic);
    c.int_(boundary ? format_version : boundary_free_version);
    c.int_(std::uint16_t(0));
    c.int_(m.generation);
    c.int_(m.database_id);
    types::encodeBallot(m.max_promised, c);
    c.int_(m.chosen_through);
    c.int_(m.trim_decision_slot);
    c.int_(m.trimmed_through);
    c.bytes(m.trim_history_hash);
    c.int_(m.active_first_slot);
    c.int_(std::uint32_t(segments.size()));
    QD_ASSERT(c.offset == table_offset);
    for (const SegmentEntry& e : segments) {
        c.int_(e.first_slot);
        c.int_(e.last_slot);
        c.bytes(e.digest);
    }
    if (boundary) {
        c.int_(m.configuration_id);
        for (const SegmentEntry& e : segments)
            c.int_(e.commit_through);
    }
    digest::Digest d = digest::sha256(c.written());
    c.bytes(d);
    QD_ASSERT(c.offset == out.size());
}

// Fills `table` with commit_through reset to no_boundary (decode overwrites it for boundary
// versions), then checks the slot ranges against the header's trim and active slot.
Status readSegmentTable(std::span<const std::uint8_t> entries, Manifest& m, std::span<SegmentEntry> table) {
    QD_ASSERT(entries.size() == entry_size * m.segment_count);
    QD_ASSERT(table.size() >= m.segment_count);
    types::ReadCursor in(entries);
    for (std::uint32_t i = 0; i < m.segment_count; i++) {
        SegmentEntry& e = table[i];
        e.first_slot = in.int_<std::uint64_t>().value();
        e.last_slot = in.int_<std::uint64_t>().value();
        auto d = in.take(32).value();
        std::copy(d.begin(), d.end(), e.digest.begin());
        e.commit_through = no_boundary;
    }
    QD_ASSERT(in.remaining() == 0);

    // trimmed_through + 1 saturates: a trim through the last slot leaves no
    // slot after it, and any first slot is then in reach.
    std::uint64_t reach = m.trimmed_through == UINT64_MAX ? UINT64_MAX : m.trimmed_through + 1;
    // Example: trimmed_through 100 gives reach 101; with no sealed segment an active_first_slot of
    // 101 passes and 102 is refused.
    if (m.segment_count == 0) {
        if (m.active_first_slot > reach) return Error::CorruptManifest;
        return okStatus();
    }
    // Segments must be non-empty, contiguous, and followed directly by the active segment:
    // [50..16433], [16434..32817] with active 32818 passes; a gap or overlap anywhere is
    // CorruptManifest.
    if (table[0].first_slot > reach) return Error::CorruptManifest;
    for (std::uint32_t i = 0; i < m.segment_count; i++) {
        if (table[i].first_slot > table[i].last_slot) return Error::CorruptManifest;
        if (table[i].last_slot == UINT64_MAX) return Error::CorruptManifest; // no slot left to follow it
        if (i > 0 && table[i].first_slot != table[i - 1].last_slot + 1) return Error::CorruptManifest;
    }
    if (m.active_first_slot != table[m.segment_count - 1].last_slot + 1) return Error::CorruptManifest;
    return okStatus();
}

Status decode(std::span<const std::uint8_t> bytes, U128 database_id, Manifest& m,
              std::span<SegmentEntry> table) {
    // Both bounds are checked before hashing; the last 32 bytes are the digest and `body` is
    // everything it covers.
    if (bytes.size() < fixed_size || bytes.size() > max_size) return Error::CorruptManifest;
    std::size_t body = bytes.size() - 32;
    digest::Digest d = digest::sha256(bytes.first(body));
    if (!std::equal(d.begin(), d.end(), bytes.begin() + body)) return Error::CorruptManifest;
    // The digest is checked before the magic, so a torn or damaged file is CorruptManifest; only
    // an intact file with the previous magic is UnsupportedManifestVersion.
    if (std::memcmp(bytes.data(), previous_magic.data(), 4) == 0) return Error::UnsupportedManifestVersion;
    if (std::memcmp(bytes.data(), magic.data(), 4) != 0) return Error::CorruptManifest;

    // The header is read from just past the 4-byte magic up to table_offset; the following assert
    // relies on that span holding exactly the header fields.
    types::ReadCursor in(bytes.first(table_offset).subspan(4));
    const std::uint16_t version = in.int_<std::uint16_t>().value();
    if (version != format_version && version != boundary_free_version)
        return Error::UnsupportedManifestVersion;
    const bool boundary = version == format_version;
    // The 16-bit field after the version must be zero.
    if (in.int_<std::uint16_t>().value() != 0) return Error::CorruptManifest;
    m.generation = in.int_<std::uint64_t>().value();
    m.database_id = in.int_<U128>().value();
    m.max_promised = types::decodeBallot(in).value();
    m.chosen_through = in.int_<std::uint64_t>().value();
    m.trim_decision_slot = in.int_<std::uint64_t>().value();
    m.trimmed_through = in.int_<std::uint64_t>().value();
    auto h = in.take(32).value();
    std::copy(h.begin(), h.end(), m.trim_history_hash.begin());
    m.active_first_slot = in.int_<std::uint64_t>().value();
    m.segment_count = in.int_<std::uint32_t>().value();
    QD_ASSERT(in.remaining() == 0);
    if (m.database_id != database_id) return Error::CorruptManifest;
    // The file length must equal exactly the layout for its segment count and version, so the
    // table and boundary reads below cannot run short.
    if (m.segment_count > max_segments || bytes.size() != encodedSize(m.segment_count, boundary))
        return Error::CorruptManifest;
    QD_TRY(readSegmentTable(bytes.subspan(table_offset, entry_size * m.segment_count), m, table));
    // Boundary-free manifests report configuration 0, and their segments keep no_boundary from
    // readSegmentTable.
    m.configuration_id = 0;
    if (!boundary) return okStatus();

    types::ReadCursor ext(bytes.subspan(table_offset + entry_size * m.segment_count,
                                        boundary_fixed_size + boundary_entry_size * m.segment_count));
    m.configuration_id = ext.int_<std::uint64_t>().value();
    bool behind = true; // still in the prefix of segments of ended configurations
    // Boundaries must form a prefix of the table: [stop, stop, none] is accepted, while [stop,
    // none, stop] or any boundary with configuration 0 is CorruptManifest.
    for (std::uint32_t i = 0; i < m.segment_count; i++) {
        SegmentEntry& e = table[i];
        e.commit_through = ext.int_<std::uint64_t>().value();
        if (e.commit_through == no_boundary) {
            behind = false;
            continue;
        }
        // A boundary is only ever recorded when moving to a known
        // configuration, and it covers every segment written before it.
        if (!behind || m.configuration_id == 0) return Error::CorruptManifest;
    }
    QD_ASSERT(ext.remaining() == 0);
    return okStatus();
}

Status load(io::Runtime& rt, const io::Fd& dir, U128 database_id, Manifest& m,
            std::span<SegmentEntry> table) {
    // A missing MANIFEST is reported as CorruptJournal, not FileNotFound; other open errors pass
    // through unchanged.
    auto opened = stored_file::openRegular(rt, dir, file_name, O_RDONLY, Error::CorruptManifest);
    if (!opened.ok()) {
        if (opened.error() == Error::FileNotFound) return Error::CorruptJournal;
        return opened.error();
    }
    io::Fd file = std::move(opened.value());
    std::uint64_t size = QD_TRY_VALUE(rt.size(file));
    // The size is bounded before allocating, so the buffer never exceeds max_size; a failed or
    // short read is CorruptManifest.
    if (size < fixed_size || size > max_size) return Error::CorruptManifest;
    std::unique_ptr<std::uint8_t[]> bytes(new (std::nothrow) std::uint8_t[size]);
    if (!bytes) return Error::OutOfMemory;
    auto got = rt.readAt(file, {bytes.get(), std::size_t(size)}, 0);
    if (!got.ok() || got.value() != size) return Error::CorruptManifest;
    return decode({bytes.get(), std::size_t(size)}, database_id, m, table);
}

} // namespace quend::manifest
