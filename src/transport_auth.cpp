/*
 * Authenticates both ends of a byte stream with a pre-shared key, then seals every later frame
 * with an HMAC under a derived session key. accept sends a challenge made of a fresh nonce and the
 * server's proof, then reads back the client's proof. connect does the mirror steps and checks the
 * server's proof before answering. Both sides then call established with the same key, hello and
 * nonce, so they hold the same session key. Every frame starts with a 4-byte little-endian length
 * that counts the kind byte and everything after it. Session frames carry the sender's 64-bit
 * sequence, and the reader accepts only the next one in order, so each side's send counter has to
 * track the other's receive counter.
 */
#include "transport_auth.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <new>
#include <utility>

#include "domain_tags.h"
#include "random.h"

namespace quend::transport_auth {

namespace {

// Frame kinds of the two unsealed handshake frames; readHeader accepts any kind from 1 to
// max_frame_kind.
constexpr std::uint8_t kind_auth_challenge = 14;
constexpr std::uint8_t kind_auth_response = 15;
constexpr std::uint8_t max_frame_kind = 30;
constexpr std::size_t header_size = 5;
// A challenge is the nonce followed by the server proof; a response is the client proof alone.
constexpr std::size_t challenge_size = nonce_size + tag_size;
constexpr std::size_t response_size = tag_size;

using Bytes = std::span<const std::uint8_t>;

// Little-endian, least significant byte first: putU32 of 0x0A0B0C0D writes 0D 0C 0B 0A, and getU32
// reads those bytes back to 0x0A0B0C0D.
void putU32(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; i++)
        out[i] = std::uint8_t(v >> (8 * i));
}

void putU64(std::uint8_t* out, std::uint64_t v) {
    for (int i = 0; i < 8; i++)
        out[i] = std::uint8_t(v >> (8 * i));
}

std::uint32_t getU32(const std::uint8_t* in) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; i++)
        v |= std::uint32_t(in[i]) << (8 * i);
    return v;
}

std::uint64_t getU64(const std::uint8_t* in) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v |= std::uint64_t(in[i]) << (8 * i);
    return v;
}

// OPENSSL_cleanse zeroes the bytes in a way the compiler may not remove, even when the digest is
// never read again.
void wipe(digest::Digest& d) { OPENSSL_cleanse(d.data(), d.size()); }

struct Header {
    std::uint32_t content_len; // the length field less the kind byte
    std::uint8_t kind;
};

// The frame header with its checks: a zero length, an over-long length (the
// kind byte is then left unread) and a kind outside 1..30 are refused.
Result<Header> readHeader(const Reader& reader) {
    std::array<std::uint8_t, 4> len_bytes{};
    QD_TRY(reader.read_exact(reader.ctx, len_bytes));
    std::uint32_t length = getU32(len_bytes.data());
    // Zero is refused before content_len is computed as length - 1, which would otherwise wrap to
    // 0xFFFFFFFF; a length of 1 is a kind byte with no content.
    if (length == 0) return Error::InvalidFrame;
    // Checked before the kind byte is read, so an over-long frame consumes only its four length
    // bytes.
    if (length > max_frame_length) return Error::FrameTooLarge;
    std::uint8_t kind = 0;
    QD_TRY(reader.read_exact(reader.ctx, {&kind, 1}));
    if (kind == 0 || kind > max_frame_kind) return Error::InvalidFrame;
    return Header{length - 1, kind};
}

// An unsealed frame, used only by the handshake: the length is the body size plus one for the kind
// byte, so a 10-byte body is sent with length 11. It flushes, unlike Session::writeFrame, so the
// frame goes out before this side blocks reading the peer's reply.
Status writePlainFrame(const Writer& writer, std::uint8_t kind, Bytes body) {
    QD_ASSERT(body.size() < max_frame_length);
    std::array<std::uint8_t, header_size> header{};
    putU32(header.data(), std::uint32_t(body.size() + 1));
    header[4] = kind;
    QD_TRY(writer.write(writer.ctx, header));
    QD_TRY(writer.write(writer.ctx, body));
    return writer.flush(writer.ctx);
}

// The three values the exchange derives: each binds the key to this hello
// and this nonce under its own domain tag.
digest::Digest derive(std::string_view tag, Bytes psk, Bytes ctx, Bytes nonce) {
    QD_ASSERT(ctx.size() == hello_size && nonce.size() == nonce_size);
    const Bytes parts[] = {digest::bytesOf(tag), ctx, nonce};
    return mac(psk, parts);
}

digest::Digest frameTag(const digest::Digest& key, std::uint8_t kind, const std::uint8_t* sequence,
                        Bytes body) {
    // The kind and the sequence are inside the MAC, so a frame relabelled with another kind or
    // replayed under another sequence fails the tag check.
    const Bytes parts[] = {digest::bytesOf(domain_tags::psk_frame), Bytes(&kind, 1), Bytes(sequence, 8),
                           body};
    return mac(key, parts);
}

Session established(Bytes psk, Bytes ctx, Bytes nonce) {
    Session s;
    // The local copy is wiped once it has been copied into the session.
    digest::Digest k = derive(domain_tags::psk_session_key, psk, ctx, nonce);
    s.key = k;
    wipe(k);
    return s;
}

} // namespace

digest::Digest mac(std::span<const std::uint8_t> key, std::span<const std::span<const std::uint8_t>> parts) {
    // HMAC-SHA256 over the parts fed in order, which equals one HMAC over their concatenation.
    digest::HmacSha256 h(key);
    for (Bytes p : parts)
        h.update(p);
    return h.finish();
}

// The key is copied and then wiped in the source, so a moved-from Session keeps its counters but
// no usable key.
Session::Session(Session&& o) noexcept
    : send_sequence(o.send_sequence), receive_sequence(o.receive_sequence), key(o.key) {
    wipe(o.key);
}

Session& Session::operator=(Session&& o) noexcept {
    // Without this check, self-assignment would wipe the key right after copying it onto itself.
    if (this != &o) {
        send_sequence = o.send_sequence;
        receive_sequence = o.receive_sequence;
        key = o.key;
        wipe(o.key);
    }
    return *this;
}

Session::~Session() { wipe(key); }

Status Session::writeFrame(const Writer& writer, std::uint8_t kind, std::span<const std::uint8_t> body) {
    // Checked before anything is written. The >= leaves room for the kind byte, since the length
    // field is body + sealed_overhead + 1 and may not exceed max_frame_length.
    if (body.size() + sealed_overhead >= max_frame_length) return Error::FrameTooLarge;
    QD_ASSERT(kind != 0 && kind <= max_frame_kind);
    // The header plus the 8-byte sequence go out in one write; the body and then the tag follow.
    std::array<std::uint8_t, header_size + 8> head{};
    putU32(head.data(), std::uint32_t(body.size() + sealed_overhead + 1));
    head[4] = kind;
    putU64(head.data() + header_size, send_sequence);
    digest::Digest tag = frameTag(key, kind, head.data() + header_size, body);
    QD_ASSERT(getU32(head.data()) - 1 - sealed_overhead == body.size());
    QD_TRY(writer.write(writer.ctx, head));
    QD_TRY(writer.write(writer.ctx, body));
    QD_TRY(writer.write(writer.ctx, tag));
    // Advanced only after all three writes succeed. Nothing here flushes, so the caller must flush
    // the writer.
    send_sequence++;
    return okStatus();
}

Status Session::writeSerializedFrame(const Writer& writer, std::span<const std::uint8_t> frame) {
    // The input is an unsealed frame: length, kind, body. Its length must equal frame.size() - 4
    // (the kind byte plus the body), so a 7-byte frame must carry 3. The body is then resealed
    // with this session's sequence and key.
    if (frame.size() < header_size) return Error::WriteFailed;
    std::uint32_t length = getU32(frame.data());
    std::uint8_t kind = frame[4];
    if (length != frame.size() - 4 || kind == 0 || kind > max_frame_kind) return Error::WriteFailed;
    return writeFrame(writer, kind, frame.subspan(header_size));
}

Result<Frame> Session::readFrame(const Reader& reader) {
    Header h = QD_TRY_VALUE(readHeader(reader));
    // Content shorter than the sealed overhead cannot hold a sequence and a tag, and is reported
    // as an authentication failure, not a framing error.
    if (h.content_len < sealed_overhead) return Error::AuthenticationFailed;
    // The whole sealed content is read before either check. Even when the sequence or tag check
    // refuses the frame, the stream stays aligned on the next header.
    std::unique_ptr<std::uint8_t[]> sealed(new (std::nothrow) std::uint8_t[h.content_len]);
    if (!sealed) return Error::OutOfMemory;
    QD_TRY(reader.read_exact(reader.ctx, {sealed.get(), h.content_len}));

    const std::uint8_t* sequence = sealed.get();
    Bytes body(sealed.get() + 8, h.content_len - sealed_overhead);
    Bytes received_tag(body.data() + body.size(), tag_size);
    // Order matters to callers: a frame out of sequence is a replay even when
    // its tag is also wrong.
    if (getU64(sequence) != receive_sequence) return Error::ReplayDetected;
    digest::Digest expected = frameTag(key, h.kind, sequence, body);
    // The comparison takes constant time, so its duration does not depend on how many tag bytes
    // match.
    bool tag_ok = digest::equalConstantTime(expected, received_tag);
    if (!tag_ok) return Error::AuthenticationFailed;

    Frame frame;
    frame.kind = h.kind;
    frame.body_len = body.size();
    // An empty body leaves frame.body null, with body_len 0.
    if (!body.empty()) {
        frame.body.reset(new (std::nothrow) std::uint8_t[body.size()]);
        if (!frame.body) return Error::OutOfMemory;
        std::copy(body.begin(), body.end(), frame.body.get());
    }
    // Only a frame that passed both checks advances the counter. After a refusal, the next frame
    // must still carry the same expected sequence.
    receive_sequence++;
    QD_ASSERT(frame.body_len + sealed_overhead == h.content_len);
    return frame;
}

Result<Session> accept(const Reader& reader, const Writer& writer, std::span<const std::uint8_t> psk,
                       std::span<const std::uint8_t, hello_size> ctx) {
    // A fresh random nonce per handshake, so the proofs and the session key differ on every
    // connection, even with the same key and hello.
    std::array<std::uint8_t, challenge_size> challenge{};
    Bytes nonce(challenge.data(), nonce_size);
    QD_TRY(random::fill({challenge.data(), nonce_size}));
    digest::Digest server_proof = derive(domain_tags::psk_server_proof, psk, ctx, nonce);
    std::copy(server_proof.begin(), server_proof.end(), challenge.begin() + nonce_size);
    QD_TRY(writePlainFrame(writer, kind_auth_challenge, challenge));

    Header h = QD_TRY_VALUE(readHeader(reader));
    // The response must be exactly one client proof; any other kind or size fails before its bytes
    // are read.
    if (h.kind != kind_auth_response || h.content_len != response_size) return Error::AuthenticationFailed;
    digest::Digest response{};
    QD_TRY(reader.read_exact(reader.ctx, response));
    digest::Digest expected = derive(domain_tags::psk_client_proof, psk, ctx, nonce);
    bool proof_ok = digest::equalConstantTime(expected, response);
    // The expected proof is what an impostor would need to send: keep no copy.
    wipe(expected);
    if (!proof_ok) return Error::AuthenticationFailed;
    return established(psk, ctx, nonce);
}

Result<Session> connect(const Reader& reader, const Writer& writer, std::span<const std::uint8_t> psk,
                        std::span<const std::uint8_t, hello_size> ctx) {
    Header h = QD_TRY_VALUE(readHeader(reader));
    if (h.kind != kind_auth_challenge || h.content_len != challenge_size) return Error::AuthenticationFailed;
    std::array<std::uint8_t, challenge_size> challenge{};
    QD_TRY(reader.read_exact(reader.ctx, challenge));
    Bytes nonce(challenge.data(), nonce_size);
    digest::Digest expected = derive(domain_tags::psk_server_proof, psk, ctx, nonce);
    // The server's proof is checked before the client proof is derived or sent, so a peer without
    // the key never receives it.
    bool proof_ok = digest::equalConstantTime(expected, Bytes(challenge.data() + nonce_size, tag_size));
    if (!proof_ok) return Error::AuthenticationFailed;

    digest::Digest client_proof = derive(domain_tags::psk_client_proof, psk, ctx, nonce);
    Status sent = writePlainFrame(writer, kind_auth_response, client_proof);
    // Wiped before the send status is checked, so it is cleared on the failing path as well.
    wipe(client_proof);
    QD_TRY(sent);
    return established(psk, ctx, nonce);
}

} // namespace quend::transport_auth
