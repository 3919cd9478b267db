#include "storage/segment.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <new>

#include "platform/log.h"
#include "storage/stored_file.h"

namespace quend::segment {

// ---- Test-only: a lower record limit per segment (see segment.h)
namespace {
std::atomic<std::uint64_t> test_records_per_segment{0};
} // namespace

void setTestRecordsPerSegment(std::uint64_t records) {
    QD_ASSERT(records <= records_per_segment && records % sparse_interval == 0);
    test_records_per_segment.store(records, std::memory_order_relaxed);
}

std::uint64_t recordsPerSegment() {
    const std::uint64_t records = test_records_per_segment.load(std::memory_order_relaxed);
    return records == 0 ? records_per_segment : records;
}
// ---- end of the test-only limit

namespace {

inline constexpr std::size_t verify_chunk = 64 * 1024;
// The unit a device writes whole: a write cut short by a power loss leaves
// some of its sectors and loses others, never part of one.
inline constexpr std::uint64_t sector_size = 512;

std::atomic<std::uint64_t> bytes_read{0};

// Every read of a segment file goes through here, so that bytesRead() sees it.
Result<std::size_t> readSegment(io::Runtime& rt, const io::Fd& file, std::span<std::uint8_t> out,
                                std::uint64_t at) {
    auto got = rt.readAt(file, out, at);
    if (got.ok()) bytes_read.fetch_add(got.value(), std::memory_order_relaxed);
    return got;
}

Result<io::Fd> openSegment(io::Runtime& rt, const io::Fd& dir, const char* name, int flags) {
    auto file = stored_file::openRegular(rt, dir, name, flags, Error::CorruptSegment);
    if (!file.ok()) return Error::CorruptSegment;
    return file;
}

bool magicIs(std::span<const std::uint8_t> bytes, const std::array<std::uint8_t, 4>& magic) {
    return bytes.size() >= 4 && std::memcmp(bytes.data(), magic.data(), 4) == 0;
}

std::uint32_t loadU32(std::span<const std::uint8_t> bytes, std::size_t at) {
    types::ReadCursor in(bytes.subspan(at, 4));
    return in.int_<std::uint32_t>().value();
}

bool allZero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::uint64_t roundUpToSector(std::uint64_t offset) {
    return (offset + sector_size - 1) / sector_size * sector_size;
}

// Feeds the file's first `length` bytes to `sha`, read in 64 KiB chunks.
Status hashPrefix(io::Runtime& rt, const io::Fd& file, std::uint64_t length, digest::Sha256& sha) {
    std::unique_ptr<std::uint8_t[]> chunk(new (std::nothrow) std::uint8_t[verify_chunk]);
    if (!chunk) return Error::OutOfMemory;
    for (std::uint64_t at = 0; at < length;) {
        std::size_t want = std::size_t(std::min<std::uint64_t>(verify_chunk, length - at));
        std::size_t got = QD_TRY_VALUE(readSegment(rt, file, {chunk.get(), want}, at));
        if (got != want) return Error::CorruptSegment;
        sha.update({chunk.get(), want});
        at += want;
    }
    return okStatus();
}

// One past the last non-zero byte in [from, end), or `from` when all are
// zero. Reads backwards from `end`, so a file with no zero tail costs one
// chunk.
Result<std::uint64_t> dataEnd(io::Runtime& rt, const io::Fd& file, std::uint64_t from, std::uint64_t end) {
    std::unique_ptr<std::uint8_t[]> chunk(new (std::nothrow) std::uint8_t[verify_chunk]);
    if (!chunk) return Error::OutOfMemory;
    while (end > from) {
        std::size_t want = std::size_t(std::min<std::uint64_t>(verify_chunk, end - from));
        std::uint64_t at = end - want;
        std::size_t got = QD_TRY_VALUE(readSegment(rt, file, {chunk.get(), want}, at));
        if (got != want) return Error::CorruptSegment;
        for (std::size_t i = want; i > 0; i--)
            if (chunk[i - 1] != 0) return at + i;
        end = at;
    }
    return from;
}

// Whether `b` holds, from `at`, a record that passes every check of the reader.
bool intactRecordAt(std::span<const std::uint8_t> b, std::size_t at) {
    if (b.size() - at < record_header_size) return false;
    std::span<const std::uint8_t> head = b.subspan(at, record_header_size);
    if (!magicIs(head, record_magic) || head[4] != format_version || head[6] != 0 || head[7] != 0)
        return false;
    std::uint32_t len = loadU32(head, 24);
    if (len > types::max_write_size || b.size() - at - record_header_size < len) return false;
    return recordCrc(head.first(28), b.subspan(at + record_header_size, len)) == loadU32(head, 28);
}

// The damaged tail of an active segment as read at adoption: the file's
// bytes from `cut`, where the first record failed, through the end of the
// sector that holds the end of the longest record or trailer starting there
// (or the end of the file).
//
// A lost sector is one whose bytes from `cut` on (all of it when it starts
// after `cut`) up to its end, or the end of the file, are zeros: a device
// writes a sector whole, so a sector that missed an append lost that
// append's bytes and those of every later one in it, and kept only what an
// earlier, synced append put before them.
struct Tail {
    std::span<const std::uint8_t> b;
    std::uint64_t cut = 0;
    std::uint64_t file_size = 0;

    bool lost(std::uint64_t sector) const {
        QD_ASSERT(sector % sector_size == 0);
        const std::uint64_t lo = std::max(sector, cut);
        const std::uint64_t hi = std::min(sector + sector_size, file_size);
        QD_ASSERT(lo < hi && hi - cut <= b.size());
        return allZero(b.subspan(std::size_t(lo - cut), std::size_t(hi - lo)));
    }
    // Where the first lost sector meeting [from, to) begins, if one does.
    std::optional<std::uint64_t> firstLost(std::uint64_t from, std::uint64_t to) const {
        to = std::min(to, file_size);
        for (std::uint64_t s = from / sector_size * sector_size; s < to; s += sector_size)
            if (lost(s)) return std::max(s, from);
        return std::nullopt;
    }
    // Whether a lost sector meets the file's bytes [from, to).
    bool lostIn(std::uint64_t from, std::uint64_t to) const { return firstLost(from, to).has_value(); }
};

// Whether flipping one bit of the record at the tail's start (its first
// `extent` bytes), outside its lost sectors, makes it pass every check of
// the reader: a record written whole and damaged later, not torn. The lost
// sectors themselves are not tried: the bytes a lost sector held may differ
// from zeros by a single bit.
bool oneFlipMakesWhole(const Tail& t, std::size_t extent) {
    std::array<std::uint8_t, max_record_size> copy{};
    QD_ASSERT(extent <= copy.size() && extent <= t.b.size());
    std::copy(t.b.begin(), t.b.begin() + std::ptrdiff_t(extent), copy.begin());
    std::span<const std::uint8_t> view(copy.data(), extent);
    for (std::size_t at = 0; at < extent; at++) {
        if (t.lost((t.cut + at) / sector_size * sector_size)) continue;
        for (int bit = 0; bit < 8; bit++) {
            copy[at] ^= std::uint8_t(1u << bit);
            const bool whole = intactRecordAt(view, 0);
            copy[at] ^= std::uint8_t(1u << bit);
            if (whole) return true;
        }
    }
    return false;
}

// Whether the bytes at the start of `b` are a whole record that only its
// magic or its length field fails: with "QDR3" and some length in place,
// the CRC holds. Such a record was written whole, so the damage is no tear.
bool wholeRecordWithDamagedFraming(std::span<const std::uint8_t> b) {
    if (b.size() < record_header_size) return false;
    std::array<std::uint8_t, 28> head{};
    std::copy(b.begin(), b.begin() + 28, head.begin());
    std::copy(record_magic.begin(), record_magic.end(), head.begin());
    std::uint32_t crc = loadU32(b, 28);
    std::size_t most = std::min<std::size_t>(types::max_write_size, b.size() - record_header_size);
    for (std::size_t len = 0; len <= most; len++) {
        types::Cursor c(std::span<std::uint8_t>(head).subspan(24));
        c.int_(std::uint32_t(len));
        if (recordCrc(head, b.subspan(record_header_size, len)) == crc) return true;
    }
    return false;
}

// Whether the first `n` bytes of `b`, where a lost sector begins, can be the
// start of a record header or of a trailer.
bool startsAHeader(std::span<const std::uint8_t> b, std::size_t n) {
    const std::size_t m = std::min<std::size_t>(n, 4);
    if (std::memcmp(b.data(), trailer_magic.data(), m) == 0) return true;
    if (std::memcmp(b.data(), record_magic.data(), m) != 0) return false;
    return (n <= 4 || b[4] == format_version) && (n <= 6 || b[6] == 0) && (n <= 7 || b[7] == 0);
}

// Whether the failed record at `cut` (or the trailer there) was torn by a
// crash rather than damaged after it was written. A record is synced only
// with every byte before it, and a disk does not zero a sector it had
// synced, so once the failed record holds a lost sector, neither it nor
// anything after it was ever synced: all of it goes, intact records after
// it included. Without a lost sector, an append that was never synced
// leaves one of these shapes, counted from `cut` to the end of the file:
//   - zeros only, or fewer bytes than a record header before zeros: the
//     file grew but (most of) the bytes did not reach the disk;
//   - a record header whose record reaches past the end of the file;
//   - a trailer (of a seal that did not finish) cut short or without its
//     closing length;
// and then hides no intact record. Anything else is damage and refused: a
// whole record failing its CRC, a length no record can have, a record that
// one flipped bit outside its lost sectors would make whole, or a record
// whose magic or length alone was damaged.
Result<bool> tornTail(io::Runtime& rt, const io::Fd& file, std::uint64_t cut, std::uint64_t file_size) {
    QD_ASSERT(cut <= file_size);
    std::uint64_t left = file_size - cut;
    if (left < record_header_size) return true;
    std::uint64_t data_end = QD_TRY_VALUE(dataEnd(rt, file, cut, file_size));
    if (data_end - cut < record_header_size) return true;

    // Enough to hold any record or trailer that begins at the cut, and the
    // rest of the sector it ends in.
    const std::uint64_t window_end = std::min(file_size, roundUpToSector(cut + max_trailer_size));
    const std::size_t n = std::size_t(window_end - cut);
    std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[n]);
    if (!buf) return Error::OutOfMemory;
    std::size_t got = QD_TRY_VALUE(readSegment(rt, file, {buf.get(), n}, cut));
    if (got != n) return Error::CorruptSegment;
    const Tail t{{buf.get(), n}, cut, file_size};
    const std::span<const std::uint8_t> b = t.b;

    // A sector lost in the header (or in a trailer's fixed fields): what
    // came before the loss must be the start of one.
    const std::size_t head = magicIs(b, trailer_magic) ? 48 : record_header_size;
    if (auto head_lost = t.firstLost(cut, cut + head)) return startsAHeader(b, std::size_t(*head_lost - cut));

    // The torn shapes without a lost sector end the file inside the record
    // or trailer, so nothing written whole can lie within.
    auto hidesNothing = [&] {
        const std::size_t data = std::size_t(std::min<std::uint64_t>(data_end - cut, n));
        for (std::size_t at = 1; at < data; at++)
            if (intactRecordAt(b, at)) return false;
        return true;
    };
    auto tornShape = [&] {
        if (magicIs(b, record_magic)) {
            std::uint32_t len = loadU32(b, 24);
            if (b[4] != format_version || b[6] != 0 || b[7] != 0 || len > types::max_write_size) return false;
            std::uint64_t extent = record_header_size + len;
            if (extent > left) return hidesNothing();
            return t.lostIn(cut + record_header_size, cut + extent) &&
                   !oneFlipMakesWhole(t, std::size_t(extent));
        }
        if (magicIs(b, trailer_magic)) {
            // A seal writes its trailer last, in one call: nothing follows it.
            if (left > max_trailer_size) return false;
            if (left < 48) return true; // not even its sparse count yet
            std::uint32_t sparse = loadU32(b, 44);
            if (sparse > max_sparse_entries) return false;
            std::uint64_t extent = trailer_fixed_size + 16 * std::uint64_t(sparse);
            std::uint32_t closing = loadU32(b, std::size_t(left - 4));
            if (closing != left) return (left < extent || closing == 0) && hidesNothing();
            // Whole in length: torn only when a sector before its closing
            // length was lost (its closing length's own zero bytes may end
            // the file on a sector boundary).
            return extent == left && t.lostIn(cut + 48, file_size - 4) && hidesNothing();
        }
        return false;
    };
    // Tried last, as it costs a CRC per possible length.
    return tornShape() && !wholeRecordWithDamagedFraming(b);
}

} // namespace

std::uint32_t recordCrc(std::span<const std::uint8_t> header28, std::span<const std::uint8_t> payload) {
    QD_ASSERT(header28.size() == 28);
    return digest::crc32Update(digest::crc32(header28), payload);
}

void encodeHeader(const Header& header, std::span<std::uint8_t, header_size> out) {
    types::Cursor c(out);
    c.bytes(segment_magic);
    c.byte(format_version);
    c.byte(0);
    c.byte(0);
    c.byte(0);
    c.int_(header.database_id);
    c.int_(header.first_global_slot);
    c.bytes(header.previous_segment_digest);
    QD_ASSERT(c.offset == header_size);
}

Result<Header> decodeHeader(std::span<const std::uint8_t, header_size> bytes) {
    if (magicIs(bytes, previous_segment_magic)) return Error::UnsupportedSegmentVersion;
    if (!magicIs(bytes, segment_magic)) return Error::CorruptSegment;
    if (bytes[4] != format_version) return Error::UnsupportedSegmentVersion;
    types::ReadCursor in(bytes.subspan(8));
    Header h;
    h.database_id = in.int_<U128>().value();
    h.first_global_slot = in.int_<std::uint64_t>().value();
    auto prev = in.take(32).value();
    std::copy(prev.begin(), prev.end(), h.previous_segment_digest.begin());
    QD_ASSERT(in.remaining() == 0);
    return h;
}

Result<Header> readHeader(io::Runtime& rt, const io::Fd& file) {
    std::array<std::uint8_t, header_size> bytes{};
    auto got = readSegment(rt, file, bytes, 0);
    if (!got.ok() || got.value() != header_size) return Error::CorruptSegment;
    return decodeHeader(bytes);
}

Result<Header> peekHeader(io::Runtime& rt, const io::Fd& dir, const char* name) {
    io::Fd file = QD_TRY_VALUE(openSegment(rt, dir, name, O_RDONLY));
    return readHeader(rt, file);
}

std::uint64_t bytesRead() { return bytes_read.load(std::memory_order_relaxed); }

std::size_t encodeTrailer(const Trailer& t, std::span<std::uint8_t, max_trailer_size> out) {
    QD_ASSERT(t.sparse_count <= max_sparse_entries);
    types::Cursor c(out);
    c.bytes(trailer_magic);
    c.int_(t.last_global_slot);
    c.int_(t.record_count);
    types::encodeBallot(t.max_promised, c);
    c.int_(t.chosen_through);
    c.int_(t.sparse_count);
    for (std::uint32_t i = 0; i < t.sparse_count; i++) {
        c.int_(t.sparse[i].slot);
        c.int_(t.sparse[i].offset);
    }
    c.bytes(t.segment_digest);
    c.int_(std::uint32_t(trailer_fixed_size + 16 * t.sparse_count));
    QD_ASSERT(c.offset == trailer_fixed_size + 16 * t.sparse_count);
    return c.offset;
}

// ---- Writer ----

Result<Writer> Writer::create(io::Runtime& rt, const io::Fd& dir, const char* name, U128 database_id,
                              std::uint64_t first_global_slot,
                              const digest::Digest& previous_segment_digest) {
    Writer w(rt);
    w.file_ = QD_TRY_VALUE(rt.openFile(&dir, name, O_RDWR | O_CREAT | O_EXCL, 0666));
    std::array<std::uint8_t, header_size> bytes{};
    encodeHeader({database_id, first_global_slot, previous_segment_digest}, bytes);
    // The header is synced here, before the caller syncs the directory: a
    // name that is durable before its header would leave a segment shorter
    // than its header after a crash.
    auto written = rt.writeAll(w.file_, bytes, 0);
    if (written.ok()) written = rt.sync(w.file_);
    if (!written.ok()) {
        w.file_.reset();
        (void)rt.unlink(&dir, name); // made exclusively just now: nothing else is in it
        return written.error();
    }
    w.running_.update(bytes);
    w.end_offset_ = header_size;
    w.first_slot_ = first_global_slot;
    return w;
}

Result<Writer> Writer::adopt(io::Runtime& rt, const io::Fd& dir, const char* name, void* ctx,
                             RecordFn on_record, Status (*before_cut)(void* ctx)) {
    io::Fd file = QD_TRY_VALUE(openSegment(rt, dir, name, O_RDWR));
    Reader reader = QD_TRY_VALUE(Reader::attach(rt, std::move(file)));
    Writer w(rt);
    // The running digest is built from the bytes as they are read, so that
    // a later seal covers exactly the bytes kept and what is appended after.
    std::array<std::uint8_t, header_size> header{};
    std::size_t got = QD_TRY_VALUE(readSegment(rt, reader.file, header, 0));
    if (got != header_size) return Error::CorruptSegment;
    w.running_.update(header);
    std::uint64_t cut = reader.records_end;
    for (;;) {
        std::uint64_t at = reader.offset;
        auto rec = reader.next();
        if (!rec.ok()) {
            cut = at;
            bool torn = QD_TRY_VALUE(tornTail(rt, reader.file, cut, reader.file_size));
            if (!torn) return Error::CorruptSegment;
            break;
        }
        if (!rec.value()) break;
        const Record& r = *rec.value();
        // More records than a segment ever holds is not a file this writer made.
        if (w.record_count_ >= records_per_segment) return Error::CorruptSegment;
        if (on_record) QD_TRY(on_record(ctx, r));
        w.running_.update(r.bytes);
        if (w.record_count_ % sparse_interval == 0 && r.slot != 0) w.addSparse(r.slot, at);
        w.last_slot_ = std::max(w.last_slot_, r.slot);
        w.record_count_++;
    }

    if (before_cut) QD_TRY(before_cut(ctx));
    w.file_ = std::move(reader.file);
    if (cut < reader.file_size) {
        log::write(log::Level::warning,
                   "segment %s: cut %" PRIu64 " bytes from offset %" PRIu64 " after %" PRIu64
                   " records, a tail that was never synced",
                   name, reader.file_size - cut, cut, w.record_count_);
        QD_TRY(rt.truncate(w.file_, cut));
        // The cut must reach the disk before a record is written in its
        // place: were it lost in a power cut that kept the file's new size
        // but not the new bytes, the old remains could read whole again (a
        // torn record whose lost bytes were zeros) where later writes stood.
        QD_TRY(rt.sync(w.file_));
    }
    w.first_slot_ = reader.header.first_global_slot;
    w.end_offset_ = cut;
    w.cut_at_adoption_ = reader.file_size - cut;
    return w;
}

void Writer::addSparse(std::uint64_t slot, std::uint64_t offset) {
    QD_ASSERT(sparse_count_ < max_sparse_entries);
    sparse_[sparse_count_++] = {slot, offset};
}

Status Writer::failOn(Status s) {
    if (!s.ok()) failed_ = true;
    return s;
}

Status Writer::append(std::uint8_t kind, std::uint64_t sequence, std::uint64_t slot,
                      std::span<const std::uint8_t> payload) {
    if (failed_) return Error::StorageFailed;
    QD_ASSERT(!sealed_);
    QD_ASSERT(!full());
    QD_ASSERT(payload.size() <= types::max_write_size);
    std::array<std::uint8_t, max_record_size> buf{};
    types::Cursor c(buf);
    c.bytes(record_magic);
    c.byte(format_version);
    c.byte(kind);
    c.int_(std::uint16_t(0));
    c.int_(sequence);
    c.int_(slot);
    c.int_(std::uint32_t(payload.size()));
    QD_ASSERT(c.offset == 28);
    c.int_(recordCrc(c.written(), payload));
    c.bytes(payload);
    QD_ASSERT(c.offset == record_header_size + payload.size());

    QD_TRY(failOn(rt_->writeAll(file_, c.written(), end_offset_)));
    if (record_count_ % sparse_interval == 0 && slot != 0) addSparse(slot, end_offset_);
    running_.update(c.written());
    end_offset_ += c.offset;
    record_count_++;
    last_slot_ = std::max(last_slot_, slot);
    return okStatus();
}

void Writer::observePromise(const protocol::Ballot& ballot) {
    if (ballot > max_promised_) max_promised_ = ballot;
}

Status Writer::sync() {
    if (failed_) return Error::StorageFailed;
    return failOn(rt_->sync(file_));
}

Result<digest::Digest> Writer::seal(std::uint64_t chosen_through) {
    if (failed_) return Error::StorageFailed;
    QD_ASSERT(!sealed_);
    Trailer t;
    t.last_global_slot = last_slot_;
    t.record_count = record_count_;
    t.max_promised = max_promised_;
    t.chosen_through = chosen_through;
    t.sparse_count = sparse_count_;
    std::copy(sparse_.begin(), sparse_.begin() + sparse_count_, t.sparse.begin());
    std::array<std::uint8_t, max_trailer_size> buf{};
    std::size_t len = encodeTrailer(t, buf);
    std::size_t covered = len - 36; // everything before the digest field
    running_.update({buf.data(), covered});
    digest::Digest d = running_.finish();
    std::copy(d.begin(), d.end(), buf.begin() + covered);
    QD_TRY(failOn(rt_->writeAll(file_, {buf.data(), len}, end_offset_)));
    QD_TRY(failOn(rt_->sync(file_)));
    end_offset_ += len;
    sealed_ = true;
    return d;
}

// ---- Reader ----

Result<Reader> Reader::open(io::Runtime& rt, const io::Fd& dir, const char* name) {
    io::Fd file = QD_TRY_VALUE(openSegment(rt, dir, name, O_RDONLY));
    return attach(rt, std::move(file));
}

Result<Reader> Reader::attach(io::Runtime& rt, io::Fd file) {
    Reader r;
    r.rt_ = &rt;
    r.window_.reset(new (std::nothrow) std::uint8_t[verify_chunk]);
    if (!r.window_) return Error::OutOfMemory;
    r.file = std::move(file);
    r.header = QD_TRY_VALUE(readHeader(rt, r.file));
    auto size = rt.size(r.file);
    if (!size.ok()) return Error::CorruptSegment;
    r.file_size = size.value();
    r.records_end = r.file_size;
    r.offset = header_size;
    return r;
}

Result<Reader> Reader::openSealed(io::Runtime& rt, const io::Fd& dir, const char* name, bool verify_digest) {
    Reader r = QD_TRY_VALUE(open(rt, dir, name));
    std::uint64_t size = r.file_size;
    if (size < min_sealed_size) return Error::CorruptSegment;

    std::array<std::uint8_t, 4> tail{};
    auto got = readSegment(rt, r.file, tail, size - 4);
    if (!got.ok() || got.value() != 4) return Error::CorruptSegment;
    std::uint32_t trailer_len = loadU32(tail, 0);
    if (trailer_len < trailer_fixed_size || trailer_len > max_trailer_size) return Error::CorruptSegment;
    if (size < std::uint64_t(trailer_len) + header_size) return Error::CorruptSegment;

    std::array<std::uint8_t, max_trailer_size> buf{};
    std::uint64_t trailer_at = size - trailer_len;
    got = readSegment(rt, r.file, {buf.data(), trailer_len}, trailer_at);
    if (!got.ok() || got.value() != trailer_len) return Error::CorruptSegment;
    if (!magicIs(buf, trailer_magic)) return Error::CorruptSegment;

    types::ReadCursor in(std::span<const std::uint8_t>(buf.data(), trailer_len).subspan(4));
    Trailer t;
    t.last_global_slot = in.int_<std::uint64_t>().value();
    t.record_count = in.int_<std::uint64_t>().value();
    t.max_promised = types::decodeBallot(in).value();
    t.chosen_through = in.int_<std::uint64_t>().value();
    t.sparse_count = in.int_<std::uint32_t>().value();
    if (t.sparse_count > max_sparse_entries) return Error::CorruptSegment;
    if (std::uint64_t(16) * t.sparse_count != trailer_len - trailer_fixed_size) return Error::CorruptSegment;
    for (std::uint32_t i = 0; i < t.sparse_count; i++) {
        t.sparse[i].slot = in.int_<std::uint64_t>().value();
        t.sparse[i].offset = in.int_<std::uint64_t>().value();
    }
    auto d = in.take(32).value();
    std::copy(d.begin(), d.end(), t.segment_digest.begin());
    t.trailer_len = in.int_<std::uint32_t>().value();
    QD_ASSERT(in.remaining() == 0 && t.trailer_len == trailer_len);

    if (verify_digest) {
        digest::Sha256 sha;
        if (!hashPrefix(rt, r.file, size - 36, sha).ok()) return Error::CorruptSegment;
        if (sha.finish() != t.segment_digest) return Error::CorruptSegment;
    }
    r.records_end = trailer_at;
    r.trailer = t;
    return r;
}

Result<std::span<const std::uint8_t>> Reader::fetch(std::uint64_t at, std::size_t n) {
    QD_ASSERT(n <= verify_chunk);
    if (at < window_start_ || at + n > window_start_ + window_len_) {
        if (at > records_end || records_end - at < n) return Error::CorruptSegment;
        std::size_t want = std::size_t(std::min<std::uint64_t>(verify_chunk, records_end - at));
        auto got = readSegment(*rt_, file, {window_.get(), want}, at);
        window_start_ = at;
        window_len_ = got.ok() ? got.value() : 0;
        if (window_len_ < n) return Error::CorruptSegment;
    }
    return std::span<const std::uint8_t>(window_.get() + (at - window_start_), n);
}

Result<std::optional<Record>> Reader::next() {
    if (offset == records_end) return std::optional<Record>();
    if (offset > records_end || records_end - offset < record_header_size) return Error::CorruptSegment;
    std::span<const std::uint8_t> head = QD_TRY_VALUE(fetch(offset, record_header_size));
    if (!magicIs(head, record_magic)) return Error::CorruptSegment;
    if (head[4] != format_version) return Error::UnsupportedSegmentVersion;

    types::ReadCursor in(head.subspan(5));
    Record rec;
    rec.kind = in.byte().value();
    std::uint16_t reserved = in.int_<std::uint16_t>().value();
    rec.sequence = in.int_<std::uint64_t>().value();
    rec.slot = in.int_<std::uint64_t>().value();
    std::uint32_t payload_len = in.int_<std::uint32_t>().value();
    std::uint32_t crc = in.int_<std::uint32_t>().value();
    QD_ASSERT(in.remaining() == 0);
    if (reserved != 0 || payload_len > types::max_write_size) return Error::CorruptSegment;
    if (std::uint64_t(payload_len) > records_end - offset - record_header_size) return Error::CorruptSegment;

    // Header and payload as one span, so that a refill for the payload
    // cannot move the header out from under it.
    std::span<const std::uint8_t> whole = QD_TRY_VALUE(fetch(offset, record_header_size + payload_len));
    std::span<const std::uint8_t> payload = whole.subspan(record_header_size);
    if (recordCrc(whole.first(28), payload) != crc) return Error::CorruptSegment;
    rec.payload = payload;
    rec.bytes = whole;
    offset += record_header_size + payload_len;
    return std::optional<Record>(rec);
}

} // namespace quend::segment
