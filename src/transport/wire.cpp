/*
 * Provides the buffered byte streams every connection reads and writes through, the
 * length-prefixed frame format and the fixed layouts of the handshake, enrollment and snapshot
 * messages. A Reader pulls from a ReadFn into its buffer and hands bytes out through readSome and
 * readExact. A Writer collects bytes and passes them to a WriteFn on flush or overflow; plain
 * sockets and other transports are plugged in through the ctx pointer. A frame is read as
 * readFrameHeader, then readFrameBody on the same reader, and its 4-byte length counts the kind
 * byte plus the body. Each message decoder checks the body's size before reading fields, which is
 * what lets must assert.
 */
#include "transport/wire.h"

#include <cstring>
#include <new>

#include "paxos/src/types.h"
#include "platform/io_net.h"

namespace quend::wire {

namespace {

using types::Cursor;
using types::ReadCursor;

// ctx is the PlainSocket given to plainReader or plainWriter; its runtime and socket go to the io
// layer unchanged.
Result<std::size_t> socketRead(void* ctx, std::span<std::uint8_t> out) {
    auto* s = static_cast<PlainSocket*>(ctx);
    return io::recvSome(*s->runtime, *s->socket, out);
}

Status socketWrite(void* ctx, std::span<const std::uint8_t> bytes) {
    auto* s = static_cast<PlainSocket*>(ctx);
    return io::sendAll(*s->runtime, *s->socket, bytes);
}

// One call of the source; the end of input is 0 whichever way the source
// reports it.
Result<std::size_t> pull(Reader& r, std::span<std::uint8_t> out) {
    // Mapping EndOfStream to 0 lets readSome and readExact treat an orderly end from any source
    // alike; every other error passes through.
    auto n = r.read(r.ctx, out);
    if (!n.ok()) {
        if (n.error() == Error::EndOfStream) return std::size_t(0);
        return n.error();
    }
    QD_ASSERT(*n <= out.size());
    return *n;
}

// Every body decoder reads fixed-layout fields from a length it has already
// checked, so a short read here is a broken invariant, not bad input.
template <class T> T must(Result<T> r) {
    QD_ASSERT(r.ok());
    return std::move(r).value();
}

// The caller's size check guarantees the take succeeds; the copy fills the whole digest.
void readDigest(ReadCursor& in, digest::Digest& out) {
    auto bytes = must(in.take(out.size()));
    std::memcpy(out.data(), bytes.data(), out.size());
}

} // namespace

// ---- Buffered streams --------------------------------------------------

Reader makeReader(void* ctx, ReadFn fn, std::span<std::uint8_t> buffer) {
    QD_ASSERT(fn != nullptr);
    return Reader{ctx, fn, buffer, 0, 0};
}

Writer makeWriter(void* ctx, WriteFn fn, std::span<std::uint8_t> buffer) {
    QD_ASSERT(fn != nullptr);
    return Writer{ctx, fn, buffer, 0};
}

// Buffered bytes are served first, and the source is called only once the buffer is empty. With 10
// bytes buffered, a 100-byte request returns 10; readExact loops for the rest.
Result<std::size_t> readSome(Reader& r, std::span<std::uint8_t> out) {
    QD_ASSERT(r.start <= r.end && r.end <= r.buffer.size());
    // An empty request returns 0 without calling the source.
    if (out.empty()) return std::size_t(0);
    if (r.start == r.end) {
        // Large reads skip the buffer rather than copying through it.
        if (out.size() >= r.buffer.size()) return pull(r, out);
        // Reset before the pull, so a failing or empty pull leaves the reader empty rather than
        // holding stale offsets.
        r.start = r.end = 0;
        r.end = QD_TRY_VALUE(pull(r, r.buffer));
        if (r.end == 0) return std::size_t(0);
    }
    std::size_t n = std::min(out.size(), r.end - r.start);
    std::memcpy(out.data(), r.buffer.data() + r.start, n);
    r.start += n;
    return n;
}

// A source that ends part way gives EndOfStream; the bytes already copied into out stay consumed.
Status readExact(Reader& r, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        std::size_t n = QD_TRY_VALUE(readSome(r, out.subspan(done)));
        if (n == 0) return Error::EndOfStream;
        done += n;
    }
    return okStatus();
}

// Bytes that fit are only copied. Otherwise the buffer is flushed first, which keeps the order.
// Data at least a buffer long then goes straight to the sink, and shorter data starts a fresh
// buffer. Example: a 64 KiB buffer holding 60 KiB and a 10 KiB write flushes 60 KiB, then holds 10
// KiB.
Status write(Writer& w, std::span<const std::uint8_t> bytes) {
    QD_ASSERT(w.used <= w.buffer.size());
    if (bytes.size() <= w.buffer.size() - w.used) {
        if (!bytes.empty()) std::memcpy(w.buffer.data() + w.used, bytes.data(), bytes.size());
        w.used += bytes.size();
        return okStatus();
    }
    QD_TRY(flush(w));
    if (bytes.size() >= w.buffer.size()) return w.write(w.ctx, bytes);
    std::memcpy(w.buffer.data(), bytes.data(), bytes.size());
    w.used = bytes.size();
    return okStatus();
}

Status flush(Writer& w) {
    // With nothing buffered the sink is not called.
    if (w.used == 0) return okStatus();
    std::size_t n = w.used;
    // The buffered bytes count as gone either way: after a failed write the
    // connection is abandoned, never retried.
    w.used = 0;
    return w.write(w.ctx, w.buffer.first(n));
}

// The reader keeps a pointer to s, so s must stay where it is while the reader is in use.
Reader plainReader(PlainSocket& s, std::span<std::uint8_t> buffer) {
    QD_ASSERT(s.runtime && s.socket);
    return makeReader(&s, socketRead, buffer);
}

Writer plainWriter(PlainSocket& s, std::span<std::uint8_t> buffer) {
    QD_ASSERT(s.runtime && s.socket);
    return makeWriter(&s, socketWrite, buffer);
}

// ---- Owned bytes -------------------------------------------------------

Result<Bytes> allocBytes(std::size_t size) {
    Bytes b;
    // A zero size is a valid empty Bytes with no allocation, which is what a frame with an empty
    // body gets.
    if (size == 0) return b;
    // The nothrow form turns a failed allocation into OutOfMemory instead of an exception.
    b.data.reset(new (std::nothrow) std::uint8_t[size]);
    if (!b.data) return Error::OutOfMemory;
    b.size = size;
    return b;
}

// ---- Frames ------------------------------------------------------------

bool validKind(std::uint8_t kind) { return kind >= 1 && kind <= 30; }

// The length field is body_len + 1 because it counts the kind byte: a 31-byte hello body is
// written with length 32, in a 5-byte header.
std::array<std::uint8_t, header_size> encodeFrameHeader(FrameKind kind, std::uint32_t body_len) {
    QD_ASSERT(body_len <= max_body_len);
    QD_ASSERT(validKind(std::uint8_t(kind)));
    std::array<std::uint8_t, header_size> h{};
    Cursor c(h);
    c.int_<std::uint32_t>(body_len + 1);
    c.byte(std::uint8_t(kind));
    QD_ASSERT(c.offset == header_size);
    return h;
}

Status writeFrame(Writer& w, FrameKind kind, std::span<const std::uint8_t> body) {
    // A body of max_frame_length - 1 bytes still fits, since its length field then equals
    // max_frame_length, which readFrameHeader accepts.
    if (body.size() >= max_frame_length) return Error::FrameTooLarge;
    auto header = encodeFrameHeader(kind, std::uint32_t(body.size()));
    QD_TRY(write(w, header));
    return write(w, body);
}

Result<FrameHeader> readFrameHeader(Reader& r) {
    std::uint8_t length_bytes[4];
    QD_TRY(readExact(r, length_bytes));
    ReadCursor in(length_bytes);
    std::uint32_t length = must(in.int_<std::uint32_t>());
    // The length is judged before the kind byte is read, so an oversized
    // announcement costs nothing more than these four bytes.
    if (length == 0) return Error::InvalidFrame;
    if (length > max_frame_length) return Error::FrameTooLarge;
    std::uint8_t kind = 0;
    QD_TRY(readExact(r, {&kind, 1}));
    if (!validKind(kind)) return Error::InvalidFrame;
    // The returned body_len leaves out the kind byte that has already been consumed.
    FrameHeader h{length - 1, FrameKind(kind)};
    QD_ASSERT(h.body_len <= max_body_len);
    return h;
}

// Must follow readFrameHeader on the same reader. The whole body is allocated before reading, and
// a short stream gives EndOfStream, dropping the allocation.
Result<Bytes> readFrameBody(Reader& r, const FrameHeader& header) {
    QD_ASSERT(header.body_len <= max_body_len);
    Bytes body = QD_TRY_VALUE(allocBytes(header.body_len));
    QD_TRY(readExact(r, body.span()));
    return body;
}

Result<Bytes> frameAlloc(FrameKind kind, std::initializer_list<std::span<const std::uint8_t>> pieces) {
    std::size_t total = 0;
    for (auto piece : pieces) {
        // Comparing against the remaining room rather than adding first keeps total from
        // overflowing on huge pieces.
        if (piece.size() > max_body_len - total) return Error::FrameTooLarge;
        total += piece.size();
    }
    // One allocation holds the header, then the pieces, the layout writeSerializedFrame expects.
    Bytes frame = QD_TRY_VALUE(allocBytes(header_size + total));
    auto header = encodeFrameHeader(kind, std::uint32_t(total));
    std::memcpy(frame.data.get(), header.data(), header_size);
    std::size_t at = header_size;
    for (auto piece : pieces) {
        if (!piece.empty()) std::memcpy(frame.data.get() + at, piece.data(), piece.size());
        at += piece.size();
    }
    QD_ASSERT(at == frame.size);
    return frame;
}

// ---- Messages ----------------------------------------------------------

std::array<std::uint8_t, hello_size> Hello::encode() const {
    // The fields take 2 + 1 + 4 + 16 + 8 = 31 bytes in this order, checked against hello_size by
    // the assert below.
    QD_ASSERT(std::uint8_t(kind) <= 2);
    std::array<std::uint8_t, hello_size> out{};
    Cursor c(out);
    c.int_<std::uint16_t>(version);
    c.byte(std::uint8_t(kind));
    c.int_<std::uint32_t>(node_id);
    c.int_<unsigned __int128>(database_id);
    c.int_<std::uint64_t>(configuration_id);
    QD_ASSERT(c.offset == hello_size);
    return out;
}

Result<Hello> Hello::decode(std::span<const std::uint8_t> body) {
    if (body.size() != hello_size) return Error::InvalidFrame;
    ReadCursor in(body);
    Hello h;
    h.version = must(in.int_<std::uint16_t>());
    std::uint8_t kind = must(in.byte());
    h.node_id = must(in.int_<std::uint32_t>());
    h.database_id = must(in.int_<unsigned __int128>());
    h.configuration_id = must(in.int_<std::uint64_t>());
    QD_ASSERT(in.remaining() == 0);
    // The fields are decoded before the version and kind are judged; any other version or a kind
    // above 2 is InvalidFrame.
    if (h.version != protocol_version || kind > 2) return Error::InvalidFrame;
    h.kind = ConnectionKind(kind);
    return h;
}

Result<EnrollmentRequest> EnrollmentRequest::decode(std::span<const std::uint8_t> body) {
    // The fixed part is the 32-byte secret, node id, database id and CSR length, 32 + 4 + 16 + 4 =
    // 56 bytes. The CSR must be 1 to max_csr_len bytes and fill the rest exactly, so trailing
    // bytes are refused.
    if (body.size() < enrollment_request_fixed) return Error::InvalidFrame;
    ReadCursor in(body);
    auto secret = must(in.take(32));
    std::uint32_t node_id = must(in.int_<std::uint32_t>());
    unsigned __int128 database_id = must(in.int_<unsigned __int128>());
    std::uint32_t n = must(in.int_<std::uint32_t>());
    QD_ASSERT(in.offset == enrollment_request_fixed);
    if (n == 0 || n > max_csr_len || in.remaining() != n) return Error::InvalidFrame;
    // Zero node or database ids are refused even when the sizes are right.
    if (node_id == 0 || database_id == 0) return Error::InvalidFrame;
    EnrollmentRequest r{secret.first<32>(), node_id, database_id, must(in.take(n))};
    QD_ASSERT(in.remaining() == 0 && r.csr.size() == n);
    return r;
}

Result<std::span<const std::uint8_t>> EnrollmentResponse::encode(std::span<std::uint8_t> out) const {
    QD_ASSERT(out.size() >= max_enrollment_response_len);
    Cursor c(out);
    // A refusal is the status byte alone and must carry no certificate.
    if (status == EnrollmentStatus::refused) {
        if (!certificate.empty()) return Error::InvalidFrame;
        c.byte(std::uint8_t(EnrollmentStatus::refused));
        return c.written();
    }
    QD_ASSERT(status == EnrollmentStatus::ok);
    // An ok answer needs a non-empty certificate within max_certificate_len and non-zero ids.
    if (certificate.empty() || certificate.size() > max_certificate_len) return Error::InvalidFrame;
    if (node_id == 0 || database_id == 0 || configuration_id == 0) return Error::InvalidFrame;
    c.byte(std::uint8_t(EnrollmentStatus::ok));
    c.int_<std::uint32_t>(node_id);
    c.int_<unsigned __int128>(database_id);
    c.int_<std::uint64_t>(configuration_id);
    c.bytes(registry_digest);
    QD_ASSERT(c.offset == enrollment_response_fixed);
    // The certificate follows the fixed part with no length prefix, so its length is whatever
    // remains of the body.
    c.bytes(certificate);
    QD_ASSERT(c.offset == enrollment_response_fixed + certificate.size());
    return c.written();
}

Result<std::array<std::uint8_t, snapshot_begin_size>> SnapshotBegin::encode() const {
    // A zero anchor slot, database size or page size is refused here, and decode refuses the same
    // values, so neither side produces or accepts them.
    if (anchor_slot == 0 || db_size == 0 || sqlite_page_size == 0) return Error::InvalidFrame;
    std::array<std::uint8_t, snapshot_begin_size> out{};
    Cursor c(out);
    c.int_<std::uint64_t>(configuration_id);
    c.int_<std::uint64_t>(anchor_slot);
    c.bytes(history_hash);
    c.int_<std::uint64_t>(db_size);
    c.bytes(image_sha256);
    c.int_<std::uint32_t>(sqlite_page_size);
    c.int_<std::uint64_t>(last_data_slot);
    c.int_<unsigned __int128>(last_batch_id);
    c.bytes(last_chain);
    c.bytes(registry_digest);
    QD_ASSERT(c.offset == snapshot_begin_size);
    return out;
}

Result<SnapshotBegin> SnapshotBegin::decode(std::span<const std::uint8_t> body) {
    if (body.size() != snapshot_begin_size) return Error::InvalidFrame;
    ReadCursor in(body);
    SnapshotBegin s;
    s.configuration_id = must(in.int_<std::uint64_t>());
    s.anchor_slot = must(in.int_<std::uint64_t>());
    readDigest(in, s.history_hash);
    s.db_size = must(in.int_<std::uint64_t>());
    readDigest(in, s.image_sha256);
    s.sqlite_page_size = must(in.int_<std::uint32_t>());
    s.last_data_slot = must(in.int_<std::uint64_t>());
    s.last_batch_id = must(in.int_<unsigned __int128>());
    readDigest(in, s.last_chain);
    readDigest(in, s.registry_digest);
    QD_ASSERT(in.remaining() == 0);
    if (s.anchor_slot == 0 || s.db_size == 0 || s.sqlite_page_size == 0) return Error::InvalidFrame;
    return s;
}

// Only promise, accept and commit carry a log entry; for a promise it is the value previously
// accepted.
std::optional<digest::Digest> envelopePayloadHash(const Envelope& envelope) {
    const replicated_log::EntryType* entry = nullptr;
    const auto& m = envelope.message;
    switch (m.kind) {
    case protocol::MessageKind::promise:
        entry = &m.promise.accepted.value;
        break;
    case protocol::MessageKind::accept:
        entry = &m.accept.value;
        break;
    case protocol::MessageKind::commit:
        entry = &m.commit.value;
        break;
    default:
        return std::nullopt;
    }
    // A stop entry, or any command other than a transaction batch, has no payload hash to give.
    if (entry->isStop() || entry->command.kind != command::Kind::transaction_batch) return std::nullopt;
    return entry->command.transaction_batch.payload_hash;
}

} // namespace quend::wire
