// Receiving a state transfer on one peer connection: the header is checked
// and its history confirmed by a quorum of voters, the image is written in
// order into the staging file ".transfer-install.db", and at the end the
// node verifies and installs it. Also here: the answers to other members'
// history probes.
//
// Nothing a peer sends reaches "current.db" unless the whole image arrived
// in order, was synced, and its SHA-256 is the header's; every violation on
// the way closes the connection and leaves the staging file, which the next
// accepted header replaces. There is one staging file, so one image at a
// time: a header is taken only from the peer asked and only while no other
// connection holds `receiving_transfer`; a transfer given up as stalled
// meanwhile ends its connection at its next chunk or its end, which install
// nothing. Chunks are written on the
// connection's own thread without the server mutex; the header, the end and
// every node call take it.
//
// The history probe is the one wait here: at most one runs per member,
// under `proof_mutex` (never held with the server mutex), polled every
// 1 ms for at most 2000 polls. Replies arriving on other connections fill
// it in. Every 200 polls the voters that have not confirmed are asked
// again: a request can vanish into a link whose far end died unseen (a
// sender learns of that only from a later write), and a voter that had not
// yet applied the anchor slot can confirm it a moment later. A probe that
// fails anyway leaves the member free to ask for an image again at once,
// rather than after the request window: nothing is on its way any more.
#include <fcntl.h>

#include <algorithm>

#include "platform/failpoint.h"
#include "platform/log.h"
#include "server/server.h"

namespace quend::server {

namespace {

inline constexpr std::uint32_t probe_polls = 2000;
inline constexpr std::uint32_t probe_resend_polls = 200;
inline constexpr std::uint64_t probe_poll_ms = 1;

node::Node::TransferredImage imageOf(const wire::SnapshotBegin& h) {
    node::Node::TransferredImage image;
    image.configuration_id = h.configuration_id;
    image.anchor_slot = h.anchor_slot;
    image.history_hash = h.history_hash;
    image.db_size = h.db_size;
    image.image_sha256 = h.image_sha256;
    image.page_size = h.sqlite_page_size;
    image.last_data_slot = h.last_data_slot;
    image.last_batch_id = h.last_batch_id;
    image.last_chain = h.last_chain;
    return image;
}

bool listed(std::span<const std::uint32_t> ids, std::uint32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

} // namespace

bool Server::onSnapshotBegin(std::uint32_t peer, std::span<const std::uint8_t> body, InstallState& state) {
    state.reset();
    auto decoded = wire::SnapshotBegin::decode(body);
    QD_ASSERT(decoded.ok());
    const wire::SnapshotBegin& header = decoded.value();
    enum class Verdict : std::uint8_t { refuse, ignore, take };
    Verdict verdict = Verdict::take;
    {
        io::LockGuard g(mutex);
        // 0 leaves transfers unbounded, as 0 does for the other limits.
        const bool too_large = options.max_transfer_bytes != 0 && header.db_size > options.max_transfer_bytes;
        if (snapshot_source != peer || receiving_transfer != 0 || too_large)
            verdict = Verdict::refuse;
        else if (failed || header.configuration_id != node->identity.configuration_id ||
                 header.anchor_slot <= node->applied_slot)
            verdict = Verdict::ignore;
        if (verdict == Verdict::take) {
            receiving_transfer = next_transfer_id++;
            transfer_moved_tick = tick_count;
            receiving_progress = &state.bytes_read;
            transfer_progress_seen = state.bytes_read.load();
            state.server = this;
            state.transfer_id = receiving_transfer;
        }
    }
    if (verdict != Verdict::take) return verdict == Verdict::ignore;
    if (!confirmHistoryQuorum(peer, header)) {
        {
            io::LockGuard g(mutex);
            snapshot_source.reset();
        }
        state.reset();
        return false;
    }

    io::LockGuard g(mutex);
    // Given up while the probe ran, or overtaken: the connection is done.
    if (receiving_transfer != state.transfer_id) return false;
    if (node->applied_slot >= header.anchor_slot) {
        receiving_transfer = 0;
        return true;
    }
    auto removed = io.unlink(&node->dir, node::transfer_install_name);
    auto file = removed.ok() || removed.error() == Error::FileNotFound
                    ? io.openFile(&node->dir, node::transfer_install_name,
                                  O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)
                    : Result<io::Fd>(removed.error());
    if (!file.ok()) {
        receiving_transfer = 0;
        return false;
    }
    state.configuration_id = header.configuration_id;
    state.db_size = header.db_size;
    state.received = 0;
    state.file = std::move(file.value());
    state.manifest.assign(body.begin(), body.end());
    if (installation == Installation::not_applicable || installation == Installation::failed)
        installation = Installation::transferring;
    return true;
}

bool Server::confirmHistoryQuorum(std::uint32_t peer, const wire::SnapshotBegin& header) {
    server_waiters::HistoryProbeWaiter waiter;
    waiter.slot = header.anchor_slot;
    waiter.hash = header.history_hash;
    {
        io::LockGuard g(mutex);
        waiter.voter_count = std::min<std::size_t>(node->member_count, waiter.voters.size());
        std::copy_n(node->members.begin(), waiter.voter_count, waiter.voters.begin());
    }
    const std::span<const std::uint32_t> voters(waiter.voters.data(), waiter.voter_count);
    waiter.needed = waiter.voter_count / 2 + 1;
    {
        io::LockGuard g(proof_mutex);
        if (proof_waiter) return false;
        if (next_proof_nonce == 0) next_proof_nonce = 1;
        waiter.nonce = next_proof_nonce++;
        if (listed(voters, peer)) waiter.acked[waiter.ack_count++] = peer;
        proof_waiter = waiter;
    }
    auto unregister = [this] {
        io::LockGuard g(proof_mutex);
        proof_waiter.reset();
    };
    const wire::HistoryProbe probe{waiter.nonce, waiter.slot, waiter.hash};
    // Queues the probe to every other voter that has not confirmed yet;
    // false when a request cannot be built.
    auto askUnconfirmed = [&] {
        std::array<std::uint32_t, 9> ask{};
        std::size_t ask_count = 0;
        {
            io::LockGuard g(proof_mutex);
            const std::span<const std::uint32_t> acked(proof_waiter->acked.data(), proof_waiter->ack_count);
            for (std::uint32_t voter : voters)
                if (voter != options.node_id && !listed(acked, voter)) ask[ask_count++] = voter;
        }
        std::array<wire::Bytes, 9> frames;
        for (std::size_t i = 0; i < ask_count; i++) {
            auto frame = probe.frame(wire::FrameKind::checkpoint_proof_request);
            if (!frame.ok()) return false;
            frames[i] = std::move(frame.value());
        }
        io::LockGuard g(mutex);
        for (std::size_t i = 0; i < ask_count; i++)
            queueToLocked(ask[i], std::move(frames[i]));
        return true;
    };
    bool confirmed = false;
    bool asked = askUnconfirmed();
    for (std::uint32_t poll = 0; asked && poll < probe_polls && !shutdown_flag.load(); poll++) {
        {
            io::LockGuard g(proof_mutex);
            confirmed = proof_waiter->ack_count >= proof_waiter->needed;
        }
        if (confirmed) break;
        io.sleepMillis(probe_poll_ms);
        if ((poll + 1) % probe_resend_polls == 0) asked = askUnconfirmed();
    }
    unregister();
    return confirmed;
}

void Server::onCheckpointProofRequest(std::uint32_t peer, const wire::HistoryProbe& probe) {
    io::LockGuard g(mutex);
    if (!senderFor(peer)) return;
    const std::optional<digest::Digest> known = node->historyHashAt(probe.slot);
    if (!known || *known != probe.history_hash) return;
    queueToLocked(peer, probe.frame(wire::FrameKind::checkpoint_proof_reply));
}

void Server::onCheckpointProofReply(std::uint32_t peer, const wire::HistoryProbe& probe) {
    io::LockGuard g(proof_mutex);
    if (!proof_waiter) return;
    server_waiters::HistoryProbeWaiter& w = *proof_waiter;
    if (probe.nonce != w.nonce || probe.slot != w.slot || probe.history_hash != w.hash) return;
    if (!listed({w.voters.data(), w.voter_count}, peer) || listed({w.acked.data(), w.ack_count}, peer) ||
        w.ack_count >= w.acked.size())
        return;
    w.acked[w.ack_count++] = peer;
}

bool Server::onSnapshotChunk(const wire::SnapshotChunk& chunk, InstallState& state) {
    if (!state.file) return true;
    // Given up as stalled: the staging file may hold the next image by now,
    // and the stream that is no longer wanted ends here.
    if (receiving_transfer.load() != state.transfer_id) return false;
    const std::uint64_t length = chunk.data.size();
    if (length == 0 || length > wire::max_snapshot_chunk || chunk.offset != state.received ||
        length > state.db_size - state.received)
        return false;
    if (!io.writeAll(*state.file, chunk.data, chunk.offset).ok()) return false;
    state.received += length;
    failpoint::hit("after_transfer_chunk");
    return true;
}

bool Server::onSnapshotEnd(std::uint32_t peer, InstallState& state) {
    if (!state.file) return true;
    if (state.received != state.db_size) return false;
    if (!io.sync(*state.file).ok()) return false;
    failpoint::hit("after_transfer_stage");
    state.file.reset();
    auto header = wire::SnapshotBegin::decode(state.manifest);
    QD_ASSERT(header.ok());

    io::LockGuard g(mutex);
    // Given up as stalled: another image may be on its way into the
    // staging file by now.
    if (receiving_transfer != state.transfer_id) return false;
    receiving_transfer = 0;
    state.transfer_id = 0;
    snapshot_source.reset();
    if (installation == Installation::transferring) installation = Installation::verifying;
    Status installed =
        failed ? Status(Error::Unavailable) : node->installTransferredState(imageOf(header.value()));
    if (installed.ok()) {
        if (installation != Installation::not_applicable) {
            installation = Installation::installed;
            installation_failure.reset();
        }
        observed_leader_decided = 0;
        if (Status asked = node->requestCatchUp(peer); !asked.ok()) failLocked(asked.error());
        pump();
    } else {
        const std::string_view name = errorName(installed.error());
        log::write(log::Level::warning, "state install failed: %.*s", int(name.size()), name.data());
        if (installation != Installation::not_applicable) {
            installation = Installation::failed;
            installation_failure = installed.error();
        }
        // Past the rename the node could not finish: it must not go on.
        if (node->fatal_storage_error) failLocked(installed.error());
    }
    state.manifest.clear();
    // A learner cannot ask for slots: the member that fed it counts it as
    // fed already. Closing this connection makes that member's sender
    // reconnect, which starts the learner's feed over from its journal.
    return !installed.ok() || node->capabilities.votes;
}

} // namespace quend::server
