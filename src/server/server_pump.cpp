// The replication pump: what a member does after every event that changed
// its node. It moves the node's outbox onto the peer senders, feeds the
// members that keep the log without voting (and answers a voter left behind
// in the configuration that ended here), reports and collects trim
// frontiers, anchors the image, proposes trims, reclaims space, completes
// membership changes and completes the requests that wait on the node.
//
// Everything here runs with the server mutex held and never blocks: frames
// are offered to the senders with their non-waiting admission, and a frame
// a sender refuses is lost (consensus resends, payload requests and the
// learners' probes repair every loss). The pre-durable hook runs the same
// outbox drain from inside the node's step, before the journal's fsync, so
// a leader's accepts reach the peers while it syncs.
//
// A batch payload travels in a payload frame just ahead of every envelope
// or learner commit that names it, until the peer acknowledges it; the
// outbox is left untouched while the node's configuration differs from the
// transport's, since its messages belong to senders not built yet.
//
// A due state anchor runs in two parts: its long part (the copy of the
// WAL into the image and the syncs) on the anchor thread, without the
// mutex, and the anchor proper under the mutex on a later pump, once the
// thread ended; a preparation is repeated (at most three in all) while
// more than 8 MiB of WAL came in beside the last one, so that the part
// under the mutex stays short. The thread never takes the server mutex. A
// preparation whose write-back failed fails the member, as a failed
// journal sync does. When an anchor falls due is the node's to say: a local
// handle takes its own by the same measures.
//
// Frontier places: one per node, 9 in all. A voting member of the node's
// configuration takes the place of a node that is not one when all are
// full, or a learner's or a replaced voter's report could keep a data
// replica out and block every trim.
#include <algorithm>

#include "platform/log.h"
#include "server/server.h"
#include "storage/applied_anchor.h"

namespace quend::server {

namespace {

inline constexpr std::uint64_t learner_heartbeat_ticks = 20;
inline constexpr std::uint64_t anchor_finish_bytes = 8u << 20;
inline constexpr std::uint32_t max_anchor_rounds = 3;
inline constexpr std::size_t payload_hash_bytes = 32;

bool feedsAsLearner(const PeerSender& sender) {
    const roles::Capabilities c = sender.peer.role.capabilities();
    return !c.votes && c.stores_log;
}

// The payload frame that goes ahead of a message naming `hash`, unless the
// peer acknowledged it. False when the message must not go (the payload
// cannot be loaded or the sender refused it).
bool sendPayloadAhead(node::Node& node, PeerSender& sender, const digest::Digest& hash) {
    if (sender.hasPayloadAck(hash)) return true;
    auto bytes = node.store.load(hash);
    if (!bytes.ok()) return false;
    auto frame = wire::payloadDataFrame(hash, bytes->span());
    if (!frame.ok()) return false;
    return sender.enqueueChecked(std::move(frame.value()));
}

bool votingMemberOf(const node::Node& node, std::uint32_t id) {
    for (std::size_t i = 0; i < node.member_count; i++)
        if (node.members[i] == id) return true;
    return false;
}

} // namespace

// A member at its descriptor limit has only failed to open a file: the
// anchor opens its files before it changes anything, and the journal marks
// the node failed on any failure of its own, so the anchor is simply taken
// on a later pump. A member at its limit pauses accepting, and must not stop
// because an anchor fell due meanwhile. Any other failure stays fatal.
Status Server::deferAnchorOutOfDescriptors(Status anchored) {
    if (anchored.ok() || anchored.error() != Error::TooManyOpenFiles || node->fatal_storage_error) {
        anchor_deferred = false;
        return anchored;
    }
    if (!anchor_deferred)
        log::write(log::Level::warning, "node %u: state anchor deferred: out of file descriptors",
                   options.node_id);
    anchor_deferred = true;
    return okStatus();
}

Status Server::anchorLocked() {
    const bool busy = node->capture_batch_id || node->live_transaction || node->pinCopying();
    if (anchor_preparation) {
        // A scan's snapshot would keep the anchor's checkpoint from
        // emptying the WAL: the anchor waits for the scan (one at a time).
        if (!anchor_prepared.load() || busy || node->sideConnectionsOpen()) return okStatus();
        thread::join(anchor_thread);
        auto finished = node->finishAnchorPreparation(*anchor_preparation);
        anchor_preparation.reset();
        // A failed write-back failed the node: the member stops.
        const std::uint64_t left = QD_TRY_VALUE(std::move(finished));
        if (left > anchor_finish_bytes && anchor_rounds < max_anchor_rounds)
            return deferAnchorBusy(startAnchorPreparationLocked());
        anchor_rounds = 0;
        return deferAnchorBusy(node->createStateAnchor());
    }
    if (node->join_descriptor || busy) return okStatus();
    auto due = node->anchorDue();
    if (!due.ok()) return deferAnchorOutOfDescriptors(due.error());
    if (!due.value()) return okStatus();
    anchor_rounds = 0;
    return deferAnchorBusy(startAnchorPreparationLocked());
}

// Begins a preparation and starts the anchor thread on it. Where none can
// begin, or no thread can start, the anchor is taken here as a whole.
Status Server::startAnchorPreparationLocked() {
    std::unique_ptr<node::Node::AnchorPreparation> prep(new (std::nothrow) node::Node::AnchorPreparation);
    if (!prep) return node->createStateAnchor();
    if (!QD_TRY_VALUE(node->beginAnchorPreparation(*prep))) return node->createStateAnchor();
    anchor_rounds++;
    anchor_prepared.store(false);
    anchor_preparation = std::move(prep);
    auto spawned = thread::spawn(this, [](void* s) {
        auto* server = static_cast<Server*>(s);
        server->node->runAnchorPreparation(*server->anchor_preparation);
        server->anchor_prepared.store(true);
    });
    if (spawned.ok()) {
        anchor_thread = spawned.value();
        return okStatus();
    }
    node->runAnchorPreparation(*anchor_preparation);
    auto finished = node->finishAnchorPreparation(*anchor_preparation);
    anchor_preparation.reset();
    anchor_rounds = 0;
    QD_TRY(finished);
    return node->createStateAnchor();
}

// At close: a failed write-back still fails the node, and the close ends
// the member anyway.
void Server::settleAnchorThread() {
    if (!anchor_preparation) return;
    if (anchor_thread.running) thread::join(anchor_thread);
    (void)node->finishAnchorPreparation(*anchor_preparation);
    anchor_preparation.reset();
}

// A scan that began after the check above still holds a snapshot: its
// checkpoint copied what it could and left the WAL for the next try.
Status Server::deferAnchorBusy(Status anchored) {
    if (!anchored.ok() && anchored.error() == Error::SqliteBusy && !node->fatal_storage_error)
        return okStatus();
    return deferAnchorOutOfDescriptors(anchored);
}

Status Server::drainOutbox() {
    if (node->identity.configuration_id != transport_configuration_id) return okStatus();
    if (senders.empty()) {
        node->outbox.clear();
        return okStatus();
    }
    Status result = okStatus();
    for (const wire::Envelope& e : node->outbox) {
        PeerSender* sender = senderFor(e.to);
        if (!sender) continue;
        if (options.test_faults.vote_delay_ms != 0 && e.message.kind == protocol::MessageKind::accepted &&
            !releasing_votes) {
            held_votes.push_back({e, tick_count + options.test_faults.vote_delay_ms / options.tick_ms});
            continue;
        }
        if (auto hash = wire::envelopePayloadHash(e)) {
            if (!sender->hasPayloadAck(*hash)) {
                auto bytes = node->store.load(*hash);
                if (!bytes.ok()) continue;
                if (payload_hash_bytes + bytes->size > wire::max_body_len) {
                    result = Error::FrameTooLarge;
                    break;
                }
                auto frame = wire::payloadDataFrame(*hash, bytes->span());
                if (!frame.ok() || !sender->enqueueChecked(std::move(frame.value()))) continue;
            }
        }
        auto frame = wire::envelopeFrame(node->identity.configuration_id, e);
        if (frame.ok()) sender->enqueue(std::move(frame.value()));
    }
    node->outbox.clear();
    return result;
}

void Server::pump() {
    // A failure publishes the silence itself.
    if (Status s = pumpFallible(); !s.ok()) return failLocked(s.error());
    publishHeartbeatLocked();
}

Status Server::pumpFallible() {
    const std::uint64_t configuration = node->identity.configuration_id;
    // 1-3. Messages, learners, their heartbeats.
    QD_TRY(drainOutbox());
    QD_TRY(drainLearners());
    sendLearnerHeartbeats();

    // 4. An image that fell out of step with the log: a write waiting on it
    // can no longer be told apart from a conflict.
    if (node->needs_resync) {
        if (write_waiter) {
            write_waiter->outcome = server_waiters::WriteOutcome::conflict;
            write_waiter->cond.signal();
            write_waiter = nullptr;
        }
        QD_TRY(node->resyncImage());
    }

    // 5-10. Upkeep, except on a member its configuration retired.
    if (!retired) {
        // 6. A state anchor when due. A write between sealing and its slot,
        // or an open transaction, holds pages the anchor must not take, and
        // the checkpoint of an anchor would first have to finish the copy of
        // a transfer pin: the anchor waits for the next pump.
        QD_TRY(anchorLocked());
        // 7-8. Frontiers and the trim.
        sendStateReport();
        QD_TRY(maybeProposeTrim());
        // 9. Reclaim failures leave only more to reclaim next time.
        if (Status r = node->reclaim(); !r.ok()) {
            std::string_view name = errorName(r.error());
            log::write(log::Level::warning, "reclamation failed: %.*s", int(name.size()), name.data());
        }
        // 10. A chosen membership change.
        if (node->membership_change_pending) {
            Status c = node->completeMembershipChange();
            if (!c.ok() && c.error() == Error::RetiredByReconfiguration) {
                retired = true;
                failEverything();
            } else if (!c.ok() && c.error() != Error::StopNotApplied) {
                std::string_view name = errorName(c.error());
                log::write(log::Level::warning, "membership completion failed: %.*s", int(name.size()),
                           name.data());
            }
        }
    }

    // 11. A configuration the node moved to becomes the transport's.
    if (node->identity.configuration_id != configuration) enterConfigurationLocked();

    // 12. The leader frontier.
    if (node->applied_slot != frontier_last_applied) {
        frontier_last_applied = node->applied_slot;
        if (frontier_waiters > 0) frontier_cond.broadcast();
    }

    // 13. The write waiter: committed only when its own batch took the slot.
    if (write_waiter && write_waiter->outcome == server_waiters::WriteOutcome::pending &&
        node->applied_slot >= write_waiter->slot) {
        write_waiter->outcome = server_waiters::WriteOutcome::conflict;
        if (node->batchAtSlot(write_waiter->slot) == write_waiter->batch_id)
            write_waiter->outcome = server_waiters::WriteOutcome::committed;
        write_waiter->cond.signal();
        write_waiter = nullptr;
    }

    // 14-15. Read fences and wait waiters.
    resolveFencesLocked();
    resolveWaitWaitersLocked();

    // 16. A finished installation.
    advertiseInstallationReady(nullptr);
    return okStatus();
}

Status Server::drainLearners() {
    if (!node->log->core.isLeader()) return okStatus();
    struct Feed {
        Server* server;
        PeerSender* sender;
        bool stopped;
    };
    auto send = [](void* p, std::uint64_t slot, const types::Entry& entry) -> Status {
        auto* f = static_cast<Feed*>(p);
        if (f->stopped) return okStatus();
        node::Node& n = *f->server->node;
        wire::LearnerCommit commit{n.chosenInConfiguration(slot), slot, entry};
        auto frame = commit.frame();
        bool queued = false;
        const bool batch = !entry.isStop() && entry.command.kind == command::Kind::transaction_batch;
        if (frame.ok() && batch) {
            const digest::Digest& hash = entry.command.transaction_batch.payload_hash;
            queued = sendPayloadAhead(n, *f->sender, hash) &&
                     f->sender->gatePayload(std::move(frame.value()), hash);
        } else if (frame.ok()) {
            queued = f->sender->enqueueChecked(std::move(frame.value()));
        }
        if (queued)
            f->sender->learned_through = slot;
        else
            f->stopped = true;
        return okStatus();
    };
    for (auto& sender : senders) {
        // A sender that is not connected refuses every frame: reading the
        // journal for it on every pump would buy nothing.
        if (!feedsAsLearner(*sender) || sender->learned_through >= node->applied_slot ||
            !sender->isConnected())
            continue;
        // A learner that starts over is fed from the oldest slot this
        // member still keeps; what lies below needs a state transfer, which
        // the learner asks for once this feed no longer moves it.
        const std::uint64_t first = std::max(sender->learned_through + 1, node->journal->retainedFirstSlot());
        Feed feed{this, sender.get(), false};
        QD_TRY(node->chosenEntries(first, node::Node::max_feed_slots, &feed, send));
    }
    return okStatus();
}

// A voter that missed the stop sign of its configuration cannot reach it
// through consensus any more: the members that moved on restarted their
// cores on the next configuration and drop its messages, and an image of
// the next configuration is one it cannot install. What it lacks is chosen
// and kept here (the journal counts the ended configuration's commits up to
// its stop sign), so its `learn` is answered with those commits, named by
// the configuration that chose them, each batch's payload ahead; applying
// the stop sign then moves it on like every other member.
Status Server::answerEndedConfigurationLocked(std::uint32_t peer, const wire::PeerEnvelope& message) {
    const auto& ended = node->ended_configuration;
    const wire::Envelope& e = message.envelope;
    if (!ended || message.configuration_id != ended->configuration_id ||
        e.message.kind != protocol::MessageKind::learn)
        return okStatus();
    const std::uint64_t first = e.message.learn.from_slot;
    if (first == 0 || first > ended->stop_slot) return okStatus();
    PeerSender* sender = senderFor(peer);
    if (!sender) return okStatus();
    struct Answer {
        Server* server;
        PeerSender* sender;
        std::uint32_t peer;
        std::uint64_t configuration_id;
        std::uint64_t stop_slot;
        bool stopped;
    };
    auto send = [](void* p, std::uint64_t slot, const types::Entry& entry) -> Status {
        auto* a = static_cast<Answer*>(p);
        // The walk may skip to just above a trim: nothing past the stop
        // sign was chosen in the configuration the peer is on.
        if (a->stopped || slot > a->stop_slot) return okStatus();
        node::Node& n = *a->server->node;
        const wire::Envelope commit{node::Log::Message::ofCommit(entry, slot), n.identity.node_id, a->peer};
        if (auto hash = wire::envelopePayloadHash(commit); hash && !sendPayloadAhead(n, *a->sender, *hash)) {
            a->stopped = true;
            return okStatus();
        }
        auto frame = wire::envelopeFrame(a->configuration_id, commit);
        if (!frame.ok() || !a->sender->enqueueChecked(std::move(frame.value()))) a->stopped = true;
        return okStatus();
    };
    Answer answer{this, sender, peer, ended->configuration_id, ended->stop_slot, false};
    const std::uint64_t count = std::min<std::uint64_t>(
        {e.message.learn.count, ended->stop_slot - first + 1, node::Node::max_feed_slots});
    return node->chosenEntries(first, count, &answer, send);
}

void Server::sendLearnerHeartbeats() {
    if (!node->log->core.isLeader() || tick_count % learner_heartbeat_ticks != 0 ||
        last_learner_heartbeat_tick == tick_count)
        return;
    last_learner_heartbeat_tick = tick_count;
    const wire::LearnerHeartbeat heartbeat{node->identity.configuration_id, node->log->decidedThrough()};
    for (auto& sender : senders) {
        if (!feedsAsLearner(*sender)) continue;
        if (auto frame = heartbeat.frame(); frame.ok()) sender->enqueue(std::move(frame.value()));
    }
}

void Server::recordFrontier(const trim::Frontier& frontier) {
    std::optional<trim::Frontier>* empty = nullptr;
    for (auto& place : frontiers) {
        if (place && place->node_id == frontier.node_id) {
            place = frontier;
            return;
        }
        if (!place && !empty) empty = &place;
    }
    if (empty) {
        *empty = frontier;
        return;
    }
    if (!votingMemberOf(*node, frontier.node_id)) return;
    for (auto& place : frontiers) {
        if (!votingMemberOf(*node, place->node_id)) {
            place = frontier;
            return;
        }
    }
}

trim::Frontier Server::ownFrontier() {
    trim::Frontier f{};
    f.node_id = node->identity.node_id;
    f.configuration_id = node->identity.configuration_id;
    f.durable_state_slot = node->capabilities.materializes ? node->durable_state_slot : 0;
    f.executed_slot = node->applied_slot;
    f.persisted_slot = node->journal->persisted();
    f.local_delete_floor = node->journal->trimmedThrough();
    if (f.durable_state_slot == 0) return f;
    // The hash at the anchor is the anchor's own; it is read from the
    // anchor file once per anchor and kept in this member's place.
    for (const auto& place : frontiers) {
        if (place && place->node_id == f.node_id && place->durable_state_slot == f.durable_state_slot &&
            place->configuration_id == f.configuration_id) {
            f.history_hash = place->history_hash;
            return f;
        }
    }
    auto anchor = applied_anchor::select(io, node->journal->directory(), node->identity.database_id);
    if (anchor && anchor->global_slot == f.durable_state_slot) f.history_hash = anchor->history_hash;
    return f;
}

void Server::sendStateReport() {
    if (node->durable_state_slot <= last_reported_durable) return;
    const trim::Frontier f = ownFrontier();
    last_reported_durable = node->durable_state_slot;
    recordFrontier(f);
    wire::StateReport report{};
    report.configuration_id = f.configuration_id;
    report.durable_state_slot = f.durable_state_slot;
    report.history_hash = f.history_hash;
    report.executed_slot = f.executed_slot;
    report.persisted_slot = f.persisted_slot;
    report.local_delete_floor = f.local_delete_floor;
    report.retained_first_slot = node->journal->retainedFirstSlot();
    for (auto& sender : senders) {
        if (!sender->peer.role.capabilities().votes) continue;
        if (auto frame = report.frame(); frame.ok()) sender->enqueue(std::move(frame.value()));
    }
}

Status Server::maybeProposeTrim() {
    const auto& log = *node->log;
    if (!log.core.isLeader() || node->membership_change_pending || log.stop_pending || log.stop_sign)
        return okStatus();
    if (node->applied_slot + 1 < log.proposalFrontier()) return okStatus();
    recordFrontier(ownFrontier());
    std::array<std::uint32_t, node::max_members> replicas{};
    std::size_t count = 0;
    for (std::size_t i = 0; i < node->member_count; i++) {
        const std::uint32_t id = node->members[i];
        if (node->decided_registry) {
            const auto records = node->decided_registry->nodeSlice();
            auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.id == id; });
            if (it != records.end() && !it->role.capabilities().materializes) continue;
        }
        replicas[count++] = id;
    }
    auto candidate =
        QD_TRY_VALUE(trim::candidate(frontiers, {replicas.data(), count}, node->identity.configuration_id));
    if (candidate && candidate->through_slot > node->trim_state.through_slot)
        QD_TRY(node->proposeTrim(*candidate));
    return okStatus();
}

} // namespace quend::server

namespace quend::server {

Status drainPreDurableOutbox(void* context) { return static_cast<Server*>(context)->drainOutbox(); }

} // namespace quend::server
