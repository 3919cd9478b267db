// The bodies of the frames members exchange, and the receiver's rule for
// each: accept, ignore (drop the frame, keep the connection) or close.
//
// Bodies are fixed little-endian fields written through a Cursor into a
// stack buffer sized for the largest body, then copied once into a frame
// built whole by frameAlloc, because frames are queued and written later by
// a sender thread. Decoders read through a sticky reader: a short field marks
// the body bad and later fields read as zero, so each decoder reads its
// fields in order and judges once, at the end, whether every field was there,
// nothing was left over and every value is in range.
//
// The envelope decoder refuses the messages the consensus core cannot take:
// slot 0 wherever a slot is named, a learn outside 1..64 slots, a promise
// range that is not a range. The core answers most of those with a step
// error, and a step error stops the member; refused here, they only cost the
// sender its connection. Encoders refuse (InvalidFrame) every value their decoder would
// refuse, so whatever leaves this member is a frame every receiver accepts.
//
// Nothing here touches server state: the receiver judges and decodes a body
// before it takes any lock.
#include "transport/wire.h"

#include <cstring>

#include "paxos/src/types.h"

namespace quend::wire {

namespace {

using types::Cursor;
using Entry = replicated_log::EntryType;
using Message = protocol::Message<Entry>;
using protocol::MessageKind;

static_assert(std::uint8_t(MessageTag::heartbeat) == std::uint8_t(MessageKind::heartbeat));

// The envelope's fixed head: configuration id, from, to, tag.
constexpr std::size_t envelope_head = 17;
constexpr std::size_t max_envelope_body = 8 + max_envelope_part;
// The core's recovery range: the most slots one learn asks for and the most
// promises one promise range announces.
constexpr std::uint32_t max_range_slots = replicated_log::Options::recovery_chunk_slots;

constexpr std::size_t hash_size = 32;
constexpr std::size_t fence_request_size = 32;
constexpr std::size_t fence_ack_size = 25;
constexpr std::size_t snapshot_request_size = 8;
constexpr std::size_t learner_commit_head = 16;
constexpr std::size_t learner_heartbeat_size = 16;
constexpr std::size_t history_probe_size = 48;
constexpr std::size_t registry_request_size = 8;
constexpr std::size_t registry_data_head = 8;
constexpr std::size_t installation_ready_size = 40;
constexpr std::size_t state_report_size = 80;

// Reads fields in order; the first short field makes the body bad for good.
struct Fields {
    types::ReadCursor in;
    bool bad = false;

    explicit Fields(std::span<const std::uint8_t> body) : in(body) {}

    template <class T> T int_() {
        auto v = in.int_<T>();
        if (!v.ok()) {
            bad = true;
            return 0;
        }
        return *v;
    }

    protocol::Ballot ballot() {
        auto b = types::decodeBallot(in);
        if (!b.ok()) {
            bad = true;
            return {};
        }
        return *b;
    }

    digest::Digest hash() {
        digest::Digest h{};
        auto bytes = in.take(h.size());
        if (!bytes.ok()) {
            bad = true;
            return h;
        }
        std::memcpy(h.data(), bytes->data(), h.size());
        return h;
    }

    Entry entry() {
        if (bad) return Entry::noop();
        auto e = types::decodeEntry(in);
        if (!e.ok()) {
            bad = true;
            return Entry::noop();
        }
        return *e;
    }

    // Every byte not read yet; a view into the body.
    std::span<const std::uint8_t> rest() {
        auto r = in.input.subspan(in.offset);
        in.offset = in.input.size();
        return r;
    }

    // Every field was there and no byte is left over.
    bool complete() const { return !bad && in.remaining() == 0; }
};

template <std::size_t N>
Result<Bytes> fixedFrame(FrameKind kind, const std::array<std::uint8_t, N>& body, const Cursor& c) {
    QD_ASSERT(c.offset == N);
    return frameAlloc(kind, {std::span<const std::uint8_t>(body)});
}

// What the core answers with a step error: slot 0 in a prepare, accept,
// accepted or commit, a learn outside 1..max_range_slots, a range whose last
// slot is below its first or that announces more promises than one range
// holds. A promise of slot 0 and a range from slot 0 it would only drop, but
// no member sends them, so they close the connection too.
bool messageInRange(const Message& m) {
    switch (m.kind) {
    case MessageKind::prepare:
        return m.prepare.first != 0;
    case MessageKind::promise:
        return m.promise.slot != 0;
    case MessageKind::promise_range: {
        const auto& r = m.promise_range;
        return r.first != 0 && r.last >= r.first && r.accepted_count <= max_range_slots;
    }
    case MessageKind::accept:
        return m.accept.slot != 0;
    case MessageKind::accepted:
        return m.accepted.slot != 0;
    case MessageKind::commit:
        return m.commit.slot != 0;
    case MessageKind::learn:
        return m.learn.from_slot != 0 && m.learn.count >= 1 && m.learn.count <= max_range_slots;
    case MessageKind::nack:
    case MessageKind::heartbeat:
        return true;
    }
    return false;
}

// The ranges of the other messages, shared by each encoder and its decoder.
bool inRange(const LearnerCommit& l) { return l.configuration_id != 0 && l.slot != 0; }
bool inRange(const LearnerHeartbeat& h) { return h.configuration_id != 0; }
bool inRange(const HistoryProbe& p) { return p.nonce != 0 && p.slot != 0; }
bool inRange(const RegistryRequest& r) { return r.configuration_id != 0; }
bool inRange(const RegistryData& r) {
    return r.configuration_id != 0 && !r.blob.empty() && r.blob.size() <= max_registry_blob;
}
bool inRange(const InstallationReady& r) { return r.configuration_id != 0; }
bool inRange(const StateReport& r) {
    return r.configuration_id != 0 && r.durable_state_slot <= r.executed_slot;
}

void encodeMessage(const Message& m, Cursor& c) {
    switch (m.kind) {
    case MessageKind::prepare:
        types::encodeBallot(m.prepare.ballot, c);
        c.int_<std::uint64_t>(m.prepare.first);
        return;
    case MessageKind::promise:
        types::encodeBallot(m.promise.ballot, c);
        c.int_<std::uint64_t>(m.promise.slot);
        types::encodeBallot(m.promise.accepted.ballot, c);
        types::encodeEntry(m.promise.accepted.value, c);
        return;
    case MessageKind::promise_range: {
        const auto& r = m.promise_range;
        types::encodeBallot(r.ballot, c);
        c.int_<std::uint64_t>(r.anchor.trim_id);
        c.int_<std::uint64_t>(r.anchor.chosen_trim_slot);
        c.bytes(r.anchor.history_hash);
        c.int_<std::uint64_t>(r.chosen_through);
        c.int_<std::uint64_t>(r.first);
        c.int_<std::uint64_t>(r.last);
        c.int_<std::uint32_t>(r.accepted_count);
        c.byte(r.more ? 1 : 0);
        return;
    }
    case MessageKind::accept:
        types::encodeBallot(m.accept.ballot, c);
        c.int_<std::uint64_t>(m.accept.slot);
        types::encodeEntry(m.accept.value, c);
        return;
    case MessageKind::accepted:
        types::encodeBallot(m.accepted.ballot, c);
        c.int_<std::uint64_t>(m.accepted.slot);
        c.int_<std::uint64_t>(m.accepted.decided_through);
        return;
    case MessageKind::commit:
        c.int_<std::uint64_t>(m.commit.slot);
        types::encodeEntry(m.commit.value, c);
        return;
    case MessageKind::learn:
        c.int_<std::uint64_t>(m.learn.from_slot);
        c.int_<std::uint32_t>(m.learn.count);
        return;
    case MessageKind::nack:
        types::encodeBallot(m.nack.rejected, c);
        types::encodeBallot(m.nack.promised, c);
        c.int_<std::uint64_t>(m.nack.decided_through);
        return;
    case MessageKind::heartbeat:
        types::encodeBallot(m.heartbeat.ballot, c);
        c.int_<std::uint64_t>(m.heartbeat.decided_through);
        return;
    }
    QD_PANIC("wire: unknown message kind");
}

// The fields of one tag, read in the order they are written. The caller
// judges the reader once all of them are read. The `more` byte of a range
// must be 0 or 1: any other value marks the body bad.
Message decodeMessage(MessageTag tag, Fields& f) {
    switch (tag) {
    case MessageTag::prepare: {
        auto ballot = f.ballot();
        auto first = f.int_<std::uint64_t>();
        return Message::ofPrepare(ballot, first);
    }
    case MessageTag::promise: {
        auto ballot = f.ballot();
        auto slot = f.int_<std::uint64_t>();
        protocol::Accepted<Entry> accepted{};
        accepted.ballot = f.ballot();
        accepted.value = f.entry();
        return Message::ofPromise(accepted, ballot, slot);
    }
    case MessageTag::promise_range: {
        protocol::PromiseRange r{};
        r.ballot = f.ballot();
        r.anchor.trim_id = f.int_<std::uint64_t>();
        r.anchor.chosen_trim_slot = f.int_<std::uint64_t>();
        r.anchor.history_hash = f.hash();
        r.chosen_through = f.int_<std::uint64_t>();
        r.first = f.int_<std::uint64_t>();
        r.last = f.int_<std::uint64_t>();
        r.accepted_count = f.int_<std::uint32_t>();
        auto more = f.int_<std::uint8_t>();
        if (more > 1) f.bad = true;
        r.more = more == 1;
        return Message::ofPromiseRange(r);
    }
    case MessageTag::accept: {
        auto ballot = f.ballot();
        auto slot = f.int_<std::uint64_t>();
        auto value = f.entry();
        return Message::ofAccept(value, ballot, slot);
    }
    case MessageTag::accepted: {
        auto ballot = f.ballot();
        auto slot = f.int_<std::uint64_t>();
        auto decided = f.int_<std::uint64_t>();
        return Message::ofAccepted(ballot, slot, decided);
    }
    case MessageTag::commit: {
        auto slot = f.int_<std::uint64_t>();
        auto value = f.entry();
        return Message::ofCommit(value, slot);
    }
    case MessageTag::learn: {
        auto from_slot = f.int_<std::uint64_t>();
        auto count = f.int_<std::uint32_t>();
        return Message::ofLearn(from_slot, count);
    }
    case MessageTag::nack: {
        auto rejected = f.ballot();
        auto promised = f.ballot();
        auto decided = f.int_<std::uint64_t>();
        return Message::ofNack(rejected, promised, decided);
    }
    case MessageTag::heartbeat: {
        auto ballot = f.ballot();
        auto decided = f.int_<std::uint64_t>();
        return Message::ofHeartbeat(ballot, decided);
    }
    }
    QD_PANIC("wire: unknown message tag");
}

} // namespace

// ---- Envelopes -----------------------------------------------------------

Result<Bytes> envelopeFrame(std::uint64_t configuration_id, const Envelope& envelope) {
    const Message& m = envelope.message;
    QD_ASSERT(std::uint8_t(m.kind) <= std::uint8_t(MessageTag::heartbeat));
    if (!messageInRange(m)) return Error::InvalidFrame;
    std::array<std::uint8_t, max_envelope_body> body;
    Cursor c(body);
    c.int_<std::uint64_t>(configuration_id);
    c.int_<std::uint32_t>(envelope.from);
    c.int_<std::uint32_t>(envelope.to);
    c.byte(std::uint8_t(m.kind));
    encodeMessage(m, c);
    QD_ASSERT(c.offset >= envelope_head && c.offset <= max_envelope_body);
    return frameAlloc(FrameKind::envelope, {c.written()});
}

Result<PeerEnvelope> decodeEnvelope(std::span<const std::uint8_t> body) {
    if (body.size() < envelope_head) return Error::InvalidFrame;
    Fields f(body);
    PeerEnvelope out{};
    out.configuration_id = f.int_<std::uint64_t>();
    out.envelope.from = f.int_<std::uint32_t>();
    out.envelope.to = f.int_<std::uint32_t>();
    auto tag = f.int_<std::uint8_t>();
    QD_ASSERT(!f.bad);
    if (tag > std::uint8_t(MessageTag::heartbeat)) return Error::InvalidFrame;
    out.envelope.message = decodeMessage(MessageTag(tag), f);
    if (!f.complete() || !messageInRange(out.envelope.message)) return Error::InvalidFrame;
    QD_ASSERT(body.size() <= max_envelope_body);
    return out;
}

// ---- Payloads ------------------------------------------------------------

Result<Bytes> payloadDataFrame(const digest::Digest& hash, std::span<const std::uint8_t> payload) {
    return frameAlloc(FrameKind::payload_data, {hash, payload});
}

Result<Bytes> hashFrame(FrameKind kind, const digest::Digest& hash) {
    QD_ASSERT(kind == FrameKind::payload_request || kind == FrameKind::payload_stored);
    return frameAlloc(kind, {hash});
}

// ---- Fences --------------------------------------------------------------

Result<Bytes> FenceRequest::frame() const {
    std::array<std::uint8_t, fence_request_size> body;
    Cursor c(body);
    types::encodeBallot(ballot, c);
    c.int_<std::uint64_t>(fence_id);
    c.int_<std::uint64_t>(fence_slot);
    return fixedFrame(FrameKind::fence_request, body, c);
}

Result<FenceRequest> FenceRequest::decode(std::span<const std::uint8_t> body) {
    Fields f(body);
    FenceRequest r;
    r.ballot = f.ballot();
    r.fence_id = f.int_<std::uint64_t>();
    r.fence_slot = f.int_<std::uint64_t>();
    if (!f.complete()) return Error::InvalidFrame;
    QD_ASSERT(body.size() == fence_request_size);
    return r;
}

Result<Bytes> FenceAck::frame() const {
    std::array<std::uint8_t, fence_ack_size> body;
    Cursor c(body);
    c.int_<std::uint64_t>(fence_id);
    c.byte(ok ? 1 : 0);
    types::encodeBallot(promised, c);
    return fixedFrame(FrameKind::fence_ack, body, c);
}

Result<FenceAck> FenceAck::decode(std::span<const std::uint8_t> body) {
    Fields f(body);
    FenceAck a;
    a.fence_id = f.int_<std::uint64_t>();
    auto ok_byte = f.int_<std::uint8_t>();
    a.promised = f.ballot();
    if (!f.complete() || ok_byte > 1) return Error::InvalidFrame;
    QD_ASSERT(body.size() == fence_ack_size);
    a.ok = ok_byte == 1;
    return a;
}

// ---- State transfer ------------------------------------------------------

Result<Bytes> SnapshotRequest::frame() const {
    std::array<std::uint8_t, snapshot_request_size> body;
    Cursor c(body);
    c.int_<std::uint64_t>(applied_slot);
    return fixedFrame(FrameKind::snapshot_request, body, c);
}

Result<SnapshotRequest> SnapshotRequest::decode(std::span<const std::uint8_t> body) {
    Fields f(body);
    SnapshotRequest r;
    r.applied_slot = f.int_<std::uint64_t>();
    if (!f.complete()) return Error::InvalidFrame;
    return r;
}

Result<SnapshotChunk> SnapshotChunk::decode(std::span<const std::uint8_t> body) {
    Fields f(body);
    SnapshotChunk s;
    s.offset = f.int_<std::uint64_t>();
    s.data = f.rest();
    if (f.bad || s.data.empty() || s.data.size() > max_snapshot_chunk) return Error::InvalidFrame;
    QD_ASSERT(s.data.data() + s.data.size() == body.data() + body.size());
    return s;
}

// ---- Learners ------------------------------------------------------------

Result<Bytes> LearnerCommit::frame() const {
    if (!inRange(*this)) return Error::InvalidFrame;
    std::array<std::uint8_t, max_learner_commit_body> body;
    Cursor c(body);
    c.int_<std::uint64_t>(configuration_id);
    c.int_<std::uint64_t>(slot);
    types::encodeEntry(entry, c);
    QD_ASSERT(c.offset == learner_commit_head + types::entrySize(entry));
    return frameAlloc(FrameKind::learner_commit, {c.written()});
}

Result<LearnerCommit> LearnerCommit::decode(std::span<const std::uint8_t> body) {
    Fields f(body);
    LearnerCommit l;
    l.configuration_id = f.int_<std::uint64_t>();
    l.slot = f.int_<std::uint64_t>();
    l.entry = f.entry();
    if (!f.complete() || !inRange(l)) return Error::InvalidFrame;
    QD_ASSERT(body.size() <= max_learner_commit_body);
    return l;
}

Result<Bytes> LearnerHeartbeat::frame() const {
    if (!inRange(*this)) return Error::InvalidFrame;
    std::array<std::uint8_t, learner_heartbeat_size> body;
    Cursor c(body);
    c.int_<std::uint64_t>(configuration_id);
    c.int_<std::uint64_t>(decided_through);
    return fixedFrame(FrameKind::learner_heartbeat, body, c);
}

Result<LearnerHeartbeat> LearnerHeartbeat::decode(std::span<const std::uint8_t> body) {
    Fields f(body);
    LearnerHeartbeat h;
    h.configuration_id = f.int_<std::uint64_t>();
    h.decided_through = f.int_<std::uint64_t>();
    if (!f.complete() || !inRange(h)) return Error::InvalidFrame;
    return h;
}

// ---- History probes ------------------------------------------------------

Result<Bytes> HistoryProbe::frame(FrameKind kind) const {
    QD_ASSERT(kind == FrameKind::checkpoint_proof_request || kind == FrameKind::checkpoint_proof_reply);
    if (!inRange(*this)) return Error::InvalidFrame;
    std::array<std::uint8_t, history_probe_size> body;
    Cursor c(body);
    c.int_<std::uint64_t>(nonce);
    c.int_<std::uint64_t>(slot);
    c.bytes(history_hash);
    return fixedFrame(kind, body, c);
}

Result<HistoryProbe> HistoryProbe::decode(std::span<const std::uint8_t> body) {
    Fields f(body);
    HistoryProbe p;
    p.nonce = f.int_<std::uint64_t>();
    p.slot = f.int_<std::uint64_t>();
    p.history_hash = f.hash();
    if (!f.complete() || !inRange(p)) return Error::InvalidFrame;
    QD_ASSERT(body.size() == history_probe_size);
    return p;
}

// ---- Registries and installation -----------------------------------------

Result<Bytes> RegistryRequest::frame() const {
    if (!inRange(*this)) return Error::InvalidFrame;
    std::array<std::uint8_t, registry_request_size> body;
    Cursor c(body);
    c.int_<std::uint64_t>(configuration_id);
    return fixedFrame(FrameKind::registry_request, body, c);
}

Result<RegistryRequest> RegistryRequest::decode(std::span<const std::uint8_t> body) {
    Fields f(body);
    RegistryRequest r;
    r.configuration_id = f.int_<std::uint64_t>();
    if (!f.complete() || !inRange(r)) return Error::InvalidFrame;
    return r;
}

Result<Bytes> RegistryData::frame() const {
    if (!inRange(*this)) return Error::InvalidFrame;
    std::array<std::uint8_t, registry_data_head> head;
    Cursor c(head);
    c.int_<std::uint64_t>(configuration_id);
    QD_ASSERT(c.offset == registry_data_head);
    return frameAlloc(FrameKind::registry_data, {std::span<const std::uint8_t>(head), blob});
}

Result<RegistryData> RegistryData::decode(std::span<const std::uint8_t> body) {
    Fields f(body);
    RegistryData r;
    r.configuration_id = f.int_<std::uint64_t>();
    r.blob = f.rest();
    if (f.bad || !inRange(r)) return Error::InvalidFrame;
    QD_ASSERT(body.size() <= registry_data_head + max_registry_blob);
    return r;
}

Result<Bytes> InstallationReady::frame() const {
    if (!inRange(*this)) return Error::InvalidFrame;
    std::array<std::uint8_t, installation_ready_size> body;
    Cursor c(body);
    c.int_<std::uint64_t>(configuration_id);
    c.bytes(registry_digest);
    return fixedFrame(FrameKind::installation_ready, body, c);
}

Result<InstallationReady> InstallationReady::decode(std::span<const std::uint8_t> body) {
    Fields f(body);
    InstallationReady r;
    r.configuration_id = f.int_<std::uint64_t>();
    r.registry_digest = f.hash();
    if (!f.complete() || !inRange(r)) return Error::InvalidFrame;
    return r;
}

// ---- State reports -------------------------------------------------------

Result<Bytes> StateReport::frame() const {
    if (!inRange(*this)) return Error::InvalidFrame;
    std::array<std::uint8_t, state_report_size> body;
    Cursor c(body);
    c.int_<std::uint64_t>(configuration_id);
    c.int_<std::uint64_t>(durable_state_slot);
    c.bytes(history_hash);
    c.int_<std::uint64_t>(executed_slot);
    c.int_<std::uint64_t>(persisted_slot);
    c.int_<std::uint64_t>(local_delete_floor);
    c.int_<std::uint64_t>(retained_first_slot);
    return fixedFrame(FrameKind::state_report, body, c);
}

Result<StateReport> StateReport::decode(std::span<const std::uint8_t> body) {
    Fields f(body);
    StateReport r;
    r.configuration_id = f.int_<std::uint64_t>();
    r.durable_state_slot = f.int_<std::uint64_t>();
    r.history_hash = f.hash();
    r.executed_slot = f.int_<std::uint64_t>();
    r.persisted_slot = f.int_<std::uint64_t>();
    r.local_delete_floor = f.int_<std::uint64_t>();
    r.retained_first_slot = f.int_<std::uint64_t>();
    if (!f.complete() || !inRange(r)) return Error::InvalidFrame;
    QD_ASSERT(body.size() == state_report_size);
    return r;
}

// ---- The receiver's rule -------------------------------------------------

Verdict judgePeerFrame(FrameKind kind, std::span<const std::uint8_t> body) {
    // Frames a receiver can do without (a request it may be asked again, a
    // report the next one replaces) are dropped; a frame that would leave a
    // half-done exchange or a wrong log behind ends the connection.
    auto rule = [](bool ok, Verdict otherwise) { return ok ? Verdict::accept : otherwise; };
    switch (kind) {
    case FrameKind::envelope:
        return rule(decodeEnvelope(body).ok(), Verdict::close);
    case FrameKind::payload_data: {
        if (body.size() < hash_size) return Verdict::close;
        auto sum = digest::sha256(body.subspan(hash_size));
        return rule(std::memcmp(sum.data(), body.data(), hash_size) == 0, Verdict::close);
    }
    case FrameKind::payload_request:
    case FrameKind::payload_stored:
        return rule(body.size() == hash_size, Verdict::ignore);
    case FrameKind::fence_request:
        return rule(FenceRequest::decode(body).ok(), Verdict::ignore);
    case FrameKind::fence_ack:
        return rule(FenceAck::decode(body).ok(), Verdict::ignore);
    case FrameKind::snapshot_request:
        return rule(SnapshotRequest::decode(body).ok(), Verdict::ignore);
    case FrameKind::snapshot_begin:
        return rule(SnapshotBegin::decode(body).ok(), Verdict::close);
    case FrameKind::snapshot_chunk:
        return rule(SnapshotChunk::decode(body).ok(), Verdict::close);
    case FrameKind::snapshot_end:
        return Verdict::accept;
    case FrameKind::learner_commit:
        return rule(LearnerCommit::decode(body).ok(), Verdict::close);
    case FrameKind::learner_heartbeat:
        return rule(LearnerHeartbeat::decode(body).ok(), Verdict::close);
    case FrameKind::checkpoint_proof_request:
    case FrameKind::checkpoint_proof_reply:
        return rule(HistoryProbe::decode(body).ok(), Verdict::ignore);
    case FrameKind::registry_request:
        return rule(RegistryRequest::decode(body).ok(), Verdict::ignore);
    case FrameKind::registry_data:
        return rule(RegistryData::decode(body).ok(), Verdict::close);
    case FrameKind::installation_ready:
        return rule(InstallationReady::decode(body).ok(), Verdict::close);
    case FrameKind::state_report:
        return rule(StateReport::decode(body).ok(), Verdict::ignore);
    case FrameKind::hello:
    case FrameKind::rpc_request:
    case FrameKind::rpc_response:
    case FrameKind::auth_challenge:
    case FrameKind::auth_response:
    case FrameKind::backup_begin:
    case FrameKind::backup_chunk:
    case FrameKind::backup_end:
    case FrameKind::enrollment_request:
    case FrameKind::enrollment_response:
    case FrameKind::range_request:
    case FrameKind::range_data:
        return Verdict::close;
    }
    return Verdict::close;
}

} // namespace quend::wire
