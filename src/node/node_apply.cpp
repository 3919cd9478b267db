// Applying one chosen entry: the chain check, the image write of a batch,
// trims and leases, and the history hash that every decided slot extends.
//
// A batch is written into "current.db" only while the live connection is
// closed; with it open the image may hold this node's own uncommitted view,
// so the batch is left to the next resync. The node's own batch, recognised
// by its batch id, is already in the image and is never written twice. The
// image is not synced here: its durability comes from the applied anchor.
#include <fcntl.h>

#include <cinttypes>

#include "codec/encoding.h"
#include "node/node.h"
#include "platform/failpoint.h"
#include "platform/log.h"
#include "storage/chain.h"
#include "storage/history.h"

namespace quend::node {

namespace {

std::array<char, 16> shortHex(const Hash& h) {
    std::array<char, 16> out;
    encoding::hexEncode(std::span(h.data(), 8), out);
    return out;
}

} // namespace

// The store's load already checked the digest: validation is layout only.
Result<payload_store::Bytes> Node::loadBatchPayload(const command::TransactionBatch& batch,
                                                    wal::PayloadView& view) {
    auto bytes = QD_TRY_VALUE(store.load(batch.payload_hash));
    view = QD_TRY_VALUE(wal::validateBatchPayload(identity.database_id, page_size, batch, bytes.span()));
    return bytes;
}

Status Node::writeBatch(const io::Fd& image, const command::TransactionBatch& batch) {
    wal::PayloadView view{};
    auto bytes = QD_TRY_VALUE(loadBatchPayload(batch, view));
    return wal::applyPayload(*io, image, view);
}

void Node::noteBatchApplied(std::uint64_t slot, const command::TransactionBatch& batch) {
    last_chain = batch.result_chain_hash;
    last_data_slot = slot;
    last_batch_id = batch.batch_id;
}

Status Node::checkChain(std::uint64_t slot, const command::TransactionBatch& batch) const {
    const bool database_match = batch.database_id == identity.database_id;
    const bool self_check = chain::chainValid(batch);
    if (database_match && self_check && batch.base_chain_hash == last_chain &&
        batch.base_data_slot == last_data_slot)
        return okStatus();
    const auto id = idHex(batch.batch_id);
    const auto base = shortHex(batch.base_chain_hash);
    const auto applied = shortHex(last_chain);
    log::write(log::Level::error,
               "chain mismatch at slot %" PRIu64 ": batch %.32s base slot %" PRIu64 " (applied %" PRIu64
               ") base chain %.16s.. (applied %.16s..) database match %s descriptor self-check %s; hint: "
               "keep this data directory and line for the report, replace only this member by state "
               "transfer if its peers serve, and restore from backup if every member reports the same slot",
               slot, id.data(), batch.base_data_slot, last_data_slot, base.data(), applied.data(),
               database_match ? "true" : "false", self_check ? "true" : "false");
    return Error::ChainMismatch;
}

Status Node::applyBatch(std::uint64_t slot, const command::TransactionBatch& batch) {
    auto checked = checkChain(slot, batch);
    if (!checked.ok()) return fatal(checked.error());
    if (capture_batch_id) {
        // Equal ids: the image already holds this node's own transaction.
        if (*capture_batch_id != batch.batch_id) needs_resync = true;
        capture_batch_id.reset();
    } else if (db_open) {
        needs_resync = true;
    } else if (capabilities.materializes) {
        failpoint::hit("before_apply");
        // The payload is loaded and checked before any file changes: a
        // missing or damaged one leaves the image and its WAL as they were.
        wal::PayloadView view{};
        auto bytes = loadBatchPayload(batch, view);
        if (!bytes.ok()) return fatal(bytes.error());
        // The commit that chose this slot may still sit unsynced in the
        // journal, and pages written now may survive a power cut that it
        // does not.
        QD_TRY(syncBeforeImageWrite());
        for (const char* name : {image_wal_name, image_shm_name}) {
            auto removed = io->unlink(&dir, name);
            if (!removed.ok() && removed.error() != Error::FileNotFound) return fatal(removed.error());
        }
        // A fresh follower has no image yet: its first batch creates it.
        auto image = io->openFile(&dir, image_name, O_RDWR | O_CREAT, 0644);
        if (!image.ok()) return fatal(image.error());
        savePinnedPages(view);
        auto written = wal::applyPayload(*io, image.value(), view);
        if (!written.ok()) return fatal(written.error());
    }
    noteBatchApplied(slot, batch);
    noteRecentBatch(slot, batch.batch_id);
    return okStatus();
}

// Every commit up to the applied slot is made durable before the TRIM file
// names the trim: restored after a crash at the trim's slot, a member whose
// journal rebuilds less would skip the slots between. Voters are already
// covered (the trim through slot lies below every data replica's durable
// anchor, and their accepts are synced before they apply), learners are
// not: their commit writes are never synced on their own. Trims are rare,
// so one fsync per adopted trim costs nothing that matters.
Status Node::applyTrim(std::uint64_t slot, const command::TrimRecord& record) {
    if (trim::classify(trim_state, slot, record) == trim::Adoption::adopt) QD_TRY(syncJournal());
    auto adoption =
        trim::adoptChosen(*io, journal->directory(), trim_state, trim_ignored_count, slot, record);
    if (!adoption.ok()) return fatal(adoption.error());
    if (adoption.value() != trim::Adoption::adopt) return okStatus();
    auto installed = log->installChosenTrim(*effects, slot, record.through_slot, record.history_hash);
    if (!installed.ok()) return fatal(installed.error());
    journal->noteTrimAnchor(slot, record.through_slot, record.history_hash);
    return okStatus();
}

void Node::advanceHistory(std::uint64_t slot, const Entry& entry, std::uint64_t configuration_id) {
    history_hash = history::advance(history_hash, identity.database_id, configuration_id, slot, entry);
    recent_history[slot % recent_history_count] = HistoryMark{slot, history_hash};
    applied_slot = slot;
}

Status Node::applyChosen(std::uint64_t slot, const Entry& entry) {
    const bool batch = !entry.isStop() && entry.command.kind == command::Kind::transaction_batch;
    if (!batch && capture_batch_id) {
        capture_batch_id.reset();
        needs_resync = true;
    }
    if (entry.isStop()) {
        if (entry.stop.configuration_id > identity.configuration_id) membership_change_pending = true;
    } else {
        const command::Command& c = entry.command;
        switch (c.kind) {
        case command::Kind::noop:
        case command::Kind::read_barrier:
            break;
        case command::Kind::transaction_batch:
            QD_TRY(applyBatch(slot, c.transaction_batch));
            break;
        case command::Kind::trim:
            QD_TRY(applyTrim(slot, c.trim));
            break;
        case command::Kind::transfer_lease: {
            auto tracked = trim::trackLease(*io, journal->directory(), trim_state, c.transfer_lease);
            if (!tracked.ok()) return fatal(tracked.error());
            break;
        }
        case command::Kind::lease_complete: {
            auto released = trim::releaseLease(*io, journal->directory(), trim_state, c.lease_complete);
            if (!released.ok()) return fatal(released.error());
            break;
        }
        }
    }
    advanceHistory(slot, entry, identity.configuration_id);
    return okStatus();
}

} // namespace quend::node
