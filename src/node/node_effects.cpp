// Carrying out the log's effects: the node's half of the contract with its
// replicated log, and restarts of the log core.
//
// The order is fixed by the log's gate and mirrored by the simulation's
// model host; change one and the other changes with it:
//   1. append the step's writes to the journal;
//   2. when they need a barrier (a promise or an accept): queue the step's
//      accepts and run the pre-durable hook so that they reach the peers
//      while the fsync runs, then fsync the journal;
//   3. confirm the writes durable;
//   4. apply the chosen entries in slot order (a batch written into the
//      image first syncs the journal if it holds unsynced writes: the
//      commits that chose it), then append (unsynced) the writes that
//      applying added; a node that no longer leads then gives up its own
//      write still awaiting its slot (the log does not see this);
//   5. queue the other messages, the node's own into its inbox;
//   6. note the chosen slot and raise the memory floor;
//   7. serve the requested ranges from the journal's commit writes;
// then step the inbox, one message at a time, each with a full round.
// Storage failures set fatal_storage_error: the step's writes may be
// unconfirmed, and nothing may reach the log again.
#include <algorithm>

#include "node/node.h"
#include "platform/failpoint.h"

#if defined(QUEND_PLANTED_FAULTS)
// Test-only build: a follower that answers its acceptance before its journal
// fsync. The sync it skipped runs at the start of its next step that needs a
// barrier, before that step's own writes, so every acceptance goes out one
// step ahead of its sync.
#include "platform/planted_member.h"

namespace {
bool planted_sync_owed = false;
}
#endif

namespace quend::node {

Status Node::fatal(Error error) {
    fatal_storage_error = true;
    return error;
}

Status Node::syncJournal() {
    if (test_storage_delay_ms != 0) io->sleepMillis(test_storage_delay_ms);
    auto synced = journal->sync();
    if (!synced.ok()) return fatal(synced.error());
    return okStatus();
}

Status Node::syncBeforeImageWrite() {
#if defined(QUEND_PLANTED_FAULTS)
    // The planted follower keeps owing its sync: the write it acknowledged
    // early must stay losable, as the fault it models loses it.
    if (planted_sync_owed) return okStatus();
#endif
    if (!journal->hasUnsyncedWrites()) return okStatus();
    return syncJournal();
}

// Once the log no longer leads, nothing tells this node whether its own
// batch will ever be chosen: a newer leader may fill the slot with another
// value, or find the batch among its acceptors and choose it after all. The
// image must meanwhile show only what was chosen, so the capture is given up
// and the next use rebuilds the image; a batch chosen later is applied from
// its payload like any other. This runs after the step's chosen entries, so
// that the news of the node's own batch chosen, arriving with the deposing
// message, still finds the capture and leaves the image as it is.
void Node::settleDeposedCapture() {
    if (capture_batch_id && !log->core.isLeader()) giveUpCapture();
}

Status Node::appendLateWrites(std::size_t already_written) {
    const auto writes = effects->writesSlice();
    if (writes.size() > already_written) {
        auto appended = journal->appendWrites(writes.subspan(already_written));
        if (!appended.ok()) return fatal(appended.error());
    }
    effects->confirmWritesDurable();
    return okStatus();
}

Status Node::queueMessages(std::span<const Envelope> messages, bool skip_accepts) {
    for (const Envelope& e : messages) {
        if (skip_accepts && e.message.kind == protocol::MessageKind::accept) continue;
        if (e.to == identity.node_id) {
            QD_ASSERT(inbox_count < inbox_capacity);
            (*inbox)[(inbox_head + inbox_count) % inbox_capacity] = e;
            inbox_count++;
        } else {
            outbox.push_back(e);
        }
    }
    return okStatus();
}

Status Node::stepInbox(bool& stepped) {
    stepped = inbox_count > 0;
    if (!stepped) return okStatus();
    const Envelope e = (*inbox)[inbox_head];
    inbox_head = (inbox_head + 1) % inbox_capacity;
    inbox_count--;
    return log->step(*effects, e);
}

Status Node::serveRanges() {
    struct Ctx {
        Node* node;
        std::uint32_t peer;
    };
    for (const auto& r : effects->requestsSlice()) {
        Ctx ctx{this, r.peer};
        auto serve = [](void* p, std::uint64_t slot, const types::Entry& entry) -> Status {
            auto* c = static_cast<Ctx*>(p);
            c->node->outbox.push_back(
                Envelope{Log::Message::ofCommit(entry, slot), c->node->identity.node_id, c->peer});
            return okStatus();
        };
        QD_TRY(journal->serveRange(r.first, r.count, &ctx, serve));
    }
    return okStatus();
}

Status Node::consumeEffects() {
    for (;;) {
#if defined(QUEND_PLANTED_FAULTS)
        if (planted_sync_owed && effects->requiresPowerLossBarrier()) {
            QD_TRY(syncJournal());
            planted_sync_owed = false;
        }
#endif
        const auto writes = effects->writesSlice();
        const std::size_t written = writes.size();
        if (written != 0) {
            auto appended = journal->appendWrites(writes);
            if (!appended.ok()) return fatal(appended.error());
        }
        const bool barrier = effects->requiresPowerLossBarrier();
        Status hook_status = okStatus();
        if (barrier) {
            failpoint::hit("after_accept_append");
            bool queued = false;
            auto it = effects->preDurableMessages();
            while (const Envelope* e = it.next()) {
                QD_ASSERT(e->to != identity.node_id);
                outbox.push_back(*e);
                queued = true;
            }
            if (queued && pre_durable_outbox_hook)
                hook_status = pre_durable_outbox_hook->run(pre_durable_outbox_hook->context);
#if defined(QUEND_PLANTED_FAULTS)
            planted_sync_owed = planted_member::fault == planted_member::Fault::early_ack &&
                                log->core.role == protocol::Role::follower;
            if (!planted_sync_owed) QD_TRY(syncJournal());
#else
            QD_TRY(syncJournal());
#endif
            failpoint::hit("after_accept_sync");
        }
        effects->confirmWritesDurable();
        if (!hook_status.ok()) return hook_status;

        const auto committed = effects->committedSlice();
        if (!committed.empty()) failpoint::hit("after_commit_sync_before_apply");
        for (const auto& c : committed)
            QD_TRY(applyChosen(c.slot, c.value));
        QD_TRY(appendLateWrites(written));
        settleDeposedCapture();

        QD_TRY(queueMessages(effects->messagesSlice(), barrier));
        journal->noteChosen(log->decidedThrough());
        QD_TRY(log->advanceMemoryFloor(std::min(journal->persisted(), log->decidedThrough())));
        QD_TRY(serveRanges());
        effects->reset();

        bool stepped = false;
        QD_TRY(stepInbox(stepped));
        if (!stepped) return okStatus();
    }
}

// While opening, before the live connection exists: every write is synced
// whatever its kind. Chosen entries are applied offline as the apply path
// does: the opening campaign of a single voter may choose again a slot whose
// commit a torn tail lost, and that slot must reach the image before the
// next write builds on it.
Status Node::consumeEffectsRecovery() {
    for (;;) {
        const auto writes = effects->writesSlice();
        const std::size_t written = writes.size();
        if (written != 0) {
            auto appended = journal->appendWrites(writes);
            if (!appended.ok()) return fatal(appended.error());
            QD_TRY(syncJournal());
        }
        effects->confirmWritesDurable();
        for (const auto& c : effects->committedSlice())
            QD_TRY(applyChosen(c.slot, c.value));
        QD_TRY(appendLateWrites(written));
        QD_TRY(queueMessages(effects->messagesSlice(), false));
        effects->reset();

        bool stepped = false;
        QD_TRY(stepInbox(stepped));
        if (!stepped) return okStatus();
    }
}

Status Node::stepEnvelope(const Envelope& envelope) {
    QD_TRY(log->step(*effects, envelope));
    return consumeEffects();
}

Status Node::tickProtocol() {
    QD_TRY(log->tick(*effects));
    return consumeEffects();
}

Status Node::peerReconnected(std::uint32_t peer) {
    QD_TRY(log->reconnected(*effects, peer));
    return consumeEffects();
}

Status Node::requestCatchUp(std::uint32_t peer) {
    if (join_descriptor) return okStatus();
    QD_TRY(log->requestCatchUp(*effects, applied_slot + 1, peer));
    return consumeEffects();
}

Status Node::learnChosen(std::uint32_t from, std::uint64_t slot, const Entry& entry) {
    QD_TRY(log->learnChosen(*effects, from, slot, entry));
    return consumeEffects();
}

Status Node::restoreCoreOn(const DurableState& durable, std::uint64_t floor) {
    const auto membership = QD_TRY_VALUE(protocol::Membership::init({members.data(), member_count}));
    if (capabilities.votes)
        QD_TRY(log->restoreAt(identity.node_id, identity.configuration_id, membership, durable, floor,
                              leader_priority));
    else
        QD_TRY(log->restoreLearner(identity.node_id, identity.configuration_id, membership, durable, floor));
    join_campaign_hold = capabilities.campaigns && capabilities.materializes &&
                         (identity.configuration_id > 1 || join_descriptor) && applied_slot == 0;
    log->setCampaignEnabled(capabilities.campaigns && !join_campaign_hold);
    if (single && capabilities.campaigns && !join_campaign_hold) {
        QD_TRY(log->campaign(*effects));
        QD_TRY(consumeEffects());
    }
    return okStatus();
}

// The journal is moved before the core restarts: once the new core may
// write, the old configuration's records must already lie behind the
// boundary, or a reopen would fold them into the new configuration's state
// (its promises and accepts reuse ballots the new configuration hands out
// again). The identity already names the configuration; a crash between the
// two is finished at open (settleJournalConfiguration).
Status Node::continueOnConfiguration(std::uint64_t floor) {
    auto fresh = QD_TRY_VALUE(DurableState::create());
    fresh->anchor = log->core.durable.anchor;
    auto moved = journal->beginConfiguration(identity.configuration_id, floor);
    if (!moved.ok()) return fatal(moved.error());
    return restoreCoreOn(*fresh, floor);
}

// Within one configuration the acceptor's state must survive, and the
// journal's configuration is already the identity's: the boundary call is
// then a no-op.
Status Node::continueOnConfigurationPreserving(std::uint64_t floor) {
    auto copy = QD_TRY_VALUE(DurableState::create());
    copy->copyFrom(log->core.durable);
    auto moved = journal->beginConfiguration(identity.configuration_id, floor);
    if (!moved.ok()) return fatal(moved.error());
    return restoreCoreOn(*copy, floor);
}

Status Node::settleJournalConfiguration(DurableState& durable) {
    const std::uint64_t recorded = journal->configurationId();
    if (recorded == 0) {
        // Created just now, or written before boundaries were recorded:
        // every record counts, and they are the identity's.
        auto noted = journal->noteConfiguration(identity.configuration_id);
        if (!noted.ok()) return fatal(noted.error());
        return okStatus();
    }
    if (recorded == identity.configuration_id) return okStatus();
    // The journal is moved only after the identity: records of a newer
    // configuration than the identity names cannot be this member's.
    if (recorded > identity.configuration_id) return Error::CorruptJournal;
    // The identity moved and the journal did not. The stop sign that ended
    // the journal's configuration was synced before the identity moved, so
    // its commit is among the records just replayed; without it (a move by
    // state transfer) no earlier commit counts, and the image rests on the
    // installed anchor.
    std::uint64_t stop_slot = 0;
    for (const auto& cell : durable.cells) {
        if (cell.slot == 0 || !cell.committed || !cell.committed->isStop()) continue;
        if (cell.committed->stop.configuration_id != identity.configuration_id) continue;
        if (stop_slot == 0 || cell.slot < stop_slot) stop_slot = cell.slot;
    }
    QD_TRY(journal->beginConfiguration(identity.configuration_id, stop_slot));
    const protocol::TrimAnchor anchor = durable.anchor;
    durable.clear();
    durable.anchor = anchor;
    return okStatus();
}

Status Node::adoptDecidedMembers() {
    if (!decided_registry) return Error::NoDecidedRegistry;
    const auto voters = decided_registry->voterIds();
    const auto ids = voters.slice();
    std::copy(ids.begin(), ids.end(), members.begin());
    member_count = std::uint16_t(ids.size());
    std::sort(members.begin(), members.begin() + member_count);
    const bool listed = std::find(ids.begin(), ids.end(), identity.node_id) != ids.end();
    single = member_count == 1 && capabilities.votes;
    if (listed != capabilities.votes) return Error::RoleMembershipMismatch;
    return okStatus();
}

} // namespace quend::node
