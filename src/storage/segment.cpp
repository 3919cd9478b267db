#include "storage/segment.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace quend::segment {

namespace {

inline constexpr std::size_t verify_chunk = 64 * 1024;

bool magicIs(std::span<const std::uint8_t> bytes, const std::array<std::uint8_t, 4>& magic) {
    return bytes.size() >= 4 && std::memcmp(bytes.data(), magic.data(), 4) == 0;
}

std::uint32_t loadU32(std::span<const std::uint8_t> bytes, std::size_t at) {
    types::ReadCursor in(bytes.subspan(at, 4));
    return in.int_<std::uint32_t>().value();
}

// Feeds the file's first `length` bytes to `sha`, read in 64 KiB chunks.
Status hashPrefix(io::Runtime& rt, const io::Fd& file, std::uint64_t length, digest::Sha256& sha) {
    std::unique_ptr<std::uint8_t[]> chunk(new (std::nothrow) std::uint8_t[verify_chunk]);
    if (!chunk) return Error::OutOfMemory;
    for (std::uint64_t at = 0; at < length;) {
        std::size_t want = std::size_t(std::min<std::uint64_t>(verify_chunk, length - at));
        std::size_t got = QD_TRY_VALUE(rt.readAt(file, {chunk.get(), want}, at));
        if (got != want) return Error::CorruptSegment;
        sha.update({chunk.get(), want});
        at += want;
    }
    return okStatus();
}

// Whether the record that failed to read at `cut` was torn by a crash: it
// reaches past the end of the file, or it is the start of a trailer that
// was being written when the process stopped. A whole record that failed
// its checks is corruption (false).
Result<bool> recordTouchesEof(io::Runtime& rt, const io::Fd& file, std::uint64_t cut,
                              std::uint64_t file_size) {
    QD_ASSERT(cut <= file_size);
    std::uint64_t left = file_size - cut;
    if (left < record_header_size) return true;
    std::array<std::uint8_t, record_header_size> head{};
    std::size_t got = QD_TRY_VALUE(rt.readAt(file, head, cut));
    if (got != head.size()) return true;
    // A sealed segment's trailer follows its last record. A tail that
    // begins as a trailer, is no longer than one and yet did not open as a
    // sealed segment is a trailer whose write did not finish.
    if (magicIs(head, trailer_magic) && left <= max_trailer_size) return true;
    std::uint32_t payload_len = loadU32(head, 24);
    return record_header_size + std::uint64_t(payload_len) > left;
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
    auto got = rt.readAt(file, bytes, 0);
    if (!got.ok() || got.value() != header_size) return Error::CorruptSegment;
    return decodeHeader(bytes);
}

Result<Header> peekHeader(io::Runtime& rt, const io::Fd& dir, const char* name) {
    auto file = rt.openFile(&dir, name, O_RDONLY);
    if (!file.ok()) return Error::CorruptSegment;
    return readHeader(rt, file.value());
}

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

Result<Writer> Writer::adopt(io::Runtime& rt, const io::Fd& dir, const char* name) {
    Reader reader = QD_TRY_VALUE(Reader::open(rt, dir, name));
    Writer w(rt);
    std::uint64_t cut = reader.records_end;
    for (;;) {
        std::uint64_t at = reader.offset;
        auto rec = reader.next();
        if (!rec.ok()) {
            cut = at;
            bool torn = QD_TRY_VALUE(recordTouchesEof(rt, reader.file, cut, reader.file_size));
            if (!torn) return Error::CorruptSegment;
            break;
        }
        if (!rec.value()) break;
        const Record& r = *rec.value();
        // More records than a segment ever holds is not a file this writer made.
        if (w.record_count_ >= records_per_segment) return Error::CorruptSegment;
        if (w.record_count_ % sparse_interval == 0 && r.slot != 0) w.addSparse(r.slot, at);
        w.last_slot_ = std::max(w.last_slot_, r.slot);
        w.record_count_++;
    }
    reader.close();

    w.file_ = QD_TRY_VALUE(rt.openFile(&dir, name, O_RDWR));
    QD_TRY(rt.truncate(w.file_, cut));
    // The running digest restarts over exactly the bytes kept, so that a
    // later seal covers them and what is appended after them.
    QD_TRY(hashPrefix(rt, w.file_, cut, w.running_));
    Header h = QD_TRY_VALUE(readHeader(rt, w.file_));
    w.first_slot_ = h.first_global_slot;
    w.end_offset_ = cut;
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
    Reader r;
    r.rt_ = &rt;
    r.window_.reset(new (std::nothrow) std::uint8_t[verify_chunk]);
    if (!r.window_) return Error::OutOfMemory;
    auto file = rt.openFile(&dir, name, O_RDONLY);
    if (!file.ok()) return Error::CorruptSegment;
    r.file = std::move(file.value());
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
    auto got = rt.readAt(r.file, tail, size - 4);
    if (!got.ok() || got.value() != 4) return Error::CorruptSegment;
    std::uint32_t trailer_len = loadU32(tail, 0);
    if (trailer_len < trailer_fixed_size || trailer_len > max_trailer_size) return Error::CorruptSegment;
    if (size < std::uint64_t(trailer_len) + header_size) return Error::CorruptSegment;

    std::array<std::uint8_t, max_trailer_size> buf{};
    std::uint64_t trailer_at = size - trailer_len;
    got = rt.readAt(r.file, {buf.data(), trailer_len}, trailer_at);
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
        auto got = rt_->readAt(file, {window_.get(), want}, at);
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
    offset += record_header_size + payload_len;
    return std::optional<Record>(rec);
}

} // namespace quend::segment
