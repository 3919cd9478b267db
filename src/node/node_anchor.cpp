// State anchors, trims and reclaim: what keeps the journal and the payload
// store bounded.
//
// An anchor makes the image itself durable at the applied slot: the live
// connection's WAL is checkpointed into "current.db", the file is synced,
// and only then is the applied anchor published, so an anchor never
// promises pages that a crash could still take away. A crash before the
// anchor leaves the previous one, and the journal still holds everything
// after it.
//
// The copy and the syncs of a large WAL take seconds, too long for the
// caller's lock: a preparation does most of them first without it. Under
// the lock, while every frame in the WAL belongs to an applied slot (no
// capture pending, no transaction open, no resync owed), a reader of the
// node's own opens a snapshot and the journal is synced; then, without the
// lock, the WAL is written back, a second connection runs a passive
// checkpoint, which SQLite stops at that reader's snapshot, and the image
// is written back. The image then holds pages of applied slots only, each
// with its commit durable, as a direct apply leaves it on a follower (not
// one slot's image: SQLite leaves a page alone whose newest frame came
// after the snapshot): a crash before the anchor replays every batch after
// the previous anchor over them, and every page a batch wrote is written
// again. The anchor proper still checkpoints, syncs and publishes under the
// lock, with only what came since left to do. These two checkpoints are
// the only ones the node runs.
//
// The write-back runs beside the members' journal syncs on the same device,
// so it goes 1 MiB at a time, each step waited for, then one fsync per
// file that finds little left: WAL, checkpoint, image, in the order SQLite
// itself keeps (the frames it copies are on disk before the image takes
// them). The checkpoint's connection runs with synchronous off, or SQLite
// would sync each file whole inside it, ahead of the steps. Nothing of this
// is promised yet: the anchor proper syncs the image again before it
// publishes. A failed step or sync, or a checkpoint the disk refused, fails
// the node as a failed journal sync does: the kernel reports a write-back
// error once, and a later fsync of the image, on this descriptor or a new
// one, would find it clean and let an anchor promise pages the disk never
// took.
//
// Towards a transfer pin: no checkpoint writes "current.db" while a pin
// copies it. A preparation begins only with no pin copying, and every
// anchor (the one a pin begins with included) first waits for a running
// preparation to end, so a pin's copy begins only after that checkpoint;
// the anchor's own checkpoint first saves into every copying pin the
// pages it is about to overwrite or cut off.
//
// History is dropped only below a floor that every reason to keep it
// agrees on: the trim chosen through the log, the durable image (on a node
// that keeps one), the retention window and every transfer lease. Segments
// leave the MANIFEST before their files go, and payload files go only after
// the set of payloads that retained records name was rebuilt from the
// journal, so a crash anywhere leaves at most files that the next sweep
// removes.
#include <fcntl.h>

#include <optional>
#include <vector>

#include "node/node.h"
#include "platform/failpoint.h"
#include "storage/applied_anchor.h"

namespace quend::node {

namespace {
// The preparation's write-back runs beside the members' journal syncs on
// the same device: 1 MiB at a time keeps each of those waiting for at most
// about that much.
constexpr std::uint64_t anchor_sync_step = 1u << 20;

// A checkpoint's failure to write back what it wrote or to sync a file, as
// against a busy WAL or a refused connection. A write the disk had no room
// for (NoSpaceLeft) is not one: it was refused before it took anything, the
// WAL keeps every page, and a later checkpoint writes them all again.
bool writeFailed(Error e) { return e == Error::InputOutput; }
} // namespace

Status Node::createStateAnchor() {
    QD_TRY(awaitAnchorPreparation());
    if (fatal_storage_error) return Error::StorageFailed;
    if (!capabilities.materializes) return Error::RoleCannotWrite;
    if (needs_resync) QD_TRY(resyncImage());
    if (live_transaction) return Error::TransactionOpen;
    if (capture_batch_id) return Error::WriteInFlight;
    if (durable_state_slot >= applied_slot) return okStatus();
    // Noops and stop signs alone leave no image to anchor; the first batch
    // creates it, and the journal keeps everything until then.
    if (last_data_slot == 0) return okStatus();

    // Both files are opened before anything changes, so that a member out
    // of descriptors fails here, with the image and its WAL as they were,
    // and can take the anchor on a later attempt.
    std::optional<io::Fd> wal;
    if (db_open) {
        auto opened = io->openFile(&dir, image_wal_name, O_WRONLY);
        if (!opened.ok() && opened.error() != Error::FileNotFound) return opened.error();
        if (opened.ok()) wal.emplace(std::move(opened.value()));
    }
    io::Fd image = QD_TRY_VALUE(io->openFile(&dir, image_name, O_RDONLY));
    if (db_open) {
        // The checkpoint writes the WAL's pages into the image a transfer
        // may be copying: they are saved first, while no write can add a
        // frame before the checkpoint begins.
        savePinnedWalPages();
        if (Status copied = db.checkpointTruncate(); !copied.ok())
            return writeFailed(copied.error()) ? fatal(copied.error()) : copied;
        captured_frames = 0;
        // SQLite empties the WAL without a sync. Its old commits must not
        // come back in a power cut: the next open reads every commit in the
        // WAL as one made after this anchor.
        if (wal) {
            if (Status s = io->truncate(*wal, 0); !s.ok()) return fatal(s.error());
            if (Status s = io->sync(*wal); !s.ok()) return fatal(s.error());
        }
    }
    failpoint::hit("before_db_sync");
    if (Status s = io->sync(image); !s.ok()) return fatal(s.error());
    failpoint::hit("after_db_sync");
    const std::uint64_t length = QD_TRY_VALUE(io->size(image));

    anchor_generation += 1;
    applied_anchor::Anchor anchor{};
    anchor.database_id = identity.database_id;
    anchor.last_batch_id = last_batch_id;
    anchor.generation = anchor_generation;
    anchor.global_slot = applied_slot;
    anchor.configuration_id = identity.configuration_id;
    anchor.sqlite_page_count = length / page_size;
    anchor.last_data_slot = last_data_slot;
    anchor.sqlite_page_size = page_size;
    anchor.history_hash = history_hash;
    anchor.last_chain = last_chain;
    // The anchor tells the next open how far the journal reached: it must
    // never name a slot whose records a power cut can still take away.
    QD_TRY(syncJournal());
    QD_TRY(applied_anchor::publish(*io, journal->directory(), anchor));

    durable_state_slot = applied_slot;
    durable_data_slot = last_data_slot;
    history_hash_at_anchor = history_hash;
    last_anchor_ns = io->monotonicNanos();

    // A lone voter has nobody to agree with: it trims at its own anchor.
    if (single && capabilities.votes && trim_state.through_slot < durable_state_slot) {
        QD_TRY(proposeTrim(trim::Candidate{durable_state_slot, history_hash}));
        QD_TRY(reclaim());
    }
    return okStatus();
}

Result<bool> Node::beginAnchorPreparation(AnchorPreparation& p) {
    if (fatal_storage_error || !capabilities.materializes || needs_resync || live_transaction ||
        capture_batch_id || pinCopying() || preparing_anchor)
        return false;
    if (durable_state_slot >= applied_slot || last_data_slot == 0) return false;
    p.image = QD_TRY_VALUE(io->openFile(&dir, image_name, O_RDONLY | O_CLOEXEC));
    if (db_open) {
        auto wal = io->openFile(&dir, image_wal_name, O_RDONLY | O_CLOEXEC);
        if (!wal.ok() && wal.error() != Error::FileNotFound) return wal.error();
        if (wal.ok()) p.wal.emplace(std::move(wal.value()));
        // The checkpoint writes pages of applied slots into the image ahead
        // of the anchor: their commits must be as durable as a direct
        // apply makes them.
        QD_TRY(syncBeforeImageWrite());
        // Without both connections the preparation only syncs.
        auto reader = openSideConnection();
        if (reader.ok()) {
            p.reader = std::move(reader.value());
            auto copier = openSideConnection();
            // A connection finds the image in WAL mode only once it read
            // it; before, a checkpoint on it does nothing.
            if (copier.ok() && beginReadSnapshot(p.reader).ok() &&
                copier.value().exec("pragma synchronous = off").ok() &&
                copier.value().exec("select count(*) from sqlite_schema").ok()) {
                p.copier = std::move(copier.value());
            } else {
                if (copier.ok()) closeSideConnection(copier.value());
                closeSideConnection(p.reader);
            }
        }
    }
    p.copied_frames = 0;
    p.done = false;
    preparing_anchor = &p;
    return true;
}

void Node::runAnchorPreparation(AnchorPreparation& p) {
    holdForTest();
    Status written = okStatus();
    if (p.wal) written = io->syncInSteps(*p.wal, anchor_sync_step);
    if (written.ok() && p.copier.isOpen()) {
        auto copied = p.copier.checkpointPassive();
        if (copied.ok()) p.copied_frames = copied.value();
        // Another refusal (out of memory, say) copied nothing the image
        // must keep: the anchor copies it.
        if (!copied.ok() && writeFailed(copied.error())) written = copied.error();
    }
    closeSideConnection(p.reader);
    closeSideConnection(p.copier);
    if (written.ok()) written = io->syncInSteps(p.image, anchor_sync_step);
    io::LockGuard g(side.mutex);
    p.outcome = written;
    p.done = true;
    side.changed.broadcast();
}

Status Node::awaitAnchorPreparation() {
    AnchorPreparation* p = preparing_anchor;
    if (!p) return okStatus();
    io::LockGuard g(side.mutex);
    while (!p->done)
        side.changed.wait(side.mutex);
    if (!p->outcome.ok()) return fatal(p->outcome.error());
    return okStatus();
}

Result<std::uint64_t> Node::finishAnchorPreparation(AnchorPreparation& p) {
    QD_ASSERT(preparing_anchor == &p);
    Status outcome = awaitAnchorPreparation();
    preparing_anchor = nullptr;
    p.image.reset();
    p.wal.reset();
    QD_TRY(outcome);
    if (!db_open || committed_frames <= p.copied_frames) return std::uint64_t(0);
    return std::uint64_t(committed_frames - p.copied_frames) * page_size;
}

Status Node::proposeTrim(const trim::Candidate& candidate) {
    if (fatal_storage_error) return Error::StorageFailed;
    const std::uint64_t frontier = log->proposalFrontier();
    // The history hash names the applied slot; with a proposal of its own
    // still unapplied the node would name a point it has not reached.
    if (applied_slot + 1 < frontier) return okStatus();
    if (trim_state.through_slot >= candidate.through_slot) return okStatus();
    command::TrimRecord record{};
    record.through_slot = candidate.through_slot;
    record.configuration_id = identity.configuration_id;
    record.history_hash = candidate.history_hash;
    record.policy = 0;
    const std::uint64_t slot = QD_TRY_VALUE(log->append(*effects, command::Command::ofTrim(record)));
    QD_ASSERT(slot == frontier);
    return consumeEffects();
}

Status Node::reclaim() {
    if (trim_state.through_slot == 0) return okStatus();
    const std::uint64_t floor =
        trim::deleteFloor(trim_state, trim::NodeFigures{capabilities.materializes, durable_state_slot,
                                                        applied_slot, retention_slots});
    if (floor == 0) return okStatus();

    failpoint::hit("before_segment_unlink");
    const bool dropped = QD_TRY_VALUE(journal->trimThrough(floor));
    failpoint::hit("after_segment_unlink");
    if (!dropped && trim_state.decision_slot <= swept_trim_decision_slot) return okStatus();

    // Every payload a retained accept or commit names, the active segment
    // included: an accepted batch not yet chosen still needs its payload.
    std::vector<payload_store::Digest> keep;
    auto it = journal->iterate(0);
    for (;;) {
        auto next = it.next();
        if (!next.ok()) return next.error();
        if (!next.value()) break;
        const types::Write& w = *next.value();
        const Entry* entry = nullptr;
        if (w.kind == protocol::WriteKind::accept) entry = &w.accept.value;
        if (w.kind == protocol::WriteKind::commit) entry = &w.commit.value;
        if (entry == nullptr || entry->isStop() || entry->command.kind != command::Kind::transaction_batch)
            continue;
        keep.push_back(entry->command.transaction_batch.payload_hash);
    }

    failpoint::hit("before_payload_gc_publish");
    QD_TRY(store.sweepUnreachable(keep));
    failpoint::hit("after_payload_gc_publish");
    swept_trim_decision_slot = trim_state.decision_slot;
    return okStatus();
}

} // namespace quend::node
