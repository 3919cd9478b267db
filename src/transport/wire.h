// The framing every connection speaks (member to member, client to member,
// enrolling node to member), the messages whose bodies this layer fixes, and
// the buffered byte streams the frames travel through.
//
// Frame: a 4-byte little-endian length (1 for the kind byte plus the body
// length, 1..67,108,864), one kind byte (1..30), then the body. Every
// connection opens with a 31-byte hello (protocol version 10). Enrollment
// connections exchange one request (kind 23) for one answer (kind 24); a
// state transfer opens with a fixed 180-byte `snapshot_begin` (kind 8).
//
// Invariants: a header is checked before any body byte is read or any body
// memory is allocated, and a frame that would break the length limit is
// refused before a single byte of it is written. Decoders never read past
// their input and refuse every length they were not built for. A connection
// on which a frame is invalid is abandoned: nothing here resynchronises.
//
// Readers and writers are plain records over a caller-supplied buffer and a
// context pointer plus one function (a socket, a TLS stream, a test's
// memory); they own neither the buffer nor the connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>

#include "base/result.h"
#include "codec/digest.h"
#include "paxos/src/protocol.h"
#include "paxos/src/replicated_log.h"
#include "platform/io.h"

namespace quend::wire {

// ---- Buffered streams --------------------------------------------------

// Pulls up to out.size() bytes (never 0 of a non-empty span unless the input
// has ended): the count read, 0 (or EndOfStream) at the end of the input, or
// the source's error.
using ReadFn = Result<std::size_t> (*)(void* ctx, std::span<std::uint8_t> out);
// Pushes every byte of `bytes` to the sink, or fails.
using WriteFn = Status (*)(void* ctx, std::span<const std::uint8_t> bytes);

struct Reader {
    void* ctx = nullptr;
    ReadFn read = nullptr;
    std::span<std::uint8_t> buffer; // caller-owned; may be empty (unbuffered)
    std::size_t start = 0;          // unread bytes are buffer[start, end)
    std::size_t end = 0;
};

struct Writer {
    void* ctx = nullptr;
    WriteFn write = nullptr;
    std::span<std::uint8_t> buffer; // caller-owned; may be empty (unbuffered)
    std::size_t used = 0;           // bytes waiting in buffer[0, used)
};

Reader makeReader(void* ctx, ReadFn fn, std::span<std::uint8_t> buffer);
Writer makeWriter(void* ctx, WriteFn fn, std::span<std::uint8_t> buffer);

// Some bytes (at least one for a non-empty `out`), or 0 at the end of input.
Result<std::size_t> readSome(Reader& r, std::span<std::uint8_t> out);
// Exactly out.size() bytes; EndOfStream when the input ends first.
Status readExact(Reader& r, std::span<std::uint8_t> out);

// Buffers `bytes`, passing them on when the buffer fills. Nothing reaches the
// sink for sure until flush.
Status write(Writer& w, std::span<const std::uint8_t> bytes);
Status flush(Writer& w);

// A plain (not TLS) connected socket as a byte source and sink. The record
// must outlive the readers and writers made over it.
struct PlainSocket {
    io::Runtime* runtime = nullptr;
    const io::Fd* socket = nullptr;
};
Reader plainReader(PlainSocket& s, std::span<std::uint8_t> buffer);
Writer plainWriter(PlainSocket& s, std::span<std::uint8_t> buffer);

// ---- Owned bytes -------------------------------------------------------

// Bytes from a non-throwing allocation, owned by whoever holds the record.
struct Bytes {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;

    std::span<std::uint8_t> span() { return {data.get(), size}; }
    std::span<const std::uint8_t> span() const { return {data.get(), size}; }
};

// `size` bytes (none for 0), or OutOfMemory.
Result<Bytes> allocBytes(std::size_t size);

// ---- Frames ------------------------------------------------------------

inline constexpr std::size_t header_size = 5;
// The largest length field: the kind byte plus a body of 67,108,863 bytes.
inline constexpr std::uint32_t max_frame_length = 67108864;
inline constexpr std::uint32_t max_body_len = max_frame_length - 1;

enum class FrameKind : std::uint8_t {
    hello = 1,
    envelope = 2,
    payload_data = 3,
    payload_request = 4,
    fence_request = 5,
    fence_ack = 6,
    snapshot_request = 7,
    snapshot_begin = 8,
    snapshot_chunk = 9,
    snapshot_end = 10,
    rpc_request = 11,
    rpc_response = 12,
    payload_stored = 13,
    auth_challenge = 14,
    auth_response = 15,
    backup_begin = 16,
    backup_chunk = 17,
    backup_end = 18,
    learner_commit = 19,
    learner_heartbeat = 20,
    checkpoint_proof_request = 21,
    checkpoint_proof_reply = 22,
    enrollment_request = 23,
    enrollment_response = 24,
    registry_request = 25,
    registry_data = 26,
    installation_ready = 27,
    state_report = 28,
    range_request = 29, // reserved: valid in a header, never sent
    range_data = 30,    // reserved: valid in a header, never sent
};

// 1..30; 0 and 31..255 are no kind.
bool validKind(std::uint8_t kind);

struct FrameHeader {
    std::uint32_t body_len = 0; // the length field minus the kind byte
    FrameKind kind = FrameKind::hello;
};

// The 5 header bytes of a frame with a body of `body_len` <= max_body_len.
std::array<std::uint8_t, header_size> encodeFrameHeader(FrameKind kind, std::uint32_t body_len);

// FrameTooLarge for a body of max_frame_length bytes or more, before writing
// anything; otherwise the header and the body. Does not flush.
Status writeFrame(Writer& w, FrameKind kind, std::span<const std::uint8_t> body);

// Reads the 4 length bytes, then (only when the length is 1..67,108,864) the
// kind byte. Length 0 or a kind outside 1..30 is InvalidFrame, a length
// above the limit FrameTooLarge; the reader's errors pass through.
Result<FrameHeader> readFrameHeader(Reader& r);

// Exactly header.body_len bytes, owned by the caller; EndOfStream when the
// input ends first, OutOfMemory when they cannot be allocated.
Result<Bytes> readFrameBody(Reader& r, const FrameHeader& header);

// A whole frame (header, kind, then `pieces` concatenated) in one
// allocation, to be queued and written later. FrameTooLarge when the pieces
// total more than max_body_len bytes.
Result<Bytes> frameAlloc(FrameKind kind, std::initializer_list<std::span<const std::uint8_t>> pieces);

// ---- Hello -------------------------------------------------------------

inline constexpr std::uint16_t protocol_version = 10;
inline constexpr std::size_t hello_size = 31;

enum class ConnectionKind : std::uint8_t { peer = 0, client = 1, enrollment = 2 };

struct Hello {
    std::uint16_t version = protocol_version;
    ConnectionKind kind = ConnectionKind::client;
    std::uint32_t node_id = 0;
    unsigned __int128 database_id = 0;
    std::uint64_t configuration_id = 0;

    std::array<std::uint8_t, hello_size> encode() const;
    // Exactly 31 bytes, version 10 and a connection kind of 0..2; anything
    // else is InvalidFrame.
    static Result<Hello> decode(std::span<const std::uint8_t> body);
};

// ---- Enrollment --------------------------------------------------------

inline constexpr std::size_t enrollment_request_fixed = 56;
inline constexpr std::size_t max_csr_len = 16384;
inline constexpr std::size_t enrollment_response_fixed = 61;
inline constexpr std::size_t max_certificate_len = 65536;
inline constexpr std::size_t max_enrollment_response_len = enrollment_response_fixed + max_certificate_len;

// An enrolling node's request. Every field is a view into the decoded body,
// so the token secret is never copied: the body's owner wipes it.
struct EnrollmentRequest {
    std::span<const std::uint8_t, 32> secret;
    std::uint32_t node_id = 0;
    unsigned __int128 database_id = 0;
    std::span<const std::uint8_t> csr; // PEM text, 1..16,384 bytes

    // InvalidFrame unless the body is 56 + n bytes with n in 1..16,384 and
    // both ids are non-zero.
    static Result<EnrollmentRequest> decode(std::span<const std::uint8_t> body);
};

enum class EnrollmentStatus : std::uint8_t { ok = 0, refused = 1 };

struct EnrollmentResponse {
    EnrollmentStatus status = EnrollmentStatus::refused;
    std::uint32_t node_id = 0;
    unsigned __int128 database_id = 0;
    std::uint64_t configuration_id = 0;
    digest::Digest registry_digest{};
    std::span<const std::uint8_t> certificate; // PEM text, 1..65,536 bytes when ok

    // The body as a view into `out` (at least max_enrollment_response_len
    // bytes). A refusal is the single byte 1 and carries no certificate; an
    // answer with an empty or over-long certificate or a zero id is
    // InvalidFrame.
    Result<std::span<const std::uint8_t>> encode(std::span<std::uint8_t> out) const;
};

// ---- State transfer ----------------------------------------------------

inline constexpr std::size_t snapshot_begin_size = 180;

struct SnapshotBegin {
    std::uint64_t configuration_id = 0;
    std::uint64_t anchor_slot = 0;
    digest::Digest history_hash{};
    std::uint64_t db_size = 0;
    digest::Digest image_sha256{};
    std::uint32_t sqlite_page_size = 0;
    std::uint64_t last_data_slot = 0;
    unsigned __int128 last_batch_id = 0;
    digest::Digest last_chain{};
    digest::Digest registry_digest{};

    // InvalidFrame for a zero anchor slot, size or page size, which the
    // decoder would refuse: those come from a member's own anchor and pin,
    // and a bad one must cost that transfer, never the process.
    Result<std::array<std::uint8_t, snapshot_begin_size>> encode() const;
    // Exactly 180 bytes with a non-zero anchor slot, size and page size;
    // anything else is InvalidFrame.
    static Result<SnapshotBegin> decode(std::span<const std::uint8_t> body);
};

// ---- Envelopes ---------------------------------------------------------

using Envelope = protocol::Envelope<replicated_log::EntryType>;

// The digest of the batch payload an envelope's message carries: the entry
// of a promise's accepted value, of an accept or of a commit, when it is a
// transaction batch. Every other message, a stop sign and every other
// command kind carry none.
std::optional<digest::Digest> envelopePayloadHash(const Envelope& envelope);

// ---- Peer messages (wire_peer.cpp) -------------------------------------
// The body of every frame kind members exchange, and the receiver's rule
// for each. Every decoder refuses (InvalidFrame) a body that is not exactly
// what its encoder writes: a wrong length, a flag byte other than 0 or 1, or
// a field out of its range (a zero configuration id, nonce or slot where one
// is required). Every encoder refuses (InvalidFrame) a value its decoder
// would refuse, so no member sends what its peers must reject. Frames are
// built whole, header included, in one allocation (frameAlloc).

enum class MessageTag : std::uint8_t {
    prepare = 0,
    promise = 1,
    promise_range = 2,
    accept = 3,
    accepted = 4,
    commit = 5,
    learn = 6,
    nack = 7,
    heartbeat = 8,
};

// The envelope part of a kind-2 body (from offset 8 on) is at most this.
inline constexpr std::size_t max_envelope_part = 641;
inline constexpr std::size_t max_learner_commit_body = 577;
inline constexpr std::size_t max_snapshot_chunk = 1048576;
inline constexpr std::size_t max_registry_blob = 8192;

struct PeerEnvelope {
    std::uint64_t configuration_id = 0;
    Envelope envelope;
};

// A whole kind-2 frame for `envelope` sent in `configuration_id`.
Result<Bytes> envelopeFrame(std::uint64_t configuration_id, const Envelope& envelope);
// Beyond the layout, refuses what the consensus core cannot step: slot 0 in
// a prepare (its first slot), promise, accept, accepted or commit; a learn
// from slot 0 or of a count outside 1..64; a promise range whose first slot
// is 0, whose last slot is below its first or whose count is above 64. A
// receiver closes the connection instead of stepping them.
Result<PeerEnvelope> decodeEnvelope(std::span<const std::uint8_t> body);

// A whole kind-3 frame: the hash, then the payload. FrameTooLarge when 32
// plus the payload's length is over max_body_len.
Result<Bytes> payloadDataFrame(const digest::Digest& hash, std::span<const std::uint8_t> payload);
// A whole frame whose body is one hash: payload_request, payload_stored.
Result<Bytes> hashFrame(FrameKind kind, const digest::Digest& hash);

struct FenceRequest {
    protocol::Ballot ballot{};
    std::uint64_t fence_id = 0;
    std::uint64_t fence_slot = 0;
    Result<Bytes> frame() const;
    static Result<FenceRequest> decode(std::span<const std::uint8_t> body);
    bool operator==(const FenceRequest&) const = default;
};

struct FenceAck {
    std::uint64_t fence_id = 0;
    bool ok = false;
    protocol::Ballot promised{};
    Result<Bytes> frame() const;
    static Result<FenceAck> decode(std::span<const std::uint8_t> body);
    bool operator==(const FenceAck&) const = default;
};

struct SnapshotRequest {
    std::uint64_t applied_slot = 0; // 0: the requester is still joining
    Result<Bytes> frame() const;
    static Result<SnapshotRequest> decode(std::span<const std::uint8_t> body);
    bool operator==(const SnapshotRequest&) const = default;
};

struct SnapshotChunk {
    std::uint64_t offset = 0;
    std::span<const std::uint8_t> data; // a view into the decoded body
    static Result<SnapshotChunk> decode(std::span<const std::uint8_t> body);
};

struct LearnerCommit {
    std::uint64_t configuration_id = 0;
    std::uint64_t slot = 0;
    replicated_log::EntryType entry{};
    Result<Bytes> frame() const;
    static Result<LearnerCommit> decode(std::span<const std::uint8_t> body);
    bool operator==(const LearnerCommit&) const = default;
};

struct LearnerHeartbeat {
    std::uint64_t configuration_id = 0;
    std::uint64_t decided_through = 0;
    Result<Bytes> frame() const;
    static Result<LearnerHeartbeat> decode(std::span<const std::uint8_t> body);
    bool operator==(const LearnerHeartbeat&) const = default;
};

// checkpoint_proof_request and checkpoint_proof_reply (a reply repeats the
// request's bytes).
struct HistoryProbe {
    std::uint64_t nonce = 0;
    std::uint64_t slot = 0;
    digest::Digest history_hash{};
    Result<Bytes> frame(FrameKind kind) const;
    static Result<HistoryProbe> decode(std::span<const std::uint8_t> body);
    bool operator==(const HistoryProbe&) const = default;
};

struct RegistryRequest {
    std::uint64_t configuration_id = 0;
    Result<Bytes> frame() const;
    static Result<RegistryRequest> decode(std::span<const std::uint8_t> body);
    bool operator==(const RegistryRequest&) const = default;
};

struct RegistryData {
    std::uint64_t configuration_id = 0;
    std::span<const std::uint8_t> blob; // 1..8192 bytes; a view
    Result<Bytes> frame() const;
    static Result<RegistryData> decode(std::span<const std::uint8_t> body);
};

struct InstallationReady {
    std::uint64_t configuration_id = 0;
    digest::Digest registry_digest{};
    Result<Bytes> frame() const;
    static Result<InstallationReady> decode(std::span<const std::uint8_t> body);
    bool operator==(const InstallationReady&) const = default;
};

struct StateReport {
    std::uint64_t configuration_id = 0;
    std::uint64_t durable_state_slot = 0;
    digest::Digest history_hash{};
    std::uint64_t executed_slot = 0;
    std::uint64_t persisted_slot = 0;
    std::uint64_t local_delete_floor = 0;
    std::uint64_t retained_first_slot = 0;
    Result<Bytes> frame() const;
    static Result<StateReport> decode(std::span<const std::uint8_t> body);
    bool operator==(const StateReport&) const = default;
};

// What a peer connection does with a frame: handle it, drop it and read the
// next, or end the connection.
enum class Verdict : std::uint8_t { accept = 0, ignore = 1, close = 2 };

// The receiver's rule for a frame of `kind` on a peer connection, judged on
// the body alone before any state is touched.
Verdict judgePeerFrame(FrameKind kind, std::span<const std::uint8_t> body);

} // namespace quend::wire
