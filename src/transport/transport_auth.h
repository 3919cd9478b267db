// The pre-shared-key channel: both ends of a connection prove knowledge of
// the cluster's key right after the hello, derive a per-connection session
// key, and from then on seal every frame in both directions.
//
// Exchange (plain frames, right after the hello; ctx is the 31 hello bytes
// exactly as the connecting side sent them, nonce 32 fresh random bytes):
//   accepting side  -> auth_challenge (14): nonce || mac(psk, server tag || ctx || nonce)
//   connecting side -> auth_response  (15): mac(psk, client tag || ctx || nonce)
//   session key = mac(psk, session tag || ctx || nonce)
// The connecting side checks the member's proof before it proves anything.
//
// Sealed frame: length (u32, body + 41) | kind | sequence (u64) | body |
// tag = mac(session key, frame tag || kind || sequence || body). Each
// direction counts its own sequence from 0; a frame out of order is
// ReplayDetected (checked before the tag), a wrong tag AuthenticationFailed.
// The header and its checks are wire's, and every frame travels through the
// connection's buffered wire::Reader and wire::Writer.
//
// Every comparison of a proof or a tag is constant-time. A session key lives
// only inside its Session and is overwritten with zeros when the session
// ends; the pre-shared key stays with its owner and is never copied here.
// The connecting side adds no nonce of its own, so on its own this channel
// does not stop a recorded session from being replayed to a new client: it
// is meant for loopback, an owner-only Unix socket, or inside TLS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/result.h"
#include "codec/digest.h"
#include "transport/wire.h"

namespace quend::transport_auth {

inline constexpr std::size_t nonce_size = 32;
inline constexpr std::size_t tag_size = 32;
// Sequence number and tag: the bytes a sealed frame adds to its body.
inline constexpr std::size_t sealed_overhead = 8 + tag_size;
// The header's length limit covers the kind byte and the whole sealed content.
inline constexpr std::size_t max_sealed_body = wire::max_frame_length - 1 - sealed_overhead;

// HMAC-SHA256 of `key` over the concatenation of `parts`, with nothing
// between them (a key longer than 64 bytes is hashed first, as HMAC does).
digest::Digest mac(std::span<const std::uint8_t> key, std::span<const std::span<const std::uint8_t>> parts);

// One frame read from a sealed channel; the body is owned by the caller.
struct Frame {
    wire::Bytes body;
    wire::FrameKind kind = wire::FrameKind::hello;
};

// The authenticated state of one connection. Move-only: the key is never
// duplicated, and it is zeroed when the session is dropped or moved from.
struct Session {
    std::uint64_t send_sequence = 0;
    std::uint64_t receive_sequence = 0;
    digest::Digest key{};

    Session() = default;
    Session(Session&& o) noexcept;
    Session& operator=(Session&& o) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // Seals one frame. FrameTooLarge, before anything is written, when the
    // body does not fit under the header's length limit. Does not flush; the
    // send sequence advances only when every byte was handed to the writer.
    Status writeFrame(wire::Writer& writer, wire::FrameKind kind, std::span<const std::uint8_t> body);

    // Seals a complete plain frame (header and body, as wire::frameAlloc
    // builds it). A frame whose length field, size or kind is inconsistent
    // is not written and fails with WriteFailed, like a broken connection.
    Status writeSerializedFrame(wire::Writer& writer, std::span<const std::uint8_t> frame);

    // Reads and opens one sealed frame: wire::readFrameHeader's checks, then
    // AuthenticationFailed for fewer than 40 sealed bytes, EndOfStream for a
    // short read, ReplayDetected for an unexpected sequence and
    // AuthenticationFailed for a wrong tag, in that order. With `only_kind`,
    // a header of any other kind is InvalidFrame before the body is
    // allocated or read, so an unwanted kind costs nothing but its header.
    Result<Frame> readFrame(wire::Reader& reader, std::optional<wire::FrameKind> only_kind = std::nullopt);
};

// The accepting side of the exchange: sends the challenge and flushes, then
// checks the response. AuthenticationFailed for a response of the wrong kind
// or size (its body is then not read) or a wrong proof.
Result<Session> accept(wire::Reader& reader, wire::Writer& writer, std::span<const std::uint8_t> psk,
                       std::span<const std::uint8_t, wire::hello_size> ctx);

// The connecting side: checks the challenge, then answers it and flushes.
// AuthenticationFailed for a challenge of the wrong kind or size or a wrong
// server proof; nothing is sent then.
Result<Session> connect(wire::Reader& reader, wire::Writer& writer, std::span<const std::uint8_t> psk,
                        std::span<const std::uint8_t, wire::hello_size> ctx);

} // namespace quend::transport_auth
