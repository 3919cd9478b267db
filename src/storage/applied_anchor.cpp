/*
 * Encodes an anchor into a fixed 180-byte record with a trailing SHA-256. A record decodes only
 * when its digest, magic, version and reserved field check out. publish round-trips the record
 * through decode, then writes it to the file its generation's parity selects. select reads both
 * files and keeps the valid anchor of the given database with the higher generation.
 */
#include "storage/applied_anchor.h"

#include <fcntl.h>

#include <algorithm>

#include "codec/digest.h"
#include "paxos/src/types.h"
#include "platform/failpoint.h"
#include "storage/durability.h"
#include "storage/stored_file.h"

namespace quend::applied_anchor {

// Generation parity picks the file: generation 5 goes to "APPLIED.1" and 6 to "APPLIED.0".
const char* fileNameOf(std::uint64_t generation) { return file_names[generation % 2]; }

Record encode(const Anchor& a) {
    Record r{};
    types::Cursor c(r);
    c.bytes(magic);
    c.int_<std::uint16_t>(version);
    c.int_<std::uint16_t>(0);
    // Fields are written in file order, which differs from the struct's: generation comes before
    // database_id.
    c.int_(a.generation);
    c.int_(a.database_id);
    c.int_(a.global_slot);
    c.int_(a.configuration_id);
    c.bytes(a.history_hash);
    c.int_(a.sqlite_page_size);
    c.int_(a.sqlite_page_count);
    c.int_(a.last_data_slot);
    c.int_(a.last_batch_id);
    c.bytes(a.last_chain);
    QD_ASSERT(c.offset == digest_offset);
    c.bytes(digest::sha256(c.written()));
    QD_ASSERT(c.offset == file_size);
    return r;
}

std::optional<Anchor> decode(const Record& r) {
    std::span<const std::uint8_t> bytes(r);
    // The digest is checked before any field is read, so a torn or altered byte anywhere in bytes
    // 0..147 rejects the record outright.
    Hash sum = digest::sha256(bytes.first(digest_offset));
    if (!std::equal(sum.begin(), sum.end(), r.begin() + digest_offset)) return std::nullopt;
    types::ReadCursor c(bytes);
    // The record is exactly file_size bytes, so no read below can run short.
    auto take = [&](std::size_t n) { return c.take(n).value(); };
    if (!std::ranges::equal(take(magic.size()), magic)) return std::nullopt;
    if (c.int_<std::uint16_t>().value() != version) return std::nullopt;
    if (c.int_<std::uint16_t>().value() != 0) return std::nullopt;
    Anchor a;
    a.generation = c.int_<std::uint64_t>().value();
    a.database_id = c.int_<U128>().value();
    a.global_slot = c.int_<std::uint64_t>().value();
    a.configuration_id = c.int_<std::uint64_t>().value();
    std::ranges::copy(take(32), a.history_hash.begin());
    a.sqlite_page_size = c.int_<std::uint32_t>().value();
    a.sqlite_page_count = c.int_<std::uint64_t>().value();
    a.last_data_slot = c.int_<std::uint64_t>().value();
    a.last_batch_id = c.int_<U128>().value();
    std::ranges::copy(take(32), a.last_chain.begin());
    QD_ASSERT(c.offset == digest_offset);
    return a;
}

Status publish(io::Runtime& rt, const io::Fd& consensus_dir, const Anchor& anchor) {
    Record record = encode(anchor);
    // The record must decode back to the same anchor before it is written.
    QD_ASSERT(decode(record) == anchor);
    failpoint::hit("before_applied_write");
    QD_TRY(durability::atomicWriteFile(rt, consensus_dir, fileNameOf(anchor.generation), record));
    failpoint::hit("after_applied_barrier");
    return okStatus();
}

std::optional<Anchor> select(io::Runtime& rt, const io::Fd& consensus_dir, U128 database_id) {
    std::optional<Anchor> kept;
    for (const char* name : file_names) {
        // A FIFO or anything else that is not a regular file is no anchor
        // either, and must not block the selection.
        auto file = stored_file::openRegular(rt, consensus_dir, name, O_RDONLY, Error::CorruptJournal);
        if (!file.ok()) continue;
        Record record;
        auto got = rt.readAt(file.value(), record, 0);
        // A read that returns fewer than 180 bytes is skipped, just like a file that failed to
        // open, rather than reported.
        if (!got.ok() || got.value() != file_size) continue;
        std::optional<Anchor> a = decode(record);
        // An anchor of another database does not count as an anchor here.
        if (!a || a->database_id != database_id) continue;
        // Strictly higher: on equal generations the first file, ".0", stays.
        if (!kept || a->generation > kept->generation) kept = a;
    }
    return kept;
}

} // namespace quend::applied_anchor
