/*
 * Runs the pre-shared-key handshake, then seals and opens the frames of one connection. accept and
 * connect exchange plain frames through writePlainFrame and derive their proofs with derive. Both
 * finish in established, which turns the same psk, hello bytes and nonce into the Session key.
 * Every MAC, for the handshake and for each frame, goes through mac. A Session tags each outgoing
 * frame with frameTag over kind, send sequence and body, and readFrame recomputes that tag with
 * the receive sequence, so the two ends' counters must advance in step.
 */
#include "transport/transport_auth.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "codec/domain_tags.h"
#include "paxos/src/types.h"
#include "platform/random.h"

namespace quend::transport_auth {

namespace {

using Span = std::span<const std::uint8_t>;

// A challenge is the 32-byte nonce followed by the 32-byte server proof, 64 bytes in all; a
// response is one 32-byte proof; a sealed frame puts an 8-byte sequence between header and body.
constexpr std::size_t challenge_size = nonce_size + tag_size;
constexpr std::size_t response_size = tag_size;
constexpr std::size_t sequence_size = 8;

// OPENSSL_cleanse is used rather than a plain fill so the zeroing of a key or proof is not removed
// as a dead store.
void wipe(digest::Digest& d) { OPENSSL_cleanse(d.data(), d.size()); }

// Handshake frames are flushed at once: each side then blocks reading the other's answer, which
// would never come while the frame sat in the writer's buffer.
Status writePlainFrame(wire::Writer& writer, wire::FrameKind kind, Span body) {
    QD_TRY(wire::writeFrame(writer, kind, body));
    return wire::flush(writer);
}

// The three values the exchange derives: each binds the key to this hello
// and this nonce under its own domain tag.
digest::Digest derive(std::string_view tag, Span psk, Span ctx, Span nonce) {
    // The tag comes first, so the server proof, client proof and session key are three unrelated
    // values for the same key, hello and nonce.
    QD_ASSERT(ctx.size() == wire::hello_size && nonce.size() == nonce_size);
    const Span parts[] = {digest::bytesOf(tag), ctx, nonce};
    return mac(psk, parts);
}

// The kind byte and the 8 sequence bytes have fixed sizes and the body comes last, so the
// concatenated input is unambiguous without separators; the sequence is hashed as the bytes that
// travel.
digest::Digest frameTag(const digest::Digest& key, wire::FrameKind kind, Span sequence, Span body) {
    QD_ASSERT(sequence.size() == sequence_size);
    const std::uint8_t kind_byte = std::uint8_t(kind);
    const Span parts[] = {digest::bytesOf(domain_tags::psk_frame), Span(&kind_byte, 1), sequence, body};
    return mac(key, parts);
}

// The derived key is copied into the session and the local copy zeroed, so after return only the
// Session holds it.
Session established(Span psk, Span ctx, Span nonce) {
    Session s;
    digest::Digest k = derive(domain_tags::psk_session_key, psk, ctx, nonce);
    s.key = k;
    wipe(k);
    return s;
}

} // namespace

digest::Digest mac(std::span<const std::uint8_t> key, std::span<const std::span<const std::uint8_t>> parts) {
    digest::HmacSha256 h(key);
    for (Span p : parts)
        h.update(p);
    return h.finish();
}

// The moved-from session keeps its counters but loses its key, so it no longer produces or accepts
// valid tags.
Session::Session(Session&& o) noexcept
    : send_sequence(o.send_sequence), receive_sequence(o.receive_sequence), key(o.key) {
    wipe(o.key);
}

// Without the self-check, wiping the source would zero this session's own key.
Session& Session::operator=(Session&& o) noexcept {
    if (this != &o) {
        send_sequence = o.send_sequence;
        receive_sequence = o.receive_sequence;
        key = o.key;
        wipe(o.key);
    }
    return *this;
}

Session::~Session() { wipe(key); }

// The length field also counts the kind byte: a 100-byte body gives content_len 140 (100 + 8 + 32)
// and a length field of 141. Header, sequence, body and tag go out as four writes into the
// buffered writer.
Status Session::writeFrame(wire::Writer& writer, wire::FrameKind kind, std::span<const std::uint8_t> body) {
    // Checked first so content_len stays within the header's limit, which encodeFrameHeader only
    // asserts.
    if (body.size() > max_sealed_body) return Error::FrameTooLarge;
    auto content_len = std::uint32_t(body.size() + sealed_overhead);
    std::array<std::uint8_t, wire::header_size + sequence_size> head{};
    types::Cursor c(head);
    c.bytes(wire::encodeFrameHeader(kind, content_len));
    c.int_<std::uint64_t>(send_sequence);
    QD_ASSERT(c.offset == head.size());
    digest::Digest tag = frameTag(key, kind, Span(head).subspan(wire::header_size), body);
    QD_TRY(wire::write(writer, head));
    QD_TRY(wire::write(writer, body));
    QD_TRY(wire::write(writer, tag));
    send_sequence++;
    return okStatus();
}

// A plain frame's length counts the kind byte but not its own 4 bytes: a 10-byte body makes a
// 15-byte frame with length 11, the size minus 4. Only the body is kept; writeFrame builds a new
// header for the sealed content.
Status Session::writeSerializedFrame(wire::Writer& writer, std::span<const std::uint8_t> frame) {
    if (frame.size() < wire::header_size) return Error::WriteFailed;
    types::ReadCursor in(frame);
    auto length = in.int_<std::uint32_t>();
    auto kind = in.byte();
    QD_ASSERT(length.ok() && kind.ok() && in.offset == wire::header_size);
    if (*length != frame.size() - 4 || !wire::validKind(*kind)) return Error::WriteFailed;
    return writeFrame(writer, wire::FrameKind(*kind), frame.subspan(wire::header_size));
}

Result<Frame> Session::readFrame(wire::Reader& reader, std::optional<wire::FrameKind> only_kind) {
    wire::FrameHeader h = QD_TRY_VALUE(wire::readFrameHeader(reader));
    if (only_kind && h.kind != *only_kind) return Error::InvalidFrame;
    // h.body_len is sequence, body and tag together; rejecting it below 40 happens before
    // allocation and keeps the subtraction below from wrapping.
    if (h.body_len < sealed_overhead) return Error::AuthenticationFailed;
    wire::Bytes sealed = QD_TRY_VALUE(wire::readFrameBody(reader, h));

    types::ReadCursor in(sealed.span());
    auto sequence = in.int_<std::uint64_t>();
    auto body = in.take(h.body_len - sealed_overhead);
    auto received_tag = in.take(tag_size);
    QD_ASSERT(sequence.ok() && body.ok() && received_tag.ok() && in.remaining() == 0);
    // Order matters to callers: a frame out of sequence is a replay even when
    // its tag is also wrong.
    if (*sequence != receive_sequence) return Error::ReplayDetected;
    // The tag covers the kind from the header and the sequence bytes as received, so a frame whose
    // kind byte was changed also fails.
    digest::Digest expected = frameTag(key, h.kind, sealed.span().first(sequence_size), *body);
    bool tag_ok = digest::equalConstantTime(expected, *received_tag);
    wipe(expected); // the valid tag of a frame an attacker chose
    if (!tag_ok) return Error::AuthenticationFailed;

    // The body moves down over the sequence number in the buffer it came
    // in, rather than into a copy: a frame may be 64 MiB.
    const std::size_t body_size = body->size();
    Frame frame;
    frame.kind = h.kind;
    frame.body = std::move(sealed);
    // Source and destination overlap, hence memmove; the 40 freed bytes stay in the allocation
    // past the new size. Example: 140 sealed bytes leave a 100-byte body at offset 0.
    if (body_size != 0) std::memmove(frame.body.data.get(), frame.body.data.get() + sequence_size, body_size);
    frame.body.size = body_size;
    // Advanced only after the tag check, so a rejected frame consumes no sequence number.
    receive_sequence++;
    QD_ASSERT(frame.body.size + sealed_overhead == h.body_len);
    return frame;
}

Result<Session> accept(wire::Reader& reader, wire::Writer& writer, std::span<const std::uint8_t> psk,
                       std::span<const std::uint8_t, wire::hello_size> ctx) {
    // The first half of the challenge holds the nonce and the second the server proof; if
    // random::fill fails, nothing has been sent yet.
    std::array<std::uint8_t, challenge_size> challenge{};
    std::span<std::uint8_t> nonce = std::span(challenge).first(nonce_size);
    QD_TRY(random::fill(nonce));
    digest::Digest server_proof = derive(domain_tags::psk_server_proof, psk, ctx, nonce);
    std::copy(server_proof.begin(), server_proof.end(), challenge.begin() + nonce_size);
    QD_TRY(writePlainFrame(writer, wire::FrameKind::auth_challenge, challenge));

    wire::FrameHeader h = QD_TRY_VALUE(wire::readFrameHeader(reader));
    // A response of the wrong kind or size is refused on its header alone, before any body byte is
    // read.
    if (h.kind != wire::FrameKind::auth_response || h.body_len != response_size)
        return Error::AuthenticationFailed;
    digest::Digest response{};
    QD_TRY(wire::readExact(reader, response));
    digest::Digest expected = derive(domain_tags::psk_client_proof, psk, ctx, nonce);
    bool proof_ok = digest::equalConstantTime(expected, response);
    // The expected proof is what an impostor would need to send: keep no copy.
    wipe(expected);
    if (!proof_ok) return Error::AuthenticationFailed;
    return established(psk, ctx, nonce);
}

Result<Session> connect(wire::Reader& reader, wire::Writer& writer, std::span<const std::uint8_t> psk,
                        std::span<const std::uint8_t, wire::hello_size> ctx) {
    // Nothing is sent until the challenge's kind, size and proof have been checked, so a peer
    // without the key obtains no client proof.
    wire::FrameHeader h = QD_TRY_VALUE(wire::readFrameHeader(reader));
    if (h.kind != wire::FrameKind::auth_challenge || h.body_len != challenge_size)
        return Error::AuthenticationFailed;
    std::array<std::uint8_t, challenge_size> challenge{};
    QD_TRY(wire::readExact(reader, challenge));
    Span nonce = Span(challenge).first(nonce_size);
    digest::Digest expected = derive(domain_tags::psk_server_proof, psk, ctx, nonce);
    bool proof_ok = digest::equalConstantTime(expected, Span(challenge).subspan(nonce_size));
    wipe(expected); // the server proof for a nonce the other end chose
    if (!proof_ok) return Error::AuthenticationFailed;

    digest::Digest client_proof = derive(domain_tags::psk_client_proof, psk, ctx, nonce);
    // The send status is kept aside so the client proof is wiped on failure as well as on success
    // before any error returns.
    Status sent = writePlainFrame(writer, wire::FrameKind::auth_response, client_proof);
    wipe(client_proof);
    QD_TRY(sent);
    return established(psk, ctx, nonce);
}

} // namespace quend::transport_auth
