// The pre-shared-key channel: golden bytes of the exchange and of a sealed
// frame, a real exchange over a socket pair, and the tamperings a sealed
// channel must refuse with the right error.
#include "transport/transport_auth.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec/digest.h"
#include "codec/domain_tags.h"
#include "platform/io.h"
#include "support/byte_builder.h"
#include "transport/wire.h"

namespace quend::transport_auth {
namespace {

using Bytes = std::vector<std::uint8_t>;
using support::ByteBuilder;
using support::seededBytes;

// Joins the parts in the order given; an empty list gives an empty vector. Each MAC input below is
// built with it as tag, hello, then nonce.
Bytes cat(std::initializer_list<std::span<const std::uint8_t>> parts) {
    Bytes out;
    for (auto p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Each MAC input in these tests opens with one of the domain tags. Server proof, client proof,
// session key and frame tag are therefore computed over different bytes, even for the same hello
// and nonce.
std::span<const std::uint8_t> tagBytes(std::string_view tag) { return digest::bytesOf(tag); }

// A fixed hello, so the golden bytes come out the same on every run.
std::array<std::uint8_t, wire::hello_size> sampleHello() {
    std::array<std::uint8_t, wire::hello_size> h{};
    h[0] = 10; // version 10, peer connection, node 3, database and configuration ids
    h[3] = 3;
    // Bytes 1, 2 and 4 to 6 stay zero. From byte 7 on, each byte is i times 13 cut to eight bits,
    // so byte 20 holds 260 mod 256 = 4.
    for (std::size_t i = 7; i < wire::hello_size; i++)
        h[i] = std::uint8_t(i * 13);
    return h;
}

// HMAC as RFC 2104 defines it for long keys: a key over the 64-byte block
// is replaced by its SHA-256 first. Written out here so that the check does
// not lean on the code under test.
digest::Digest referenceMac(const Bytes& key, const Bytes& data) {
    // The boundary is strict: a 64-byte key is used as it is and a 65-byte key is hashed first.
    // That is why the golden test runs keys of 32, 64, 65 and 100 bytes.
    if (key.size() > 64) {
        digest::Digest hashed = digest::sha256(key);
        return digest::hmacSha256(hashed, data);
    }
    return digest::hmacSha256(key, data);
}

// A writer whose sink keeps every byte and can be told to fail its n-th
// write. Unbuffered unless given a buffer, so that each write of the code
// under test reaches the sink as it is made.
struct MemWriter {
    Bytes out;
    int writes = 0;
    // The count starts at 0 and only grows, so it never matches the default of -1 and such a
    // writer never fails.
    int fail_at_write = -1;
    Bytes buffer;
    wire::Writer w;

    // `buffer` is declared before `w`, so it is built before the writer that is handed it. A size
    // of 0 leaves it empty.
    explicit MemWriter(std::size_t buffer_size = 0)
        : buffer(buffer_size), w(wire::makeWriter(this, write, buffer)) {}
    // Copies are deleted because the writer holds `this` as its context, so a copy would still
    // write into the original's sink.
    MemWriter(const MemWriter&) = delete;
    MemWriter& operator=(const MemWriter&) = delete;

    static Status write(void* ctx, std::span<const std::uint8_t> b) {
        auto* self = static_cast<MemWriter*>(ctx);
        // The count grows on the failing call too, and the failed write keeps none of its bytes.
        // Writes after it succeed again.
        if (self->writes++ == self->fail_at_write) return Error::WriteFailed;
        self->out.insert(self->out.end(), b.begin(), b.end());
        return okStatus();
    }
    wire::Writer& writer() { return w; }
};

// An unbuffered reader over bytes, so `pos` is exactly how far the code
// under test read; `refill`, when set, is asked for more input when the
// bytes run out (a scripted peer answering what was written so far).
struct MemReader {
    Bytes in;
    std::size_t pos = 0;
    std::function<void(MemReader&)> refill;
    wire::Reader r;

    // The empty buffer span makes the reader unbuffered.
    explicit MemReader(Bytes bytes = {}) : in(std::move(bytes)), r(wire::makeReader(this, read, {})) {}
    MemReader(const MemReader&) = delete;
    MemReader& operator=(const MemReader&) = delete;

    static Result<std::size_t> read(void* ctx, std::span<std::uint8_t> out) {
        auto* self = static_cast<MemReader*>(ctx);
        // The refill runs only once the bytes are used up. It is moved out and cleared before it
        // is called, so it runs at most once. The refills in this file assign `in` while `pos` is
        // still 0.
        if (self->pos == self->in.size() && self->refill) {
            auto f = std::move(self->refill);
            self->refill = nullptr;
            f(*self);
        }
        // With no bytes left and no refill, this returns 0, which the tests expect the code under
        // test to report as Error::EndOfStream.
        std::size_t n = std::min(out.size(), self->in.size() - self->pos);
        std::copy_n(self->in.begin() + std::ptrdiff_t(self->pos), n, out.begin());
        self->pos += n;
        return n;
    }
    wire::Reader& reader() { return r; }
};

// One end of a socket pair behind the buffered reader and writer that every
// connection uses.
struct SocketEnd {
    io::Fd fd;
    wire::PlainSocket socket;
    // Each buffer is 64 KiB. The 70000-byte message of the socket test is larger, so it cannot
    // pass through either buffer in one piece.
    Bytes read_buffer = Bytes(65536);
    Bytes write_buffer = Bytes(65536);
    wire::Reader reader;
    wire::Writer writer;

    // Members are built in declaration order. `socket` points at `fd`, and the reader and writer
    // take `socket` and the buffers, so they must be declared after them.
    SocketEnd(io::Runtime& rt, int raw)
        : fd(raw), socket{&rt, &fd}, reader(wire::plainReader(socket, read_buffer)),
          writer(wire::plainWriter(socket, write_buffer)) {}
    SocketEnd(const SocketEnd&) = delete;
    SocketEnd& operator=(const SocketEnd&) = delete;
};

// The length field counts the kind byte and the body, written low byte first: a 32-byte body gives
// 33, 0, 0, 0, then the kind.
Bytes plainFrame(std::uint8_t kind, const Bytes& body) {
    return ByteBuilder().u32(std::uint32_t(body.size() + 1)).u8(kind).raw(body).bytes;
}

Bytes toBytes(const digest::Digest& d) { return Bytes(d.begin(), d.end()); }

// Builds the accepting side's challenge as connect expects it: kind 14 carrying the 32-byte nonce
// and the 32-byte proof. The body is 64 bytes, the length field 65 and the frame 69 bytes.
Bytes challengeFor(const Bytes& psk, std::span<const std::uint8_t> hello, const Bytes& nonce) {
    Bytes proof = toBytes(referenceMac(psk, cat({tagBytes(domain_tags::psk_server_proof), hello, nonce})));
    return plainFrame(14, cat({nonce, proof}));
}

TEST(TransportAuth, ConnectGoldenBytesForKeysOfEverySize) {
    auto hello = sampleHello();
    Bytes nonce = seededBytes(32, 0xA0, 7);
    // Keys of 32 and 64 bytes are used directly as HMAC keys; keys of 65 and 100 bytes go through
    // SHA-256 first.
    for (std::size_t psk_len : {32u, 64u, 65u, 100u}) {
        SCOPED_TRACE(psk_len);
        Bytes psk = seededBytes(psk_len, 1, 7);
        MemReader r(challengeFor(psk, hello, nonce));
        MemWriter w(256);
        // connect reads the challenge, checks its proof and answers. The 256-byte buffer lets the
        // test see whether connect flushes its answer itself.
        auto s = connect(r.reader(), w.writer(), psk, hello);
        ASSERT_TRUE(s.ok()) << errorName(s.error());

        Bytes client_proof =
            toBytes(referenceMac(psk, cat({tagBytes(domain_tags::psk_client_proof), hello, nonce})));
        // The answer is a kind-15 frame holding only the 32-byte client proof, so its length field
        // is 33.
        EXPECT_EQ(w.out, cat({Bytes{33, 0, 0, 0, 15}, client_proof}));
        EXPECT_EQ(w.writer().used, 0u); // flushed
        // The session key is the same MAC taken under its own tag. Both sequences start at 0.
        digest::Digest key = referenceMac(psk, cat({tagBytes(domain_tags::psk_session_key), hello, nonce}));
        EXPECT_EQ(s->key, key);
        EXPECT_EQ(s->send_sequence, 0u);
        EXPECT_EQ(s->receive_sequence, 0u);
    }
}

TEST(TransportAuth, AcceptGoldenBytes) {
    auto hello = sampleHello();
    Bytes psk = seededBytes(40, 9, 7);
    MemWriter w;
    // The reader starts empty, so accept's first read calls the refill after the challenge has
    // already been written.
    MemReader r;
    Bytes nonce;
    r.refill = [&](MemReader& self) {
        // The accepting side wrote its challenge first: answer it by hand.
        ASSERT_EQ(w.out.size(), 69u);
        // The 69 bytes are the 5-byte header, the 32-byte nonce at offset 5 and the 32-byte server
        // proof at offset 37.
        EXPECT_EQ(Bytes(w.out.begin(), w.out.begin() + 5), (Bytes{65, 0, 0, 0, 14}));
        nonce.assign(w.out.begin() + 5, w.out.begin() + 37);
        Bytes server_proof =
            toBytes(referenceMac(psk, cat({tagBytes(domain_tags::psk_server_proof), hello, nonce})));
        EXPECT_EQ(Bytes(w.out.begin() + 37, w.out.end()), server_proof);
        // The reply is the client proof over the nonce just read, so accept should succeed and
        // derive its key from that same nonce.
        self.in = plainFrame(
            15, toBytes(referenceMac(psk, cat({tagBytes(domain_tags::psk_client_proof), hello, nonce}))));
    };
    auto s = accept(r.reader(), w.writer(), psk, hello);
    ASSERT_TRUE(s.ok()) << errorName(s.error());
    EXPECT_EQ(s->key, referenceMac(psk, cat({tagBytes(domain_tags::psk_session_key), hello, nonce})));
}

TEST(TransportAuth, NoncesDifferPerConnection) {
    auto hello = sampleHello();
    Bytes psk = seededBytes(32, 1, 7);
    MemWriter a, b;
    MemReader ra, rb; // no answer: each accept fails after sending its challenge
    EXPECT_EQ(accept(ra.reader(), a.writer(), psk, hello).error(), Error::EndOfStream);
    EXPECT_EQ(accept(rb.reader(), b.writer(), psk, hello).error(), Error::EndOfStream);
    ASSERT_EQ(a.out.size(), 69u);
    ASSERT_EQ(b.out.size(), 69u);
    // Bytes 5 to 36 of each challenge are its nonce. Two accepts with the same key and hello must
    // still pick different nonces.
    EXPECT_NE(Bytes(a.out.begin() + 5, a.out.begin() + 37), Bytes(b.out.begin() + 5, b.out.begin() + 37));
}

// Both ends over a real socket pair, then sealed traffic both ways.
TEST(TransportAuth, ExchangeOverSocketPair) {
    for (std::size_t psk_len : {32u, 100u}) {
        SCOPED_TRACE(psk_len);
        io::Runtime rt;
        int fds[2];
        // A connected pair of stream sockets: fds[0] serves the accepting side and fds[1] the
        // connecting side.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        SocketEnd server_io(rt, fds[0]), client_io(rt, fds[1]);
        Bytes psk = seededBytes(psk_len, 0x31, 7);
        auto hello = sampleHello();

        // Filled in by the thread and read only after the join.
        std::optional<Result<Session>> server;
        // accept runs on its own thread because each side blocks reading the other's frame;
        // connect runs on this one.
        std::thread t([&] { server.emplace(accept(server_io.reader, server_io.writer, psk, hello)); });
        auto client = connect(client_io.reader, client_io.writer, psk, hello);
        t.join();
        ASSERT_TRUE(client.ok()) << errorName(client.error());
        ASSERT_TRUE(server->ok()) << errorName(server->error());
        Session& s = server->value();
        Session& c = client.value();
        // Both sides derived the key from the same nonce and hello.
        EXPECT_EQ(s.key, c.key);

        // An empty body, a short one, and one larger than the 64 KiB socket buffers.
        const std::string msgs[] = {"", "first", std::string(70000, 'x')};
        for (const auto& m : msgs) {
            ASSERT_TRUE(
                c.writeFrame(client_io.writer, wire::FrameKind::rpc_request, digest::bytesOf(m)).ok());
            // writeFrame leaves its bytes in the buffered writer, so each frame is flushed before
            // the other side reads it.
            ASSERT_TRUE(wire::flush(client_io.writer).ok());
            auto f = s.readFrame(server_io.reader);
            ASSERT_TRUE(f.ok()) << errorName(f.error());
            EXPECT_EQ(f->kind, wire::FrameKind::rpc_request);
            EXPECT_EQ(std::string(f->body.span().begin(), f->body.span().end()), m);
        }
        ASSERT_TRUE(
            s.writeFrame(server_io.writer, wire::FrameKind::rpc_response, digest::bytesOf("reply")).ok());
        ASSERT_TRUE(wire::flush(server_io.writer).ok());
        auto f = c.readFrame(client_io.reader);
        ASSERT_TRUE(f.ok());
        EXPECT_EQ(f->kind, wire::FrameKind::rpc_response);
        // The send count on one end equals the receive count on the other: three requests went one
        // way and one reply the other.
        EXPECT_EQ(c.send_sequence, 3u);
        EXPECT_EQ(s.receive_sequence, 3u);
        EXPECT_EQ(s.send_sequence, 1u);
        EXPECT_EQ(c.receive_sequence, 1u);
    }
}

TEST(TransportAuth, SealedFrameGoldenBytes) {
    // A default Session with its key set by hand, so the frame layout is checked apart from the
    // exchange.
    Session s;
    s.key = digest::sha256(digest::bytesOf("session"));
    // Each byte of this sequence has a distinct value, so both its placement and its byte order
    // show in the golden bytes.
    s.send_sequence = 0x0102030405060708;
    MemWriter w(256);
    Bytes body = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(s.writeFrame(w.writer(), wire::FrameKind::rpc_request, body).ok());
    EXPECT_TRUE(w.out.empty()); // the caller flushes
    ASSERT_TRUE(wire::flush(w.writer()).ok());
    Bytes seq = ByteBuilder().u64(0x0102030405060708).bytes;
    Bytes key(s.key.begin(), s.key.end());
    // The tag is the MAC under the session key over the frame tag, the kind byte 11, the 8-byte
    // sequence and the body. The length field is not part of its input.
    Bytes tag = toBytes(referenceMac(key, cat({tagBytes(domain_tags::psk_frame), Bytes{11}, seq, body})));
    // The layout is length, kind, sequence, body, then the 32-byte tag. The length field is 1 + 8
    // + 5 + 32 = 46.
    EXPECT_EQ(w.out, cat({Bytes{46, 0, 0, 0, 11}, seq, body, tag}));
    // Each sealed write adds one to the send sequence.
    EXPECT_EQ(s.send_sequence, 0x0102030405060709u);

    // An empty body: length 41, 40 sealed bytes, accepted.
    Session e;
    e.key = s.key;
    MemWriter we;
    // A fresh session sends with sequence 0, which is what a fresh receiver expects next.
    ASSERT_TRUE(e.writeFrame(we.writer(), wire::FrameKind::payload_stored, {}).ok());
    // 4 + 1 + 8 + 32 = 45 bytes.
    ASSERT_EQ(we.out.size(), 45u);
    EXPECT_EQ(Bytes(we.out.begin(), we.out.begin() + 5), (Bytes{41, 0, 0, 0, 13}));
    Session rcv;
    rcv.key = s.key;
    MemReader r(we.out);
    auto f = rcv.readFrame(r.reader());
    ASSERT_TRUE(f.ok()) << errorName(f.error());
    EXPECT_EQ(f->kind, wire::FrameKind::payload_stored);
    EXPECT_EQ(f->body.size, 0u);
}

// What a receiver makes of sealed frames that were reordered, replayed,
// dropped or altered on the way.
TEST(TransportAuth, TamperedFramesAreRefused) {
    digest::Digest key = digest::sha256(digest::bytesOf("k"));
    Session sender;
    sender.key = key;
    MemWriter w;
    ASSERT_TRUE(sender.writeFrame(w.writer(), wire::FrameKind::rpc_request, digest::bytesOf("first")).ok());
    // `a` is sealed with sequence 0 and `b` with sequence 1; `split` marks where one ends and the
    // other begins.
    std::size_t split = w.out.size();
    ASSERT_TRUE(sender.writeFrame(w.writer(), wire::FrameKind::rpc_request, digest::bytesOf("second")).ok());
    const Bytes a(w.out.begin(), w.out.begin() + std::ptrdiff_t(split));
    const Bytes b(w.out.begin() + std::ptrdiff_t(split), w.out.end());

    auto flip = [](Bytes f, std::size_t at, std::uint8_t mask) {
        f[at] ^= mask;
        return f;
    };
    using Outcome = std::optional<Error>; // nullopt: read succeeds
    // `outcomes` holds one expected result per read, in order. Only that many reads are made, so
    // no read follows a refusal.
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<Outcome> outcomes;
        bool wrong_key = false;
    };
    // The body starts after the 4-byte length, the kind byte and the 8-byte sequence. The tag is
    // the last 32 bytes.
    const std::size_t body_at = 13, tag_at = a.size() - 32;
    // Flipping the kind with 7 gives 11 ^ 7 = 12, a real kind whose tag no longer matches. The
    // kind cases give 0 and 31, which are refused as kinds before any tag check. A changed
    // sequence with a bad tag shows the sequence is checked first. The plain frame has 39 bytes
    // after its kind, one fewer than the 40 a sequence and tag need, and is refused as an
    // authentication failure.
    std::vector<Case> cases = {
        {"in order", cat({a, b}), {std::nullopt, std::nullopt}},
        {"reordered", cat({b, a}), {Error::ReplayDetected}},
        {"duplicated", cat({a, a}), {std::nullopt, Error::ReplayDetected}},
        {"dropped", b, {Error::ReplayDetected}},
        {"flipped kind", flip(a, 4, 0x07), {Error::AuthenticationFailed}},
        {"flipped body byte", flip(a, body_at + 2, 0x01), {Error::AuthenticationFailed}},
        {"flipped tag byte", flip(a, tag_at + 31, 0x80), {Error::AuthenticationFailed}},
        {"wrong sequence and bad tag", flip(flip(a, 5, 0x01), tag_at, 0x01), {Error::ReplayDetected}},
        {"wrong key", a, {Error::AuthenticationFailed}, true},
        {"plain frame", plainFrame(11, Bytes(39, 0)), {Error::AuthenticationFailed}},
        {"truncated", Bytes(a.begin(), a.end() - 1), {Error::EndOfStream}},
        {"kind 0", flip(a, 4, 11), {Error::InvalidFrame}},
        {"kind 31", flip(a, 4, 11 ^ 31), {Error::InvalidFrame}},
        {"length 0", ByteBuilder().u32(0).u8(11).bytes, {Error::InvalidFrame}},
        {"length over the limit",
         ByteBuilder().u32(wire::max_frame_length + 1).u8(11).bytes,
         {Error::FrameTooLarge}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session receiver;
        // The wrong-key case reads the same bytes as "in order", so only the key differs.
        receiver.key = c.wrong_key ? digest::sha256(digest::bytesOf("other")) : key;
        MemReader r(c.stream);
        for (const Outcome& expected : c.outcomes) {
            auto f = receiver.readFrame(r.reader());
            if (!expected) {
                ASSERT_TRUE(f.ok()) << errorName(f.error());
            } else {
                ASSERT_FALSE(f.ok());
                EXPECT_EQ(f.error(), *expected) << errorName(f.error());
            }
        }
    }
}

TEST(TransportAuth, ConnectRefusesBadChallenges) {
    auto hello = sampleHello();
    auto other_hello = hello;
    // Byte 30 is one of the bytes filled with i * 13, well past the first seven.
    other_hello[30] ^= 1;
    Bytes psk = seededBytes(32, 1, 7);
    Bytes nonce = seededBytes(32, 0x50, 7);
    Bytes good = challengeFor(psk, hello, nonce);
    struct Case {
        const char* name;
        Bytes challenge;
        Error error;
    };
    // A kind other than 14 and a body of 63 or 65 bytes are all refused as authentication
    // failures. Only input that ends early gives EndOfStream.
    const Case cases[] = {
        {"proof for a hello one byte different", challengeFor(psk, other_hello, nonce),
         Error::AuthenticationFailed},
        {"proof with another key", challengeFor(seededBytes(32, 2, 7), hello, nonce),
         Error::AuthenticationFailed},
        {"wrong kind", plainFrame(15, Bytes(good.begin() + 5, good.end())), Error::AuthenticationFailed},
        {"63 bytes", plainFrame(14, Bytes(good.begin() + 5, good.end() - 1)), Error::AuthenticationFailed},
        {"65 bytes", cat({plainFrame(14, cat({Bytes(good.begin() + 5, good.end()), Bytes{0}}))}),
         Error::AuthenticationFailed},
        {"cut short", Bytes(good.begin(), good.end() - 1), Error::EndOfStream},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemReader r(c.challenge);
        MemWriter w;
        auto s = connect(r.reader(), w.writer(), psk, hello);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), c.error) << errorName(s.error());
        EXPECT_TRUE(w.out.empty()); // the member is checked before anything is proved
    }
}

TEST(TransportAuth, AcceptRefusesBadResponses) {
    auto hello = sampleHello();
    auto other_hello = hello;
    other_hello[0] ^= 1;
    Bytes psk = seededBytes(32, 1, 7);
    Bytes other_psk = seededBytes(32, 2, 7);
    // The client proof a connecting side would send, for any key, hello and nonce.
    auto proof = [&](const Bytes& key, std::span<const std::uint8_t> h, const Bytes& nonce) {
        return toBytes(referenceMac(key, cat({tagBytes(domain_tags::psk_client_proof), h, nonce})));
    };
    struct Case {
        const char* name;
        std::function<Bytes(const Bytes& nonce)> response;
        Error error;
        std::size_t bytes_read; // how far the accepting side read
    };
    // A read position of 37 means the whole 5-byte header and 32-byte proof were read before the
    // refusal. A position of 5 means the header alone was enough: a wrong kind, or a length other
    // than 33, is refused before the body is read.
    const Case cases[] = {
        {"proof for a hello one byte different",
         [&](const Bytes& n) { return plainFrame(15, proof(psk, other_hello, n)); },
         Error::AuthenticationFailed, 37},
        {"proof with another key", [&](const Bytes& n) { return plainFrame(15, proof(other_psk, hello, n)); },
         Error::AuthenticationFailed, 37},
        {"server proof echoed back",
         [&](const Bytes& n) {
             // The server proof over the same nonce differs from the client proof only by its tag,
             // and is refused.
             return plainFrame(
                 15, toBytes(referenceMac(psk, cat({tagBytes(domain_tags::psk_server_proof), hello, n}))));
         },
         Error::AuthenticationFailed, 37},
        {"wrong kind", [&](const Bytes& n) { return plainFrame(14, proof(psk, hello, n)); },
         Error::AuthenticationFailed, 5},
        {"31 bytes",
         [&](const Bytes& n) {
             Bytes p = proof(psk, hello, n);
             p.pop_back();
             return plainFrame(15, p);
         },
         Error::AuthenticationFailed, 5},
        {"33 bytes",
         [&](const Bytes& n) {
             Bytes p = proof(psk, hello, n);
             p.push_back(0);
             return plainFrame(15, p);
         },
         Error::AuthenticationFailed, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemWriter w;
        MemReader r;
        r.refill = [&](MemReader& self) {
            ASSERT_EQ(w.out.size(), 69u);
            // Answers with the nonce read from the challenge at offsets 5 to 36.
            self.in = c.response(Bytes(w.out.begin() + 5, w.out.begin() + 37));
        };
        auto s = accept(r.reader(), w.writer(), psk, hello);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), c.error) << errorName(s.error());
        EXPECT_EQ(r.pos, c.bytes_read);
    }
}

TEST(TransportAuth, SerializedFramesAreSealedOrRefusedWhole) {
    digest::Digest key = digest::sha256(digest::bytesOf("k"));
    Bytes body = {1, 2, 3};
    Session direct;
    direct.key = key;
    MemWriter expected;
    // The reference: the same body written directly as an envelope frame, kind 2.
    ASSERT_TRUE(direct.writeFrame(expected.writer(), wire::FrameKind::envelope, body).ok());

    Session s;
    s.key = key;
    MemWriter w;
    // writeSerializedFrame takes a whole plain frame, header included, and must seal it exactly as
    // writeFrame seals a kind and body.
    ASSERT_TRUE(s.writeSerializedFrame(w.writer(), plainFrame(2, body)).ok());
    EXPECT_EQ(w.out, expected.out);
    EXPECT_EQ(s.send_sequence, 1u);

    struct Case {
        const char* name;
        Bytes frame;
    };
    // A length field of 5 claims 4 bytes after the kind, but only 3 follow. A length of 3 claims 2
    // bytes, but 3 follow. These, a frame shorter than a header, and kinds 0 and 31 must each give
    // WriteFailed before anything is written or the sequence moves.
    const Case bad[] = {
        {"shorter than a header", Bytes{1, 0, 0, 0}},
        {"length longer than the frame", ByteBuilder().u32(5).u8(2).raw(body).bytes},
        {"length shorter than the frame", ByteBuilder().u32(3).u8(2).raw(body).bytes},
        {"kind 0", plainFrame(0, body)},
        {"kind 31", plainFrame(31, body)},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        MemWriter bw;
        EXPECT_EQ(s.writeSerializedFrame(bw.writer(), c.frame).error(), Error::WriteFailed);
        EXPECT_TRUE(bw.out.empty());
        EXPECT_EQ(s.send_sequence, 1u);
    }
}

TEST(TransportAuth, SizeLimitAndFailedWritesLeaveTheSequence) {
    Session s;
    s.key = digest::sha256(digest::bytesOf("k"));
    // One byte over the largest body a sealed frame may carry.
    Bytes big(max_sealed_body + 1, 0x5A);
    MemWriter w;
    EXPECT_EQ(s.writeFrame(w.writer(), wire::FrameKind::snapshot_chunk, big).error(), Error::FrameTooLarge);
    EXPECT_TRUE(w.out.empty());
    EXPECT_EQ(s.send_sequence, 0u);

    big.pop_back();
    ASSERT_TRUE(s.writeFrame(w.writer(), wire::FrameKind::snapshot_chunk, big).ok());
    // The largest body fills the frame exactly, so its length field equals wire::max_frame_length.
    // max_sealed_body is therefore that limit less 41 bytes for kind, sequence and tag.
    EXPECT_EQ(w.out.size(), 4 + wire::max_frame_length);
    EXPECT_EQ(Bytes(w.out.begin(), w.out.begin() + 4), ByteBuilder().u32(wire::max_frame_length).bytes);
    EXPECT_EQ(s.send_sequence, 1u);

    // The unbuffered writer sees each separate write of writeFrame. Failing the first, second or
    // third of them must leave the sequence at 1, so a frame that was not fully written uses no
    // sequence number.
    for (int fail_at : {0, 1, 2}) {
        MemWriter fw;
        fw.fail_at_write = fail_at;
        EXPECT_EQ(s.writeFrame(fw.writer(), wire::FrameKind::snapshot_chunk, digest::bytesOf("x")).error(),
                  Error::WriteFailed);
        EXPECT_EQ(s.send_sequence, 1u);
    }
}

TEST(TransportAuth, SessionKeyIsZeroedWhenDroppedOrMoved) {
    digest::Digest key = digest::sha256(digest::bytesOf("k"));
    Session a;
    a.key = key;
    // A moved-from session has its key cleared, after move construction and move assignment alike.
    Session b(std::move(a));
    EXPECT_EQ(b.key, key);
    EXPECT_EQ(a.key, digest::Digest{});
    Session c;
    c = std::move(b);
    EXPECT_EQ(b.key, digest::Digest{});

    // Raw storage lets the test read the key bytes after the destructor has run, to see that
    // destruction clears them.
    alignas(Session) unsigned char storage[sizeof(Session)];
    auto* s = new (storage) Session(std::move(c));
    ASSERT_EQ(s->key, key);
    s->~Session();
    digest::Digest after{};
    // offsetof gives where `key` sat inside the object.
    std::copy_n(storage + offsetof(Session, key), after.size(), after.begin());
    EXPECT_EQ(after, digest::Digest{});
}

} // namespace
} // namespace quend::transport_auth
