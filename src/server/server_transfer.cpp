// State transfer and registry fetch, the parts that are not the image
// itself: asking a peer for a snapshot, the peer loop's dispatch of every
// transfer frame, serving and installing registry blobs, the installation
// notice of a voter replacement's new member, and the installation state
// that "status" and "membership" show.
//
// A snapshot request goes out at most once per 400 ticks, whoever asks:
// serving one pins and streams a whole image, so a member that is still
// behind after a transfer must not ask again before the first had time to
// arrive. A member receives one image at a time, and asks for none while
// one is arriving, however long it streams: a second image would replace
// the one staging file under the first. Only an image that stopped moving
// for the stall timeout is given up, so that another member can be asked;
// it moves while any byte of its connection arrives, so a slow link whose
// chunk takes longer than the timeout is not mistaken for a dead one.
// A header is accepted only from the peer asked: any other member could
// otherwise replace the database with an image nobody asked for.
//
// Registry blobs travel byte for byte as stored, and only after their
// trailing digest verified: a member never hands on a blob its own disk
// damaged. A joining member installs one only when it is exactly the
// registry its join descriptor names; anything else is dropped, and the
// tick asks again.
#include "platform/log.h"
#include "server/server.h"

namespace quend::server {

namespace {

inline constexpr std::uint64_t snapshot_request_ticks = 400;
// Server time without a chunk after which a transfer is given up: 400
// ticks of 25 ms, in time rather than ticks so that a member on short ticks
// does not give up a chunk still on its way over a slow link.
inline constexpr std::uint64_t transfer_stall_ms = 10000;

// The replacement that made the decided registry's configuration, whose new
// member may still be installing.
std::optional<registry::OperationRecord>
currentReplacementOf(const std::optional<registry::Decided>& decided) {
    if (!decided || decided->ring_count == 0) return std::nullopt;
    const registry::OperationRecord& newest = decided->operation(decided->ring_count - 1);
    if (newest.result_configuration_id != decided->configuration_id) return std::nullopt;
    return newest;
}

digest::Digest registryDigest(const registry::Decided& decided) {
    return digest::sha256(decided.encode().slice());
}

void warnError(const char* what, Error error) {
    const std::string_view name = errorName(error);
    log::write(log::Level::warning, "%s: %.*s", what, int(name.size()), name.data());
}

} // namespace

namespace {

Result<std::size_t> readCounted(void* ctx, std::span<std::uint8_t> out) {
    auto& state = *static_cast<Server::InstallState*>(ctx);
    const std::size_t got = QD_TRY_VALUE(wire::readSome(*state.counted, out));
    state.bytes_read.fetch_add(got);
    // Bytes from the member this one follows are word from its leader, even
    // halfway through a frame: a batch payload of tens of megabytes goes
    // ahead of its accept, and of every heartbeat queued behind it, on one
    // connection.
    if (got != 0 && state.peer == state.server->followed_leader.load(std::memory_order_relaxed))
        state.server->leader_bytes_ns.store(state.server->io.monotonicNanos(), std::memory_order_relaxed);
    return got;
}

} // namespace

wire::Reader Server::InstallState::countingReader(wire::Reader& inner, Server& owner, std::uint32_t from) {
    counted = &inner;
    server = &owner;
    peer = from;
    // Unbuffered: every byte passes the count as the inner reader hands it on.
    return wire::makeReader(this, readCounted, {});
}

void Server::InstallState::reset() {
    if (server && transfer_id != 0) {
        io::LockGuard g(server->mutex);
        if (server->receiving_transfer == transfer_id) server->receiving_transfer = 0;
    }
    transfer_id = 0;
    file.reset();
    manifest.clear();
    manifest.shrink_to_fit();
    configuration_id = 0;
    db_size = 0;
    received = 0;
}

bool Server::snapshotRequestDueLocked() const {
    if (receiving_transfer != 0) return false;
    return !snapshot_source || tick_count - snapshot_requested_tick >= snapshot_request_ticks;
}

bool Server::requestSnapshotSent(std::uint32_t peer) {
    if (!snapshotRequestDueLocked()) return true;
    PeerSender* sender = senderFor(peer);
    if (!sender) return false;
    snapshot_source = peer;
    snapshot_requested_tick = tick_count;
    const wire::SnapshotRequest request{node->join_descriptor ? 0 : node->applied_slot};
    if (auto frame = request.frame(); frame.ok()) sender->enqueue(std::move(frame.value()));
    return true;
}

void Server::abandonStalledTransferLocked() {
    if (receiving_transfer == 0) return;
    QD_ASSERT(receiving_progress);
    const std::uint64_t bytes = receiving_progress->load();
    if (bytes != transfer_progress_seen) {
        transfer_progress_seen = bytes;
        transfer_moved_tick = tick_count;
        return;
    }
    if ((tick_count - transfer_moved_tick) * options.tick_ms < transfer_stall_ms) return;
    log::write(log::Level::warning, "node %u: image transfer from node %u stalled; asking again",
               options.node_id, snapshot_source.value_or(0));
    // The connection that held it finds out at its next chunk or its end,
    // and what it still reads no longer counts.
    receiving_transfer = 0;
    snapshot_source.reset();
}

bool Server::onTransferFrame(std::uint32_t peer, wire::FrameKind kind, std::span<const std::uint8_t> body,
                             InstallState& state) {
    // The peer loop judged the body already; a decoder refusing it now would
    // be a broken invariant of the wire layer.
    switch (kind) {
    case wire::FrameKind::snapshot_request: {
        auto request = wire::SnapshotRequest::decode(body);
        QD_ASSERT(request.ok());
        onSnapshotRequest(peer, request.value());
        return true;
    }
    case wire::FrameKind::snapshot_begin:
        return onSnapshotBegin(peer, body, state);
    case wire::FrameKind::snapshot_chunk: {
        auto chunk = wire::SnapshotChunk::decode(body);
        QD_ASSERT(chunk.ok());
        return onSnapshotChunk(chunk.value(), state);
    }
    case wire::FrameKind::snapshot_end:
        return onSnapshotEnd(peer, state);
    case wire::FrameKind::checkpoint_proof_request:
    case wire::FrameKind::checkpoint_proof_reply: {
        auto probe = wire::HistoryProbe::decode(body);
        QD_ASSERT(probe.ok());
        if (kind == wire::FrameKind::checkpoint_proof_request)
            onCheckpointProofRequest(peer, probe.value());
        else
            onCheckpointProofReply(peer, probe.value());
        return true;
    }
    case wire::FrameKind::registry_request: {
        auto request = wire::RegistryRequest::decode(body);
        QD_ASSERT(request.ok());
        onRegistryRequest(peer, request.value());
        return true;
    }
    case wire::FrameKind::registry_data: {
        auto data = wire::RegistryData::decode(body);
        QD_ASSERT(data.ok());
        onRegistryData(data.value());
        return true;
    }
    case wire::FrameKind::installation_ready: {
        auto ready = wire::InstallationReady::decode(body);
        QD_ASSERT(ready.ok());
        return onInstallationReady(peer, ready.value());
    }
    default:
        QD_PANIC("server: not a transfer frame");
    }
}

// ---- Registry fetch

void Server::onRegistryRequest(std::uint32_t peer, const wire::RegistryRequest& request) {
    registry::BlobFile blob;
    {
        io::LockGuard g(mutex);
        if (!senderFor(peer)) return;
        auto read = registry::readBlobFile(io, node->dir, request.configuration_id);
        if (!read.ok()) return;
        blob = read.value();
    }
    queueTo(peer, wire::RegistryData{request.configuration_id, blob.slice()}.frame());
}

void Server::onRegistryData(const wire::RegistryData& data) {
    io::LockGuard g(mutex);
    if (failed) return;
    const auto& join = node->join_descriptor;
    if (!join || join->configuration_id == node->identity.configuration_id) return;
    if (Status installed = node->installFetchedRegistry(data.blob); !installed.ok()) {
        warnError("fetched registry rejected", installed.error());
        if (node->fatal_storage_error) failLocked(installed.error());
        return;
    }
    enterConfigurationLocked();
    pump();
}

// ---- Installation notices

void Server::advertiseInstallationReady(PeerSender* only) {
    const auto replacement = currentReplacementOf(node->decided_registry);
    if (!replacement || replacement->new_node_id != options.node_id) return;
    const std::uint64_t result = replacement->result_configuration_id;
    if (!replacementInstalledHereLocked(result)) return;
    const wire::InstallationReady ready{result, registryDigest(*node->decided_registry)};
    auto advertise = [&](PeerSender& sender) {
        if (sender.ready_advertised_configuration == result) return;
        auto frame = ready.frame();
        if (frame.ok() && sender.enqueueChecked(std::move(frame.value())))
            sender.ready_advertised_configuration = result;
    };
    if (only) {
        advertise(*only);
        return;
    }
    for (auto& sender : senders)
        advertise(*sender);
}

bool Server::onInstallationReady(std::uint32_t peer, const wire::InstallationReady& ready) {
    io::LockGuard g(mutex);
    const auto replacement = currentReplacementOf(node->decided_registry);
    if (!replacement || ready.configuration_id != node->decided_registry->configuration_id ||
        peer != replacement->new_node_id || ready.registry_digest != registryDigest(*node->decided_registry))
        return false;
    replacement_ready_node = peer;
    replacement_ready_configuration = ready.configuration_id;
    return true;
}

// A joining member ignores every envelope until its image is installed and
// "JOIN" is gone: before that it cannot vote, and counting it would report
// a quorum that cannot commit.
bool Server::replacementInstalledHereLocked(std::uint64_t configuration) const {
    return node->identity.configuration_id == configuration && transport_configuration_id == configuration &&
           !node->join_descriptor;
}

std::string_view Server::installationStateLocked() const {
    switch (installation) {
    case Installation::transferring:
        return "transferring";
    case Installation::verifying:
        return "verifying";
    case Installation::installed:
        return "installed";
    case Installation::active:
        return "active";
    case Installation::failed:
        return "failed";
    case Installation::not_applicable:
        break;
    }
    const auto replacement = currentReplacementOf(node->decided_registry);
    if (!replacement) return "not-applicable";
    const std::uint64_t result = replacement->result_configuration_id;
    const std::uint64_t config = node->identity.configuration_id;
    const bool self_ready =
        replacement->new_node_id == options.node_id && replacementInstalledHereLocked(result);
    const bool peer_ready = replacement->new_node_id != options.node_id &&
                            replacement_ready_node == replacement->new_node_id &&
                            replacement_ready_configuration == config;
    return self_ready || peer_ready ? "active" : "not-started";
}

} // namespace quend::server
