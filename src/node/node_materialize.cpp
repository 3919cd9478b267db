// Building "current.db" from the journal: from the newest applied anchor when
// the image on disk is long enough to hold what the anchor promises, else
// from genesis.
//
// Commit writes are replayed in slot order. The journal holds them in the
// order they were decided locally, which may run ahead of a gap; a reorder
// buffer of one window (2048 slots) holds those until the gap closes, and
// slots that never continue the applied slot stay unapplied, as the log
// will deliver them again. The image is synced once, at the end.
//
// A journal that starts at slot 1 need not hold the history from genesis:
// after a state transfer it holds, below the installed anchor, nothing or
// the member's own older history, and it counts itself trimmed through
// that anchor. A rebuild from genesis must therefore reach the journal's
// trim point; one that stops short of it is refused, never served.
#include <fcntl.h>

#include <algorithm>
#include <cinttypes>

#include "node/node.h"
#include "platform/log.h"
#include "storage/applied_anchor.h"
#include "storage/chain.h"
#include "storage/history.h"

namespace quend::node {

namespace {

Status removeIfPresent(io::Runtime& rt, const io::Fd& dir, const char* name) {
    auto removed = rt.unlink(&dir, name);
    if (!removed.ok() && removed.error() != Error::FileNotFound) return removed.error();
    return okStatus();
}

struct Buffered {
    std::uint64_t slot = 0; // 0: empty
    Entry entry = Entry::noop();
};

} // namespace

Status Node::applyReplayCommit(const io::Fd& image, std::uint64_t slot, const Entry& entry,
                               std::uint64_t& configuration_cursor) {
    if (entry.isStop()) {
        if (entry.stop.configuration_id > identity.configuration_id) membership_change_pending = true;
    } else if (entry.command.kind == command::Kind::transaction_batch) {
        const auto& batch = entry.command.transaction_batch;
        QD_TRY(checkChain(slot, batch));
        QD_TRY(writeBatch(image, batch));
        noteBatchApplied(slot, batch);
    }
    advanceHistory(slot, entry, configuration_cursor);
    if (entry.isStop()) configuration_cursor = std::max(configuration_cursor, entry.stop.configuration_id);
    return okStatus();
}

Status Node::materializeFromJournal() {
    io::Runtime& rt = *io;
    // The rebuild rewrites the image a transfer may be copying.
    settlePinCopy();
    QD_TRY(removeIfPresent(rt, dir, image_wal_name));
    QD_TRY(removeIfPresent(rt, dir, image_shm_name));

    std::uint64_t cursor = 1;
    bool adopted = false;
    if (auto anchor = applied_anchor::select(rt, journal->directory(), identity.database_id)) {
        // The next anchor must outrank this one even when the image is
        // rebuilt from genesis: selection keeps the highest generation, and
        // an older anchor that won would name slots a later trim dropped.
        anchor_generation = std::max(anchor_generation, anchor->generation);
        auto image = rt.openFile(&dir, image_name, O_RDONLY);
        if (!image.ok() && image.error() != Error::FileNotFound) return image.error();
        if (image.ok()) {
            const std::uint64_t length = QD_TRY_VALUE(rt.size(image.value()));
            if (length >= anchor->sqlite_page_count * anchor->sqlite_page_size && anchor->global_slot != 0) {
                adopted = true;
                history_hash = anchor->history_hash;
                history_hash_at_anchor = anchor->history_hash;
                last_chain = anchor->last_chain;
                last_data_slot = anchor->last_data_slot;
                durable_data_slot = anchor->last_data_slot;
                last_batch_id = anchor->last_batch_id;
                durable_state_slot = anchor->global_slot;
                page_size = anchor->sqlite_page_size;
                cursor = anchor->configuration_id;
                applied_slot = anchor->global_slot;
                if (journal->retainedFirstSlot() > anchor->global_slot + 1) return Error::StateUnavailable;
            }
        }
    }
    if (!adopted) {
        if (journal->retainedFirstSlot() > 1) return Error::StateUnavailable;
        QD_TRY(removeIfPresent(rt, dir, image_name));
        history_hash = history::genesis(identity.database_id);
        last_chain = chain::genesisChain(identity.database_id);
        last_data_slot = 0;
        last_batch_id = 0;
        applied_slot = 0;
        durable_state_slot = 0;
        durable_data_slot = 0;
    }

    io::Fd image = QD_TRY_VALUE(rt.openFile(&dir, image_name, O_RDWR | O_CREAT, 0644));
    std::unique_ptr<Buffered[]> buffer(new (std::nothrow) Buffered[reorder_slots]);
    if (!buffer) return Error::OutOfMemory;

    auto it = journal->iterate(applied_slot + 1);
    for (;;) {
        auto next = it.next();
        if (!next.ok()) return next.error();
        if (!next.value()) break;
        const types::Write& w = *next.value();
        if (w.kind != protocol::WriteKind::commit) continue;
        const std::uint64_t s = w.commit.slot;
        if (s <= applied_slot) continue;
        if (s == applied_slot + 1) {
            auto applied = applyReplayCommit(image, s, w.commit.value, cursor);
            while (applied.ok()) {
                Buffered& b = buffer[(applied_slot + 1) % reorder_slots];
                if (b.slot != applied_slot + 1) break;
                b.slot = 0;
                applied = applyReplayCommit(image, applied_slot + 1, b.entry, cursor);
            }
            if (!applied.ok()) return applied.error();
        } else if (s - applied_slot <= reorder_slots) {
            buffer[s % reorder_slots] = Buffered{s, w.commit.value};
        }
    }
    // From an anchor the rebuild already stands past any trim the journal
    // knows; from genesis it must reach the trim.
    const std::uint64_t trim_floor = adopted ? 0 : journal->trimmedThrough();
    if (applied_slot < trim_floor) {
        log::write(log::Level::error,
                   "the journal does not hold the history from genesis through its trim at slot %" PRIu64
                   " (the rebuild reached slot %" PRIu64 "); the image needs a state transfer",
                   trim_floor, applied_slot);
        return Error::StateUnavailable;
    }
    return rt.sync(image);
}

Status Node::resyncImage() {
    closeLiveDatabase();
    capture_batch_id.reset();
    // The rebuild replays unsynced commits too, and syncs the image.
    QD_TRY(syncBeforeImageWrite());
    QD_TRY(materializeFromJournal());
    needs_resync = false;
    return okStatus();
}

Status Node::discardImageAndRematerialize() {
    if (journal->retainedFirstSlot() > 1) return Error::StateUnavailable;
    QD_TRY(removeIfPresent(*io, dir, image_name));
    for (const char* name : applied_anchor::file_names)
        QD_TRY(removeIfPresent(*io, journal->directory(), name));
    durable_state_slot = 0;
    durable_data_slot = 0;
    return materializeFromJournal();
}

} // namespace quend::node
