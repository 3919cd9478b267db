// The tick thread: server time, deadlines, the host's stop flag, the turn of
// a recorded failure into an orderly stop, the periodic revocation reload,
// and the replication work that runs on time rather than on messages: the
// consensus timers, test-delayed votes, a joining member's registry
// requests and recovery, the campaign hold and the catch-up probe. Server
// time is `tick_count` x `tick_ms`; every waiter is woken at least once per
// tick so that its limits are evaluated again. The tick thread ends within
// one tick of the shutdown flag being set, waking the accept loop on its
// way out. Once a failure is recorded it only counts time until the stop:
// the node's last step may have left writes unconfirmed, and nothing may
// reach the log again.
//
// The thread holds the server mutex only between its sleeps, never while it
// sleeps, connects to the listener or rebuilds the transport (the rebuild
// takes the mutex itself).
//
// Client SQL runs with the server mutex held, for up to its time limit, and
// so do a write's capture, sealing and journal syncs after it, an anchor's
// short part and the apply of a large batch; a follower campaigns after ten
// ticks without word from its leader. So a second thread, the heartbeat
// thread, never takes the server mutex: every heartbeat interval in which
// the mutex has been held for more than a tick, whoever holds it, it sends
// the leader's heartbeat itself, from the ballot and decided slot the node
// last published under the mutex. That pair only ever lags the node: a
// follower learns no slot from it that was not decided, and a deposed
// leader's stale ballot is refused as any old leader's is. A hold that
// outlasts the statement limit by a second is a stuck member (a sync that
// does not return, a step that never yields): its heartbeats stop, so the
// followers elect another leader as before. The heartbeat thread sleeps
// one tick at a time and acts every heartbeat interval, so it too ends
// within a tick of the stop.
//
// On the other side, a follower reading a large frame from its leader (a
// batch payload goes ahead of its accept, and of every heartbeat behind it,
// on one connection) hears from its leader while the bytes arrive: such a
// tick starts its election timer over, as a heartbeat would.
//
// Only voters ask for slots (a learner's `learn` is refused by the leader);
// a learner's probe still counts stalls and asks its leader for a snapshot.
//
// Also here: the two status answers about the membership as this member
// sees it, quorum availability and the phase of a membership change.
#include <algorithm>

#include "platform/log.h"
#include "server/server.h"

namespace quend::server {

namespace {

inline constexpr std::uint64_t revocation_reload_ticks = 40;
inline constexpr std::uint64_t probe_ticks = 20;
// Joiner recovery runs between the registry requests, half a period later.
inline constexpr std::uint64_t joiner_probe_offset = 10;
// Probes without progress before the peer is asked for its state.
inline constexpr std::uint32_t max_stalled_probes = 9;
// The consensus heartbeat interval, kept while the mutex is held.
inline constexpr std::uint64_t heartbeat_ticks_while_held = replicated_log::Options::heartbeat_interval_ticks;

bool revokedLocked(const Server& server, std::uint32_t node_id) {
    for (std::size_t i = 0; i < server.revoked_count; i++)
        if (server.revoked_nodes[i] == node_id) return true;
    return false;
}

bool roleVotes(roles::Role role) { return role.capabilities().votes; }

// The next member other than `self` from `cursor` on, which moves past it.
std::optional<std::uint32_t> nextMemberFrom(const node::Node& node, std::uint32_t self, std::size_t& cursor) {
    const std::size_t n = node.member_count;
    for (std::size_t i = 0; i < n; i++) {
        const std::size_t p = (cursor + i) % n;
        if (node.members[p] == self) continue;
        cursor = (p + 1) % n;
        return node.members[p];
    }
    return std::nullopt;
}

// The newest operation of the registry's ring when it produced the
// registry's own configuration: the replacement that made this
// configuration, whose new member may still be installing.
std::optional<registry::OperationRecord> currentReplacement(const std::optional<registry::Decided>& decided) {
    if (!decided || decided->ring_count == 0) return std::nullopt;
    const registry::OperationRecord& newest = decided->operation(decided->ring_count - 1);
    if (newest.result_configuration_id != decided->configuration_id) return std::nullopt;
    return newest;
}

// Asks `peer` for the slots after the applied one. Only a voter may: the
// leader refuses a `learn` from a member outside its configuration, and a
// learner is fed by the leader instead. False when the member failed.
bool askForSlots(Server& server, std::uint32_t peer) {
    if (!server.node->capabilities.votes) return true;
    server.catch_up_learn_requests++;
    if (Status asked = server.node->requestCatchUp(peer); !asked.ok()) {
        server.failLocked(asked.error());
        return false;
    }
    return true;
}

} // namespace

void Server::tickLoop() {
    for (;;) {
        io.sleepMillis(options.tick_ms);
        if (shutdown_flag.load()) {
            wakeAcceptLoop();
            return;
        }
        if (options.shutdown_flag && options.shutdown_flag->load()) requestShutdown(StopSource::local);
        mutex.lock();
        if (shutdown_flag.load()) {
            mutex.unlock();
            wakeAcceptLoop();
            return;
        }
        if (fatal_shutdown_requested) {
            shutdown_flag.store(true);
            wakeWaiters();
            mutex.unlock();
            wakeAcceptLoop();
            return;
        }
        tick_count++;
        wakeWaiters();
        closeExpiredConnections();
        if (failed) {
            mutex.unlock();
            continue;
        }
        if (options.revocation_file && tick_count % revocation_reload_ticks == 0) {
            if (Status reloaded = reloadRevocationsLocked(); !reloaded.ok()) {
                std::string_view name = errorName(reloaded.error());
                log::write(log::Level::warning, "revocation reload retained prior state: %.*s",
                           int(name.size()), name.data());
            }
            // Whether or not the reload worked, the list in force is
            // enforced on both sides of every link.
            closeRevokedConnectionsLocked();
            for (auto& sender : senders)
                if (revokedLocked(*this, sender->peer.id)) sender->disconnect();
        }
        const bool stale = replicationTickLocked();
        mutex.unlock();
        if (stale) rebuildTransport();
    }
}

void Server::heartbeatLoop() {
    // A round of one tick: the stop waits for this thread no longer than
    // for the tick thread.
    for (std::uint64_t round = 1; !shutdown_flag.load(); round++) {
        io.sleepMillis(options.tick_ms);
        if (round % heartbeat_ticks_while_held == 0 && !shutdown_flag.load()) heartbeatWhileHeld();
    }
}

void Server::heartbeatWhileHeld() {
    const std::uint64_t since = mutex.heldSinceNanos();
    const std::uint64_t now = io.monotonicNanos();
    // Free, or held for less than a tick: the tick thread sends the
    // heartbeats itself. Held past the limit: the member is stuck.
    if (since == 0 || now < since) return;
    const std::uint64_t held = now - since;
    if (held < options.tick_ms * 1'000'000ull || held > held_heartbeat_limit_ms * 1'000'000ull) return;
    PublishedHeartbeat h;
    {
        io::LockGuard g(heartbeat_mutex);
        h = published_heartbeat;
    }
    if (!h.leading) return;
    io::LockGuard g(senders_mutex);
    for (std::size_t i = 0; i < h.peer_count; i++) {
        PeerSender* sender = senderFor(h.peers[i]);
        if (!sender) continue;
        const wire::Envelope e{
            protocol::Message<replicated_log::EntryType>::ofHeartbeat(h.ballot, h.decided_through),
            options.node_id, h.peers[i]};
        auto frame = wire::envelopeFrame(h.configuration_id, e);
        if (frame.ok()) sender->enqueue(std::move(frame.value()));
    }
}

bool Server::leaderStillSendingLocked() {
    if (!node->log || node->log->core.role != protocol::Role::follower) return false;
    const std::uint32_t leader = followed_leader.load(std::memory_order_relaxed);
    const std::uint64_t heard = leader_bytes_ns.load(std::memory_order_relaxed);
    const std::uint64_t now = io.monotonicNanos();
    return leader != 0 && node->log->currentLeader() == leader && heard != 0 && now >= heard &&
           now - heard <= 2 * options.tick_ms * 1'000'000ull;
}

void Server::publishHeartbeatLocked() {
    // As the outbox drain: no message leaves while the node's configuration
    // differs from the transport's, and a failed or retired member says
    // nothing.
    const bool leads = node && node->log && node->log->core.isLeader();
    const std::optional<std::uint32_t> leader = node && node->log ? node->log->currentLeader() : std::nullopt;
    followed_leader.store(!leads && leader && *leader != options.node_id ? *leader : 0,
                          std::memory_order_relaxed);
    const bool speaks = leads && !failed && !retired && !node->fatal_storage_error &&
                        node->identity.configuration_id == transport_configuration_id;
    // Every pump ends here, once per peer envelope, and what a heartbeat
    // says moves only with the leadership, the configuration or a decided
    // slot: it is compared first, and the peer list and the heartbeat lock
    // are left alone while it stays.
    const PublishedHeartbeat& last = heartbeat_as_published;
    PublishedHeartbeat h;
    if (speaks) {
        const auto& core = node->log->core;
        if (last.leading && last.configuration_id == node->identity.configuration_id &&
            last.ballot == core.ballot && last.decided_through == core.delivered_through &&
            std::ranges::equal(heartbeat_membership.idsSlice(), core.membership.idsSlice()))
            return;
        h.leading = true;
        h.configuration_id = node->identity.configuration_id;
        h.ballot = core.ballot;
        h.decided_through = core.delivered_through;
        for (std::uint32_t peer : core.membership.idsSlice())
            if (peer != core.id) h.peers[h.peer_count++] = peer;
        heartbeat_membership = core.membership;
    } else if (!last.leading) {
        return;
    }
    heartbeat_as_published = h;
    io::LockGuard g(heartbeat_mutex);
    published_heartbeat = h;
}

bool Server::replicationTickLocked() {
    // A follower still receiving its leader's bytes has heard from it: its
    // election timer starts over, as a message from the leader would start it.
    if (leaderStillSendingLocked()) node->log->core.noteLeaderContact();
    if (Status ticked = node->tickProtocol(); !ticked.ok()) {
        failLocked(ticked.error());
        return false;
    }
    releaseHeldVotesLocked();
    pump();
    reportLeaderChangeLocked();
    if (failed) return false;

    const auto& join = node->join_descriptor;
    const bool registry_installed = join && join->configuration_id == node->identity.configuration_id;
    requestJoinRegistryLocked();
    abandonStalledTransferLocked();
    // The hold's release only ever waits: a failed "JOIN" delete is tried
    // again on the next tick, and nothing else depends on it.
    (void)node->releaseCampaignHold();
    joinerRecoveryLocked(registry_installed);
    if (failed) return false;
    catchUpProbeLocked();
    if (failed) return false;
    return transportStaleLocked();
}

void Server::releaseHeldVotesLocked() {
    auto due = [this](const HeldVote& v) { return v.release_tick <= tick_count; };
    for (const HeldVote& v : held_votes)
        if (due(v)) node->outbox.push_back(v.envelope);
    held_votes.erase(std::remove_if(held_votes.begin(), held_votes.end(), due), held_votes.end());
    if (node->outbox.empty()) return;
    releasing_votes = true;
    pump();
    releasing_votes = false;
}

void Server::requestJoinRegistryLocked() {
    const auto& join = node->join_descriptor;
    if (tick_count % probe_ticks != 0 || !join || node->identity.configuration_id >= join->configuration_id)
        return;
    const wire::RegistryRequest request{join->configuration_id};
    for (auto& sender : senders) {
        if (!sender->isConnected()) continue;
        // Lost frames are asked for again in 20 ticks.
        auto frame = request.frame();
        if (frame.ok()) sender->enqueue(std::move(frame.value()));
    }
}

void Server::joinerRecoveryLocked(bool registry_installed) {
    if (tick_count % probe_ticks != joiner_probe_offset || !node->join_campaign_hold || !registry_installed ||
        node->member_count < 2)
        return;
    const std::optional<std::uint32_t> peer = nextRecoveryPeerLocked();
    if (!peer) return;
    if (!askForSlots(*this, *peer)) return;
    // The image is asked of the members in turn, on a turn of its own: the
    // slot turn comes back to the same peer at every request window (twenty
    // rounds per window), and a source whose image never arrives or never
    // passes the history probe must not be the only one ever asked.
    if (snapshotRequestDueLocked()) {
        const std::size_t before = snapshot_probe;
        const std::optional<std::uint32_t> source = nextSnapshotSourceLocked();
        // A source that could not be asked is asked again next time.
        if (source && !requestSnapshotSent(*source)) snapshot_probe = before;
    }
    pump();
}

void Server::catchUpProbeLocked() {
    if (tick_count % probe_ticks != 0 || !node->log) return;
    const auto& log = *node->log;
    // A voter that heard a later configuration asks its configuration's
    // members in turn for the slots up to the stop sign it missed: no leader
    // of its configuration is left to send them, and only a member that
    // moved on from it answers (not the one it heard, when that is new).
    if (later_configuration_heard && node->capabilities.votes) {
        if (const auto peer = nextRecoveryPeerLocked(); peer && askForSlots(*this, *peer)) pump();
        return;
    }
    if (log.core.isLeader()) {
        if (node->applied_slot + 1 < log.leaderBase() && node->member_count >= 2) {
            if (const auto peer = nextRecoveryPeerLocked()) probePeerLocked(*peer);
        }
        return;
    }
    // A voter follows the leader its consensus names; a learner, which has
    // no ballot of its own, the one that last fed it.
    const std::optional<std::uint32_t> leader =
        node->capabilities.votes ? log.currentLeader() : knownLeaderLocked();
    if (leader && *leader != options.node_id && observed_leader_decided > log.decidedThrough())
        probePeerLocked(*leader);
}

void Server::probePeerLocked(std::uint32_t peer) {
    const std::uint64_t decided = node->log->decidedThrough();
    if (decided > catch_up_last_decided) {
        catch_up_last_decided = decided;
        catch_up_stalled = 0;
    } else if (++catch_up_stalled > max_stalled_probes) {
        // The peer's journal may no longer hold what this member lacks.
        catch_up_stalled = 0;
        catch_up_snapshot_requests++;
        (void)requestSnapshotSent(peer);
    }
    if (!askForSlots(*this, peer)) return;
    pump();
}

std::optional<std::uint32_t> Server::nextRecoveryPeerLocked() {
    return nextMemberFrom(*node, options.node_id, recovery_probe);
}

std::optional<std::uint32_t> Server::nextSnapshotSourceLocked() {
    return nextMemberFrom(*node, options.node_id, snapshot_probe);
}

bool Server::transportStaleLocked() const {
    return node->decided_registry && !membershipMatchesRegistry(membership(), *node->decided_registry);
}

bool Server::quorumAvailableLocked() const {
    const bool self_votes = node->capabilities.votes;
    const MemberGeneration& generation = membership();
    if (generation.member_count == 0) return self_votes;
    const auto replacement = currentReplacement(node->decided_registry);
    auto installing = [&](std::uint32_t id) { return replacement && replacement->new_node_id == id; };

    std::size_t voters = 0;
    std::size_t reachable = 0;
    for (const server_options::PeerAddress& m : generation.memberList()) {
        if (!roleVotes(m.role)) continue;
        voters++;
        bool ok = false;
        if (m.id == options.node_id) {
            ok = self_votes && !retired &&
                 (!installing(m.id) ||
                  replacementInstalledHereLocked(node->decided_registry->configuration_id));
        } else {
            for (const auto& sender : senders)
                if (sender->peer.id == m.id) ok = sender->isConnected();
            ok = ok &&
                 (!installing(m.id) || (replacement_ready_node == m.id &&
                                        replacement_ready_configuration == node->identity.configuration_id));
        }
        if (ok) reachable++;
    }
    return reachable > voters / 2;
}

Result<std::string_view> Server::membershipPhaseLocked() {
    if (retired) return std::string_view("retired");
    if (node->membership_change_pending || (node->log && node->log->isReconfigured()))
        return std::string_view("chosen");
    auto pending = QD_TRY_VALUE(node->pendingOperation());
    if (pending)
        return std::string_view(pending->phase == node::Node::PendingOperationPhase::proposed ? "proposed"
                                                                                              : "prepared");
    const auto replacement = currentReplacement(node->decided_registry);
    if (!replacement) return std::string_view("idle");
    const std::uint64_t config = node->identity.configuration_id;
    const bool complete =
        replacement->new_node_id == options.node_id
            ? replacementInstalledHereLocked(replacement->result_configuration_id)
            : replacement_ready_node == replacement->new_node_id && replacement_ready_configuration == config;
    return std::string_view(complete ? "complete" : "active-degraded");
}

} // namespace quend::server
