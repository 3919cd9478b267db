/*
 * Tests the frame layer and the message codecs built on it, by driving them with in-memory byte
 * sources and sinks and, once, a real Unix socket pair. A Reader or Writer is made from an opaque
 * context pointer plus a static callback, so each helper struct passes `this` as that context and
 * the callback casts it back. Frame tests check header validation, how many bytes the reader
 * consumes, writer buffering and size limits. Codec tests compare fixed little-endian byte layouts
 * in both directions and list which field values each decoder or encoder refuses. A seeded fuzz
 * loop ends the file.
 */
#include "transport/wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <random>
#include <vector>

#include "platform/io_net.h"
#include "support/byte_builder.h"

namespace quend::wire {
namespace {

using Buf = std::vector<std::uint8_t>;

// A byte source over memory that hands out at most `chunk` bytes per call
// and counts what it handed out, so a test can see how far a reader read.
struct MemSource {
    // The whole input; `at` indexes into it.
    Buf bytes;
    // Read cursor, and also the count of bytes handed out so far, which the header tests compare
    // with the expected consumption.
    std::size_t at = 0;
    // Largest count returned by one call; SIZE_MAX means no limit, while 1 forces a reader to
    // gather a header across several calls.
    std::size_t chunk = SIZE_MAX;

    // Returns the smallest of the space offered, the bytes left and `chunk`; for example, out of
    // 4, 8 bytes left and chunk 1 gives 1. Once the input is used up it returns 0, which the
    // truncation tests expect the reader to report as EndOfStream.
    static Result<std::size_t> read(void* ctx, std::span<std::uint8_t> out) {
        auto* s = static_cast<MemSource*>(ctx);
        std::size_t n = std::min({out.size(), s->bytes.size() - s->at, s->chunk});
        // Skipped when n is 0, because an empty span may have a null data pointer and memcpy must
        // not receive one, even with a zero length.
        if (n > 0) std::memcpy(out.data(), s->bytes.data() + s->at, n);
        s->at += n;
        return n;
    }
    // No buffer: every byte the reader takes is a byte it asked for.
    Reader unbuffered() { return makeReader(this, read, {}); }
};

// Keeps every byte written and counts the calls, so a test can tell exactly when the writer's
// buffer reached the sink.
struct MemSink {
    Buf bytes;
    std::size_t calls = 0;
    static Status write(void* ctx, std::span<const std::uint8_t> b) {
        auto* s = static_cast<MemSink*>(ctx);
        s->bytes.insert(s->bytes.end(), b.begin(), b.end());
        s->calls++;
        return okStatus();
    }
};

// Counts bytes without keeping them, for the 64 MiB frames.
struct CountSink {
    // Only a running total, so a maximum-size frame can be written without storing a second 64 MiB
    // copy.
    std::size_t total = 0;
    static Status write(void* ctx, std::span<const std::uint8_t> b) {
        static_cast<CountSink*>(ctx)->total += b.size();
        return okStatus();
    }
};

using support::ByteBuilder;
using support::bytesOf;
using support::hashOf;

// Builds the 5-byte frame header: a little-endian u32 length that counts the kind byte as well as
// the body, then the kind byte.
Buf header(std::uint32_t length, std::uint8_t kind) { return ByteBuilder().u32(length).u8(kind).bytes; }

// ---- Frame header --------------------------------------------------------

TEST(WireFrame, HeaderTable) {
    // `consumed` shows where validation stops: length errors are raised after the 4 length bytes,
    // before the kind byte is read, while kind errors come after all 5.
    struct Case {
        std::uint32_t length;
        std::uint8_t kind;
        Error error; // Error{} with ok
        bool ok;
        std::size_t consumed; // bytes the reader took
    };
    // Length 67108864 is the largest accepted and one more is FrameTooLarge; length 0 is
    // InvalidFrame because the length must at least cover the kind byte; valid kinds are 1 to 30.
    const Case cases[] = {
        {1, 1, {}, true, 5},
        {32, 1, {}, true, 5},
        {67108864, 2, {}, true, 5},
        {67108864, 30, {}, true, 5},
        {2, 29, {}, true, 5},
        {2, 30, {}, true, 5},
        {67108865, 2, Error::FrameTooLarge, false, 4},
        {0xFFFFFFFFu, 2, Error::FrameTooLarge, false, 4},
        {0, 1, Error::InvalidFrame, false, 4},
        {1, 0, Error::InvalidFrame, false, 5},
        {1, 31, Error::InvalidFrame, false, 5},
        {1, 255, Error::InvalidFrame, false, 5},
    };
    for (const auto& c : cases) {
        MemSource src{header(c.length, c.kind)};
        // With an unbuffered reader, `at` reaching 6 would mean the header read went past its 5
        // bytes into the body.
        src.bytes.push_back(0xAA); // a body byte that must never be touched
        Reader r = src.unbuffered();
        auto h = readFrameHeader(r);
        ASSERT_EQ(h.ok(), c.ok) << c.length << "/" << int(c.kind);
        if (c.ok) {
            // The body length excludes the kind byte, so a length of 32 gives a body_len of 31,
            // and a length of 1 gives an empty body.
            EXPECT_EQ(h->body_len, c.length - 1);
            EXPECT_EQ(std::uint8_t(h->kind), c.kind);
        } else {
            EXPECT_EQ(h.error(), c.error) << c.length << "/" << int(c.kind);
        }
        EXPECT_EQ(src.at, c.consumed) << c.length << "/" << int(c.kind);
    }
}

TEST(WireFrame, EveryKindByte) {
    // Length 1 (an empty body) keeps the length check out of the way, so each of the 256 kind
    // bytes is tested on its own, and readFrameHeader must agree with validKind on every one.
    for (int k = 0; k < 256; k++) {
        MemSource src{header(1, std::uint8_t(k))};
        Reader r = src.unbuffered();
        auto h = readFrameHeader(r);
        EXPECT_EQ(h.ok(), k >= 1 && k <= 30) << k;
        EXPECT_EQ(validKind(std::uint8_t(k)), k >= 1 && k <= 30);
    }
}

TEST(WireFrame, InputEndingInsideAFrame) {
    // Every cut from 0 (empty input) to 4 leaves an incomplete header, and each must give
    // EndOfStream, not InvalidFrame.
    for (std::size_t cut = 0; cut < 5; cut++) {
        MemSource src{header(3, 11)};
        src.bytes.resize(cut);
        Reader r = src.unbuffered();
        auto h = readFrameHeader(r);
        ASSERT_FALSE(h.ok());
        EXPECT_EQ(h.error(), Error::EndOfStream) << cut;
    }
    // A length of 4 announces a 3-byte body, but only 2 bytes follow, so the header reads cleanly
    // and the body read fails.
    MemSource src{header(4, 11)};
    src.bytes.insert(src.bytes.end(), {1, 2});
    Reader r = src.unbuffered();
    auto h = readFrameHeader(r);
    ASSERT_TRUE(h.ok());
    auto body = readFrameBody(r, *h);
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error(), Error::EndOfStream);
}

TEST(WireFrame, ReaderErrorsPassThrough) {
    struct Failing {
        static Result<std::size_t> read(void*, std::span<std::uint8_t>) { return Error::ConnectionAborted; }
    };
    std::uint8_t buf[16];
    // The context is null because Failing never uses it; the test checks that the callback's own
    // error reaches the caller unchanged, not mapped to EndOfStream.
    Reader r = makeReader(nullptr, Failing::read, buf);
    auto h = readFrameHeader(r);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error(), Error::ConnectionAborted);
}

TEST(WireFrame, EmptyBodyFrame) {
    MemSink sink;
    std::uint8_t wbuf[64];
    Writer w = makeWriter(&sink, MemSink::write, wbuf);
    // snapshot_end is kind 10 here, and an empty body gives a frame of just the 5 header bytes,
    // length 1.
    ASSERT_TRUE(writeFrame(w, FrameKind::snapshot_end, {}).ok());
    ASSERT_TRUE(flush(w).ok());
    EXPECT_EQ(sink.bytes, header(1, 10));

    MemSource src{sink.bytes};
    Reader r = src.unbuffered();
    auto h = readFrameHeader(r);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->body_len, 0u);
    auto body = readFrameBody(r, *h);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body->size, 0u);
    // An empty body comes back with a null data pointer and size 0.
    EXPECT_EQ(body->data, nullptr);
}

TEST(WireFrame, GoldenBytesBothWays) {
    const Buf body = {'{', '}', 'x'};
    // Length 4 is the 3 body bytes plus the kind byte; kind 11 is rpc_request.
    Buf golden = {4, 0, 0, 0, 11, '{', '}', 'x'};

    MemSink sink;
    std::uint8_t wbuf[64];
    Writer w = makeWriter(&sink, MemSink::write, wbuf);
    ASSERT_TRUE(writeFrame(w, FrameKind::rpc_request, bytesOf(body)).ok());
    // The 8-byte frame fits in the 64-byte buffer, so nothing reaches the sink before flush.
    EXPECT_TRUE(sink.bytes.empty()) << "writeFrame must not flush";
    ASSERT_TRUE(flush(w).ok());
    EXPECT_EQ(sink.bytes, golden);

    // Given only the kind and the body length 3, the header encoder must produce the first 5
    // golden bytes.
    auto h = encodeFrameHeader(FrameKind::rpc_request, 3);
    EXPECT_TRUE(std::equal(h.begin(), h.end(), golden.begin()));

    // The body is given as three pieces, the middle one empty; frameAlloc must join them after the
    // header in one buffer.
    auto frame = frameAlloc(FrameKind::rpc_request, {bytesOf(body).first(1), {}, bytesOf(body).subspan(1)});
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(Buf(frame->span().begin(), frame->span().end()), golden);

    // The 4-byte read buffer is smaller than the 5-byte header, and one byte arrives per call, so
    // both header and body are reassembled across many reads.
    MemSource src{golden, 0, 1}; // one byte per call: reassembly across reads
    std::uint8_t rbuf[4];
    Reader r = makeReader(&src, MemSource::read, rbuf);
    auto rh = readFrameHeader(r);
    ASSERT_TRUE(rh.ok());
    EXPECT_EQ(rh->kind, FrameKind::rpc_request);
    auto rb = readFrameBody(r, *rh);
    ASSERT_TRUE(rb.ok());
    EXPECT_EQ(Buf(rb->span().begin(), rb->span().end()), body);
}

TEST(WireFrame, LargestBodyIsWrittenOneMoreIsRefusedUnwritten) {
    // max_frame_length bytes as a body is one byte too many, because the frame length also counts
    // the kind byte; max_body_len is one less.
    Buf big(max_frame_length);
    CountSink sink;
    std::uint8_t wbuf[1024];
    Writer w = makeWriter(&sink, CountSink::write, wbuf);

    auto refused = writeFrame(w, FrameKind::payload_data, bytesOf(big));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), Error::FrameTooLarge);
    // The oversized frame is refused before any byte is buffered or passed to the sink.
    EXPECT_EQ(w.used, 0u);
    EXPECT_EQ(sink.total, 0u);

    ASSERT_TRUE(writeFrame(w, FrameKind::payload_data, bytesOf(big).first(max_body_len)).ok());
    ASSERT_TRUE(flush(w).ok());
    // The 1 KiB buffer is far smaller than the body, so the body goes through in large writes, and
    // the count shows that header plus body all arrived.
    EXPECT_EQ(sink.total, header_size + max_body_len);

    auto too_big =
        frameAlloc(FrameKind::payload_data, {bytesOf(big).first(32), bytesOf(big).first(max_body_len - 31)});
    ASSERT_FALSE(too_big.ok());
    EXPECT_EQ(too_big.error(), Error::FrameTooLarge);
    auto largest =
        frameAlloc(FrameKind::payload_data, {bytesOf(big).first(32), bytesOf(big).first(max_body_len - 32)});
    ASSERT_TRUE(largest.ok());
    EXPECT_EQ(largest->size, header_size + max_body_len);
    // Payload_data is kind 3, and the largest frame's header carries the full max_frame_length.
    EXPECT_EQ(Buf(largest->data.get(), largest->data.get() + 5), header(max_frame_length, 3));
}

TEST(WireFrame, WriterBuffersUntilFlushAndPassesLargeWritesThrough) {
    MemSink sink;
    // An 8-byte buffer: two 3-byte writes fit, a 20-byte write does not.
    std::uint8_t wbuf[8];
    Writer w = makeWriter(&sink, MemSink::write, wbuf);
    const Buf small = {1, 2, 3};
    ASSERT_TRUE(write(w, bytesOf(small)).ok());
    ASSERT_TRUE(write(w, bytesOf(small)).ok());
    EXPECT_EQ(sink.calls, 0u);
    const Buf large(20, 7);
    ASSERT_TRUE(write(w, bytesOf(large)).ok());
    // A write too large for the buffer first flushes the 6 buffered bytes and then goes straight
    // to the sink, which keeps the byte order.
    EXPECT_EQ(sink.calls, 2u); // the six buffered bytes, then the large write itself
    ASSERT_TRUE(write(w, bytesOf(small)).ok());
    ASSERT_TRUE(flush(w).ok());
    ASSERT_TRUE(flush(w).ok()); // nothing left: no call
    // The third call is the flush of the last 3 bytes; the repeated flush on an empty buffer adds
    // no call.
    EXPECT_EQ(sink.calls, 3u);
    Buf expect = {1, 2, 3, 1, 2, 3};
    expect.insert(expect.end(), large.begin(), large.end());
    expect.insert(expect.end(), small.begin(), small.end());
    EXPECT_EQ(sink.bytes, expect);
}

TEST(WireFrame, FramesOverAPlainSocket) {
    io::Runtime rt;
    int sv[2];
    // A connected stream pair: frames written on `a` are read on `b`.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    io::Fd a(sv[0]);
    io::Fd b(sv[1]);
    PlainSocket pa{&rt, &a};
    PlainSocket pb{&rt, &b};
    std::uint8_t wbuf[64];
    std::uint8_t rbuf[64];
    Writer w = plainWriter(pa, wbuf);
    Reader r = plainReader(pb, rbuf);

    // Fields in order are version, connection kind, node id 3, database id and configuration id.
    Hello hello{protocol_version, ConnectionKind::peer, 3, 0x1234, 9};
    auto hb = hello.encode();
    const Buf body(300, 0x5A);
    ASSERT_TRUE(writeFrame(w, FrameKind::hello, hb).ok());
    ASSERT_TRUE(writeFrame(w, FrameKind::payload_data, bytesOf(body)).ok());
    ASSERT_TRUE(flush(w).ok());
    // Closing the writing end after the flush is what lets the third header read below end with
    // EndOfStream, not block.
    io::closeSocket(rt, a);

    auto h1 = readFrameHeader(r);
    ASSERT_TRUE(h1.ok());
    ASSERT_EQ(h1->kind, FrameKind::hello);
    auto b1 = readFrameBody(r, *h1);
    ASSERT_TRUE(b1.ok());
    auto decoded = Hello::decode(b1->span());
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->node_id, 3u);
    auto h2 = readFrameHeader(r);
    ASSERT_TRUE(h2.ok());
    // The 300-byte body is larger than the 64-byte read buffer, so the reader has to fill it over
    // several socket reads.
    auto b2 = readFrameBody(r, *h2);
    ASSERT_TRUE(b2.ok());
    EXPECT_EQ(Buf(b2->span().begin(), b2->span().end()), body);
    auto end = readFrameHeader(r);
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error(), Error::EndOfStream);
}

// ---- Hello ---------------------------------------------------------------

Buf helloBytes(std::uint16_t version, std::uint8_t kind, std::uint32_t node, unsigned __int128 db,
               std::uint64_t config) {
    // 2 + 1 + 4 + 16 + 8 gives a fixed 31-byte Hello, every field little-endian.
    return ByteBuilder()
        .u16(version) // offset 0
        .u8(kind)     // offset 2
        .u32(node)    // offset 3
        .u128(db)     // offset 7
        .u64(config)  // offset 23
        .bytes;
}

TEST(WireHello, GoldenBytesBothWays) {
    // Builds the 128-bit id from two 64-bit halves, so its low byte is 0x10 and its high byte
    // 0x01.
    unsigned __int128 db = (unsigned __int128)(0x0102030405060708ull) << 64 | 0x090A0B0C0D0E0F10ull;
    Buf golden = helloBytes(10, 0, 0xA1B2C3D4, db, 0x1122334455667788ull);
    ASSERT_EQ(golden.size(), 31u);
    EXPECT_EQ(golden[0], 10);
    EXPECT_EQ(golden[7], 0x10); // least significant byte of the database id first

    // The encoder must write protocol_version as the 10 at offset 0, and peer as connection kind
    // 0.
    Hello h{protocol_version, ConnectionKind::peer, 0xA1B2C3D4, db, 0x1122334455667788ull};
    auto enc = h.encode();
    EXPECT_EQ(Buf(enc.begin(), enc.end()), golden);
    auto dec = Hello::decode(bytesOf(golden));
    ASSERT_TRUE(dec.ok());
    EXPECT_EQ(dec->kind, ConnectionKind::peer);
    EXPECT_EQ(dec->node_id, 0xA1B2C3D4u);
    EXPECT_TRUE(dec->database_id == db);
    EXPECT_EQ(dec->configuration_id, 0x1122334455667788ull);
}

// Decode needs exactly 31 bytes, version 10 and connection kind 0, 1 or 2; zero node and database
// ids are allowed; every refusal is InvalidFrame.
TEST(WireHello, AcceptanceTable) {
    struct Case {
        const char* what;
        Buf body;
        bool ok;
    };
    Buf short30 = helloBytes(10, 1, 0, 0, 0);
    short30.pop_back();
    Buf long32 = helloBytes(10, 1, 0, 0, 0);
    long32.push_back(0);
    const Case cases[] = {
        {"client", helloBytes(10, 1, 0, 0, 0), true},
        {"peer", helloBytes(10, 0, 2, 7, 3), true},
        {"enrollment", helloBytes(10, 2, 5, 7, 0), true},
        {"30 bytes", short30, false},
        {"32 bytes", long32, false},
        {"empty", {}, false},
        {"version 9", helloBytes(9, 1, 0, 0, 0), false},
        {"version 11", helloBytes(11, 1, 0, 0, 0), false},
        {"version 10 big-endian", helloBytes(0x0A00, 1, 0, 0, 0), false},
        {"connection kind 3", helloBytes(10, 3, 0, 0, 0), false},
        {"connection kind 255", helloBytes(10, 255, 0, 0, 0), false},
    };
    for (const auto& c : cases) {
        auto r = Hello::decode(bytesOf(c.body));
        EXPECT_EQ(r.ok(), c.ok) << c.what;
        if (!r.ok()) {
            EXPECT_EQ(r.error(), Error::InvalidFrame) << c.what;
        }
    }
}

// ---- Enrollment ----------------------------------------------------------

Buf enrollmentRequest(std::uint32_t node, unsigned __int128 db, std::uint32_t n, std::size_t csr_bytes) {
    // The announced CSR length `n` is set apart from the number of CSR bytes actually added, so
    // cases can make the two disagree.
    ByteBuilder b;
    for (int i = 0; i < 32; i++)
        b.u8(std::uint8_t(0xC0 + i));              // offset 0: secret
    b.u32(node);                                   // offset 32
    b.u128(db);                                    // offset 36
    b.u32(n);                                      // offset 52
    // Bytes from offset 56 to the end are the CSR, after a fixed 56-byte part.
    b.bytes.insert(b.bytes.end(), csr_bytes, 'P'); // offset 56
    return b.bytes;
}

TEST(WireEnrollment, RequestGoldenDecode) {
    Buf body = enrollmentRequest(7, 99, 3, 3);
    body[56] = 'a';
    body[57] = 'b';
    body[58] = 'c';
    auto r = EnrollmentRequest::decode(bytesOf(body));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->node_id, 7u);
    EXPECT_TRUE(r->database_id == 99);
    // Secret and CSR are checked by pointer to show they point into the input buffer; they stay
    // valid only as long as `body` does.
    EXPECT_EQ(r->secret.data(), body.data()); // a view, never a copy
    EXPECT_EQ(r->secret[31], 0xC0 + 31);
    ASSERT_EQ(r->csr.size(), 3u);
    EXPECT_EQ(r->csr.data(), body.data() + 56);
    EXPECT_EQ(std::memcmp(r->csr.data(), "abc", 3), 0);
}

TEST(WireEnrollment, RequestBounds) {
    struct Case {
        const char* what;
        Buf body;
        bool ok;
    };
    // The CSR length must be 1 to 16384 and exactly fill what follows the 56-byte fixed part (56 +
    // 16384 = 16440); node and database ids must be nonzero.
    const Case cases[] = {
        {"n = 1", enrollmentRequest(1, 1, 1, 1), true},
        {"n = 16384, 16440 bytes", enrollmentRequest(1, 1, 16384, 16384), true},
        {"n = 0", enrollmentRequest(1, 1, 0, 0), false},
        {"n = 16385", enrollmentRequest(1, 1, 16385, 16385), false},
        {"one byte short", enrollmentRequest(1, 1, 10, 9), false},
        {"one byte over", enrollmentRequest(1, 1, 10, 11), false},
        {"n far beyond the body", enrollmentRequest(1, 1, 0xFFFFFFFFu, 4), false},
        {"zero node id", enrollmentRequest(0, 1, 1, 1), false},
        {"zero database id", enrollmentRequest(1, 0, 1, 1), false},
        {"55 bytes", Buf(55, 1), false},
        {"empty", {}, false},
    };
    EXPECT_EQ(enrollmentRequest(1, 1, 16384, 16384).size(), 16440u);
    for (const auto& c : cases) {
        auto r = EnrollmentRequest::decode(bytesOf(c.body));
        EXPECT_EQ(r.ok(), c.ok) << c.what;
        if (!r.ok()) {
            EXPECT_EQ(r.error(), Error::InvalidFrame) << c.what;
        }
    }
}

TEST(WireEnrollment, ResponseGoldenAndLargestCertificate) {
    // Fixed part of 1 + 4 + 16 + 8 + 32 = 61 bytes, so the largest certificate gives 61 + 65536 =
    // 65597.
    Buf out(max_enrollment_response_len);
    Buf cert(max_certificate_len, 'C');
    EnrollmentResponse resp{EnrollmentStatus::ok, 0x01020304, 0xAB, 0x55, hashOf(0x40), bytesOf(cert)};
    // Encoding goes into the caller's buffer, which is sized to the largest possible response.
    auto enc = resp.encode(out);
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ(enc->size(), 65597u);

    Buf golden = ByteBuilder()
                     .u8(0)             // offset 0: status
                     .u32(0x01020304)   // offset 1
                     .u128(0xAB)        // offset 5
                     .u64(0x55)         // offset 21
                     .raw(hashOf(0x40)) // offset 29
                     .raw(cert)         // offset 61
                     .bytes;
    EXPECT_EQ(Buf(enc->begin(), enc->end()), golden);
}

TEST(WireEnrollment, ResponseRefusals) {
    Buf out(max_enrollment_response_len);
    Buf cert = {'x'};
    Buf big(max_certificate_len + 1, 'x');

    // A default response encodes to the single status byte 1, with no other fields.
    EnrollmentResponse refused{};
    auto r = refused.encode(out);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(Buf(r->begin(), r->end()), Buf{1});

    struct Case {
        const char* what;
        EnrollmentResponse resp;
    };
    // A refusal must carry no certificate; an ok response needs a certificate of 1 to 65536 bytes
    // and nonzero node, database and configuration ids, while an empty hash is accepted.
    const Case invalid[] = {
        {"refusal with certificate", {EnrollmentStatus::refused, 0, 0, 0, {}, bytesOf(cert)}},
        {"empty certificate", {EnrollmentStatus::ok, 1, 1, 1, {}, {}}},
        {"65537-byte certificate", {EnrollmentStatus::ok, 1, 1, 1, {}, bytesOf(big)}},
        {"zero node id", {EnrollmentStatus::ok, 0, 1, 1, {}, bytesOf(cert)}},
        {"zero database id", {EnrollmentStatus::ok, 1, 0, 1, {}, bytesOf(cert)}},
        {"zero configuration id", {EnrollmentStatus::ok, 1, 1, 0, {}, bytesOf(cert)}},
    };
    for (const auto& c : invalid) {
        auto e = c.resp.encode(out);
        ASSERT_FALSE(e.ok()) << c.what;
        EXPECT_EQ(e.error(), Error::InvalidFrame) << c.what;
    }
    EnrollmentResponse one{EnrollmentStatus::ok, 1, 1, 1, {}, bytesOf(cert)};
    auto e = one.encode(out);
    ASSERT_TRUE(e.ok());
    // A 1-byte certificate after the 61-byte fixed part gives 62.
    EXPECT_EQ(e->size(), 62u);
}

// ---- State transfer ------------------------------------------------------

Buf snapshotBytes(std::uint64_t config, std::uint64_t anchor, std::uint64_t size, std::uint32_t page,
                  std::uint64_t last_slot, unsigned __int128 batch) {
    // 180 bytes in all: four 32-byte hashes plus three u64, one more u64, a u32 and a u128, at the
    // offsets marked.
    return ByteBuilder()
        .u64(config)    // 0
        .u64(anchor)    // 8
        .raw(hashOf(1)) // 16 history_hash
        .u64(size)      // 48
        .raw(hashOf(2)) // 56 image_sha256
        .u32(page)      // 88
        .u64(last_slot) // 92
        .u128(batch)    // 100
        .raw(hashOf(3)) // 116 last_chain
        .raw(hashOf(4)) // 148 registry_digest
        .bytes;
}

TEST(WireSnapshot, GoldenBytesBothWays) {
    Buf golden = snapshotBytes(5, 77, 8192, 4096, 76, 0xFEED);
    ASSERT_EQ(golden.size(), 180u);
    SnapshotBegin s{5, 77, hashOf(1), 8192, hashOf(2), 4096, 76, 0xFEED, hashOf(3), hashOf(4)};
    auto enc = s.encode();
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ(Buf(enc->begin(), enc->end()), golden);
    auto dec = SnapshotBegin::decode(bytesOf(golden));
    ASSERT_TRUE(dec.ok());
    EXPECT_EQ(dec->anchor_slot, 77u);
    EXPECT_EQ(dec->db_size, 8192u);
    EXPECT_EQ(dec->sqlite_page_size, 4096u);
    EXPECT_EQ(dec->last_data_slot, 76u);
    EXPECT_TRUE(dec->last_batch_id == 0xFEED);
    EXPECT_EQ(dec->history_hash, hashOf(1));
    EXPECT_EQ(dec->image_sha256, hashOf(2));
    EXPECT_EQ(dec->last_chain, hashOf(3));
    EXPECT_EQ(dec->registry_digest, hashOf(4));
}

TEST(WireSnapshot, AcceptanceTable) {
    struct Case {
        const char* what;
        Buf body;
        bool ok;
    };
    Buf short179 = snapshotBytes(1, 1, 1, 1, 1, 1);
    short179.pop_back();
    Buf long181 = snapshotBytes(1, 1, 1, 1, 1, 1);
    long181.push_back(0);
    // The configuration id, last data slot and last batch id may be zero; the anchor slot, image
    // size and page size may not; the length must be exactly 180.
    const Case cases[] = {
        {"zero configuration, slot and batch", snapshotBytes(0, 1, 1, 1, 0, 0), true},
        {"zero anchor slot", snapshotBytes(1, 0, 1, 1, 1, 1), false},
        {"zero size", snapshotBytes(1, 1, 0, 1, 1, 1), false},
        {"zero page size", snapshotBytes(1, 1, 1, 0, 1, 1), false},
        {"179 bytes", short179, false},
        {"181 bytes", long181, false},
    };
    for (const auto& c : cases) {
        auto r = SnapshotBegin::decode(bytesOf(c.body));
        EXPECT_EQ(r.ok(), c.ok) << c.what;
        if (!r.ok()) {
            EXPECT_EQ(r.error(), Error::InvalidFrame) << c.what;
        }
    }
}

// A zero in any field the decoder requires is refused by the encoder too,
// as an error the caller handles rather than an abort.
TEST(WireSnapshot, EncoderRefusesEachZeroFieldTheDecoderRefuses) {
    struct Case {
        const char* what;
        std::uint64_t anchor, size;
        std::uint32_t page;
    };
    const Case cases[] = {
        {"zero anchor slot", 0, 8192, 4096}, {"zero size", 77, 0, 4096}, {"zero page size", 77, 8192, 0}};
    for (const auto& c : cases) {
        // Each case zeroes one of the three fields the decoder requires to be nonzero; encode must
        // return InvalidFrame instead of writing bytes no decoder would accept.
        SnapshotBegin s{5, c.anchor, hashOf(1), c.size, hashOf(2), c.page, 76, 0xFEED, hashOf(3), hashOf(4)};
        auto enc = s.encode();
        ASSERT_FALSE(enc.ok()) << c.what;
        EXPECT_EQ(enc.error(), Error::InvalidFrame) << c.what;
    }
}

// ---- Envelope payload hash ----------------------------------------------

replicated_log::EntryType batchEntry(std::uint8_t seed) {
    // A batch command whose payload hash is hashOf(seed), so the hash found in an envelope can be
    // traced back to this seed.
    command::TransactionBatch b{};
    b.database_id = 1;
    b.batch_id = 2;
    b.payload_hash = hashOf(seed);
    return replicated_log::EntryType::ofCommand(command::Command::ofBatch(b));
}

TEST(WireEnvelope, PayloadHashTable) {
    using protocol::MessageKind;
    const auto batch = batchEntry(0x70);
    const auto noop = replicated_log::EntryType::noop();
    const std::uint32_t members[] = {1, 2, 3};
    auto stop_sign = replicated_log::StopSignType::make(9, members, {});
    ASSERT_TRUE(stop_sign.ok());
    const auto stop = replicated_log::EntryType::ofStop(*stop_sign);
    const auto barrier =
        replicated_log::EntryType::ofCommand(command::Command::ofReadBarrier(command::ReadBarrier{77}));
    const protocol::Ballot ballot{4, 1, 2};

    auto envelope = [](MessageKind kind) {
        Envelope e{};
        e.message.kind = kind;
        e.from = 1;
        e.to = 2;
        return e;
    };
    auto promise = [&](const replicated_log::EntryType& v) {
        Envelope e = envelope(MessageKind::promise);
        // The promise carries the batch as its previously accepted value, with the ballot under
        // which it was accepted.
        e.message.promise = protocol::Promise<replicated_log::EntryType>{{v, ballot}, ballot, 5};
        return e;
    };
    auto accept = [&](const replicated_log::EntryType& v) {
        Envelope e = envelope(MessageKind::accept);
        e.message.accept = protocol::Accept<replicated_log::EntryType>{v, ballot, 5};
        return e;
    };
    auto commit = [&](const replicated_log::EntryType& v) {
        Envelope e = envelope(MessageKind::commit);
        e.message.commit = protocol::Commit<replicated_log::EntryType>{v, 5};
        return e;
    };
    auto plain = [&](MessageKind kind) {
        Envelope e = envelope(kind);
        switch (kind) {
        case MessageKind::prepare:
            e.message.prepare = protocol::Prepare{ballot, 1};
            break;
        case MessageKind::heartbeat:
            e.message.heartbeat = protocol::Heartbeat{ballot, 3};
            break;
        case MessageKind::accepted:
            e.message.accepted = protocol::AcceptedMessage{ballot, 5, 4};
            break;
        case MessageKind::learn:
            e.message.learn = protocol::Learn{1, 8};
            break;
        case MessageKind::nack:
            e.message.nack = protocol::Nack{ballot, ballot, 2};
            break;
        default:
            // Every kind not named above falls through to here; the table passes only
            // promise_range.
            e.message.promise_range = protocol::PromiseRange{};
            e.message.promise_range.ballot = ballot;
            break;
        }
        return e;
    };

    struct Case {
        const char* what;
        Envelope envelope;
        bool has_hash;
    };
    // Only promise, accept and commit carrying a transaction batch give a hash; stop signs, noops,
    // read barriers and the messages that carry no value give none.
    const Case cases[] = {
        {"promise of a batch", promise(batch), true},
        {"accept of a batch", accept(batch), true},
        {"commit of a batch", commit(batch), true},
        {"accept of a stop sign", accept(stop), false},
        {"accept of a noop", accept(noop), false},
        {"commit of a read barrier", commit(barrier), false},
        {"promise of a noop", promise(noop), false},
        {"prepare", plain(MessageKind::prepare), false},
        {"promise_range", plain(MessageKind::promise_range), false},
        {"accepted", plain(MessageKind::accepted), false},
        {"learn", plain(MessageKind::learn), false},
        {"nack", plain(MessageKind::nack), false},
        {"heartbeat", plain(MessageKind::heartbeat), false},
    };
    for (const auto& c : cases) {
        auto h = envelopePayloadHash(c.envelope);
        ASSERT_EQ(h.has_value(), c.has_hash) << c.what;
        if (h) {
            // The hash returned is the batch's own payload hash.
            EXPECT_EQ(*h, hashOf(0x70)) << c.what;
        }
    }
}

// ---- Fuzz ----------------------------------------------------------------

// Random bytes, and valid encodings with random bytes changed, through every
// decoder: each must fail cleanly or give a value that encodes back to the
// same bytes. The sanitizer build turns any stray read into a failure.
TEST(WireFuzz, DecodersOnRandomBytes) {
    // A fixed seed makes each run replay the same 20000 inputs.
    std::mt19937_64 rng(0x5eed);
    auto randomBuf = [&](std::size_t n) {
        Buf b(n);
        for (auto& x : b)
            x = std::uint8_t(rng());
        return b;
    };
    auto mutate = [&](Buf b) {
        // Replaces 1 to 4 random bytes, then in about one case in eight resizes to anywhere from 0
        // to one byte longer than before.
        int flips = 1 + int(rng() % 4);
        for (int i = 0; i < flips && !b.empty(); i++)
            b[rng() % b.size()] = std::uint8_t(rng());
        if (rng() % 8 == 0) b.resize(rng() % (b.size() + 2));
        return b;
    };
    const Buf seeds[] = {
        helloBytes(10, 1, 0, 0, 0),
        enrollmentRequest(3, 4, 20, 20),
        snapshotBytes(1, 2, 3, 4, 5, 6),
    };
    Buf out(max_enrollment_response_len);
    for (int iter = 0; iter < 20000; iter++) {
        // Even iterations are pure noise of 0 to 259 bytes; odd ones are a mutated valid body,
        // more likely to get past the length checks.
        Buf b = (iter % 2 == 0) ? randomBuf(rng() % 260) : mutate(seeds[rng() % 3]);
        if (auto h = Hello::decode(bytesOf(b)); h.ok()) {
            auto enc = h->encode();
            // Since Hello has a fixed size and every field is read back as written, any accepted
            // input must re-encode to exactly the same bytes.
            EXPECT_EQ(Buf(enc.begin(), enc.end()), b);
        }
        if (auto e = EnrollmentRequest::decode(bytesOf(b)); e.ok()) {
            // An accepted request's CSR must end exactly at the end of the input, which shows the
            // announced length matched what was there.
            EXPECT_EQ(e->csr.data() + e->csr.size(), b.data() + b.size());
            EXPECT_NE(e->node_id, 0u);
        }
        if (auto s = SnapshotBegin::decode(bytesOf(b)); s.ok()) {
            auto enc = s->encode();
            ASSERT_TRUE(enc.ok());
            EXPECT_EQ(Buf(enc->begin(), enc->end()), b);
        }
        // Frame headers and bodies: cap the announced length so the fuzz
        // never allocates more than the input could fill.
        MemSource src{b, 0, 1 + rng() % 7};
        std::uint8_t rbuf[8];
        Reader r = makeReader(&src, MemSource::read, rbuf);
        for (;;) {
            auto h = readFrameHeader(r);
            if (!h.ok()) break;
            // Without this cap, a random header could announce up to 64 MiB, and the body read
            // would allocate that much from a few hundred input bytes.
            if (h->body_len > 4096) break;
            auto body = readFrameBody(r, *h);
            if (!body.ok()) {
                // The header has already been validated, so running out of input is the only way a
                // body read can fail here.
                EXPECT_EQ(body.error(), Error::EndOfStream);
                break;
            }
        }
    }
}

} // namespace
} // namespace quend::wire
