// The peer loop: frames that another member sends on the connection it
// opened, turned into consensus steps and bookkeeping.
//
// Each frame is judged on its body alone, then decoded, both before the
// server mutex is taken; a handler takes the mutex for its state changes
// and offers its answers to the senders. Closing a peer connection loses
// nothing durable: the peer reconnects and consensus resends.
//
// An envelope whose batch payload is not stored here is parked until the
// payload arrives, on any connection: at most 64 payloads of 8 envelopes
// each, so a flood of envelopes for missing payloads cannot exhaust memory.
// A parked envelope keeps the configuration it arrived in and passes the
// configuration, rebuild and join checks again when it is released: the
// member may have moved on meanwhile.
//
// Errors of a step: a sender that is not a member of the log, or a voter
// sending a learner anything but a commit, is refused by the log before it
// changes anything, and only costs the connection. Every other error may
// leave the step's writes unconfirmed and is the member's failure, recorded
// with failLocked, after which nothing is stepped again.
#include "platform/log.h"
#include "server/server.h"

namespace quend::server {

namespace {

inline constexpr std::size_t max_held_payloads = 64;
inline constexpr std::size_t payload_hash_bytes = 32;

bool refusedBeforeAnyEffect(Error e) { return e == Error::NotMember || e == Error::LearnerMessageForbidden; }

digest::Digest hashAt(std::span<const std::uint8_t> body) {
    digest::Digest hash{};
    QD_ASSERT(body.size() >= hash.size());
    std::copy_n(body.begin(), hash.size(), hash.begin());
    return hash;
}

} // namespace

void Server::peerLoop(int socket, wire::Reader& reader, wire::Writer&, transport_auth::Session* session,
                      const wire::Hello& hello) {
    const std::uint32_t peer = hello.node_id;
    InstallState install;
    // A transfer's progress is the bytes read, so that a slow stream is not
    // taken for a stalled one while a chunk is still arriving; and bytes
    // from the leader are word from it while they arrive.
    wire::Reader noted = install.countingReader(reader, *this, peer);
    {
        io::LockGuard g(mutex);
        // No member talks to itself over a socket: without TLS nothing else
        // stops a stranger speaking as this member, which alone is a quorum
        // of a one-member configuration.
        if (peer == options.node_id || hello.database_id != node->identity.database_id ||
            !findMember(membership(), peer))
            return;
        if (hello.configuration_id > node->identity.configuration_id) {
            later_configuration_heard = true;
            requestSnapshotSent(peer);
        }
    }
    while (!shutdown_flag.load()) {
        auto frame = readConnectionFrame(socket, noted, session, std::nullopt);
        if (!frame.ok()) return;
        const std::span<const std::uint8_t> body = frame->body.span();
        const wire::Verdict verdict = wire::judgePeerFrame(frame->kind, body);
        if (verdict == wire::Verdict::close) return;
        if (verdict == wire::Verdict::ignore) continue;
        bool open = true;
        switch (frame->kind) {
        case wire::FrameKind::envelope: {
            auto e = wire::decodeEnvelope(body);
            open = e.ok() && onPeerEnvelope(peer, e.value());
            break;
        }
        case wire::FrameKind::payload_data:
            onPayloadData(peer, hashAt(body), body.subspan(payload_hash_bytes));
            break;
        case wire::FrameKind::payload_request:
            onPayloadRequest(peer, hashAt(body));
            break;
        case wire::FrameKind::payload_stored:
            onPayloadStored(peer, hashAt(body));
            break;
        case wire::FrameKind::fence_request:
            if (auto r = wire::FenceRequest::decode(body); r.ok()) onFenceRequest(peer, r.value());
            break;
        case wire::FrameKind::fence_ack:
            if (auto a = wire::FenceAck::decode(body); a.ok()) onFenceAck(peer, a.value());
            break;
        case wire::FrameKind::learner_commit: {
            auto c = wire::LearnerCommit::decode(body);
            open = c.ok() && onLearnerCommit(peer, c.value());
            break;
        }
        case wire::FrameKind::learner_heartbeat: {
            auto h = wire::LearnerHeartbeat::decode(body);
            open = h.ok() && onLearnerHeartbeat(peer, h.value());
            break;
        }
        case wire::FrameKind::state_report:
            if (auto r = wire::StateReport::decode(body); r.ok()) onStateReport(peer, r.value());
            break;
        case wire::FrameKind::snapshot_request:
        case wire::FrameKind::snapshot_begin:
        case wire::FrameKind::snapshot_chunk:
        case wire::FrameKind::snapshot_end:
        case wire::FrameKind::checkpoint_proof_request:
        case wire::FrameKind::checkpoint_proof_reply:
        case wire::FrameKind::registry_request:
        case wire::FrameKind::registry_data:
        case wire::FrameKind::installation_ready:
            open = onTransferFrame(peer, frame->kind, body, install);
            break;
        default:
            open = false;
            break;
        }
        if (!open) return;
    }
}

void Server::queueToLocked(std::uint32_t peer, Result<wire::Bytes> frame) {
    if (!frame.ok()) return;
    if (PeerSender* sender = senderFor(peer)) sender->enqueue(std::move(frame.value()));
}

// The sender is looked up again under the mutex: a transport rebuild may
// have freed the one seen before it was released.
void Server::queueTo(std::uint32_t peer, Result<wire::Bytes> frame) {
    io::LockGuard g(mutex);
    queueToLocked(peer, std::move(frame));
}

bool Server::stepPeerEnvelopeLocked(const wire::Envelope& envelope) {
    Status s = node->stepEnvelope(envelope);
    if (!s.ok()) {
        if (refusedBeforeAnyEffect(s.error())) return false;
        failLocked(s.error());
        return true;
    }
    pump();
    return true;
}

bool Server::onPeerEnvelope(std::uint32_t peer, const wire::PeerEnvelope& message) {
    const wire::Envelope& e = message.envelope;
    if (e.from != peer || e.to != options.node_id) return false;
    io::LockGuard g(mutex);
    if (failed) return true;
    const std::uint64_t configuration = node->identity.configuration_id;
    if (message.configuration_id < configuration) {
        if (Status s = answerEndedConfigurationLocked(peer, message); !s.ok()) failLocked(s.error());
        return true;
    }
    if (message.configuration_id > configuration) {
        later_configuration_heard = true;
        requestSnapshotSent(peer);
        return true;
    }
    if (configuration != transport_configuration_id || node->join_descriptor) return true;
    if (e.message.kind == protocol::MessageKind::heartbeat)
        observed_leader_decided = std::max(observed_leader_decided, e.message.heartbeat.decided_through);
    if (auto hash = wire::envelopePayloadHash(e); hash && !node->store.verify(*hash).ok()) {
        holdEnvelope(*hash, e, peer);
        queueToLocked(peer, wire::hashFrame(wire::FrameKind::payload_request, *hash));
        return true;
    }
    return stepPeerEnvelopeLocked(e);
}

void Server::holdEnvelope(const digest::Digest& hash, const wire::Envelope& envelope, std::uint32_t from) {
    const std::uint64_t configuration = node->identity.configuration_id;
    auto it = std::find_if(held.begin(), held.end(), [&](const auto& h) { return h.first == hash; });
    if (it == held.end()) {
        if (held.size() >= max_held_payloads) return;
        held.emplace_back(hash, Held{});
        it = held.end() - 1;
        it->second.configuration_id = configuration;
    }
    Held& h = it->second;
    // Envelopes of an earlier configuration would be ignored on release;
    // the newer ones take their places.
    if (h.configuration_id != configuration) {
        h.count = 0;
        h.configuration_id = configuration;
    }
    h.from = from;
    if (h.count == h.envelopes.size()) return;
    h.envelopes[h.count++] = envelope;
}

void Server::onPayloadData(std::uint32_t peer, const digest::Digest& hash,
                           std::span<const std::uint8_t> payload) {
    io::LockGuard g(mutex);
    if (failed) return;
    if (auto put = node->store.putNamed(hash, payload); !put.ok()) {
        failLocked(put.error());
        return;
    }
    queueToLocked(peer, wire::hashFrame(wire::FrameKind::payload_stored, hash));
    auto it = std::find_if(held.begin(), held.end(), [&](const auto& h) { return h.first == hash; });
    if (it != held.end()) {
        const Held released = it->second;
        held.erase(it);
        for (std::size_t i = 0; i < released.count; i++) {
            // The checks an envelope passed on arrival, again: the member
            // may have moved to another configuration, be waiting for a
            // rebuild, or have failed meanwhile.
            if (failed) return;
            const std::uint64_t configuration = node->identity.configuration_id;
            if (released.configuration_id != configuration || configuration != transport_configuration_id ||
                node->join_descriptor)
                break;
            Status s = node->stepEnvelope(released.envelopes[i]);
            if (s.ok() || refusedBeforeAnyEffect(s.error())) continue;
            failLocked(s.error());
            return;
        }
    }
    pump();
}

void Server::onPayloadRequest(std::uint32_t peer, const digest::Digest& hash) {
    payload_store::Bytes bytes;
    {
        io::LockGuard g(mutex);
        if (!senderFor(peer)) return;
        auto loaded = node->store.load(hash);
        if (!loaded.ok()) return;
        bytes = std::move(loaded.value());
    }
    if (payload_hash_bytes + bytes.size > wire::max_body_len) return;
    queueTo(peer, wire::payloadDataFrame(hash, bytes.span()));
}

// The acknowledgement touches only the sender, so it does not wait for the
// server mutex, which a step may hold through a journal sync: heard late,
// it would let the leader send the payload again ahead of its next envelope
// to this peer. The sender list is read under its own lock, which a rebuild
// holds while it swaps the list.
void Server::onPayloadStored(std::uint32_t peer, const digest::Digest& hash) {
    io::LockGuard g(senders_mutex);
    if (PeerSender* sender = senderFor(peer)) sender->ackPayload(hash);
}

void Server::onFenceRequest(std::uint32_t peer, const wire::FenceRequest& request) {
    wire::FenceAck ack{};
    ack.fence_id = request.fence_id;
    {
        io::LockGuard g(mutex);
        if (!senderFor(peer)) return;
        ack.promised = node->log->core.durable.promised;
    }
    ack.ok = request.ballot == ack.promised;
    queueTo(peer, ack.frame());
}

void Server::onFenceAck(std::uint32_t peer, const wire::FenceAck& ack) {
    io::LockGuard g(mutex);
    // The acknowledgement only counts or fails its fence; the pump resolves
    // it (an unknown fence id still pumps).
    Status noted = noteFenceAck(peer, ack);
    QD_ASSERT(noted.ok());
    pump();
}

namespace {

// The checks a learner message passes first; none: close the connection.
// Only voters of the current generation feed learners.
std::optional<bool> learnerChecksLocked(Server& server, std::uint32_t peer, std::uint64_t configuration_id) {
    if (server.failed || server.node->capabilities.votes) return std::nullopt;
    const server_options::PeerAddress* member = findMember(server.membership(), peer);
    if (!member || !member->role.capabilities().votes) return std::nullopt;
    if (configuration_id < server.node->identity.configuration_id) return false;
    if (configuration_id > server.node->identity.configuration_id) {
        server.requestSnapshotSent(peer);
        return false;
    }
    return true;
}

} // namespace

bool Server::onLearnerCommit(std::uint32_t peer, const wire::LearnerCommit& commit) {
    io::LockGuard g(mutex);
    auto checked = learnerChecksLocked(*this, peer, commit.configuration_id);
    if (!checked) return false;
    if (!*checked) return true;
    const auto& entry = commit.entry;
    if (!entry.isStop() && entry.command.kind == command::Kind::transaction_batch &&
        !node->store.verify(entry.command.transaction_batch.payload_hash).ok())
        return false;
    if (Status s = node->learnChosen(peer, commit.slot, entry); !s.ok()) {
        if (s.error() == Error::NotMember || s.error() == Error::NotLearner) return false;
        // The journal may hold writes the log was never told were durable:
        // nothing may step the node again.
        failLocked(s.error());
        return false;
    }
    learner_leader = peer;
    learner_last_contact_tick = tick_count;
    pump();
    return true;
}

bool Server::onLearnerHeartbeat(std::uint32_t peer, const wire::LearnerHeartbeat& heartbeat) {
    io::LockGuard g(mutex);
    auto checked = learnerChecksLocked(*this, peer, heartbeat.configuration_id);
    if (!checked) return false;
    if (!*checked) return true;
    observed_leader_decided = std::max(observed_leader_decided, heartbeat.decided_through);
    learner_leader = peer;
    learner_last_contact_tick = tick_count;
    return true;
}

void Server::onStateReport(std::uint32_t peer, const wire::StateReport& report) {
    trim::Frontier f{};
    f.configuration_id = report.configuration_id;
    f.durable_state_slot = report.durable_state_slot;
    f.executed_slot = report.executed_slot;
    f.persisted_slot = report.persisted_slot;
    f.local_delete_floor = report.local_delete_floor;
    f.node_id = peer;
    f.history_hash = report.history_hash;
    io::LockGuard g(mutex);
    recordFrontier(f);
}

} // namespace quend::server
