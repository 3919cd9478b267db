// When a node takes a state anchor of its own accord.
//
// A member's pump and a local handle use the same measures, so that a
// local database stays as bounded as a member's: without anchors the WAL,
// the journal and the payload store keep every write, since only an anchor
// lets a trim drop them. The measures are cheap but one: the WAL's size
// needs an open and a stat, so it is read only when the counters alone
// leave the anchor not due.
//
// A local handle anchors on the caller's thread right after a write, never
// inside a transaction of the caller's (the anchor refuses one, and a
// statement inside it is no write of its own). The write has been answered
// by then in all but the return: its journal record is synced, so nothing
// here can undo it, and the answer stays the write's.
#include <fcntl.h>

#include "node/node.h"
#include "platform/log.h"

namespace quend::node {

namespace {

Result<std::uint64_t> walBytes(Node& n) {
    auto wal = n.io->openFile(&n.dir, image_wal_name, O_RDONLY | O_CLOEXEC);
    if (!wal.ok()) {
        if (wal.error() == Error::FileNotFound) return std::uint64_t(0);
        return wal.error();
    }
    return n.io->size(wal.value());
}

} // namespace

Result<bool> Node::anchorDue() {
    if (!capabilities.materializes || last_data_slot <= durable_data_slot) return false;
    if (durable_state_slot == 0 && applied_slot != 0) return true;
    if (applied_slot >= durable_state_slot + anchor_slot_distance) return true;
    const std::uint64_t now = io->monotonicNanos();
    if (last_anchor_ns == 0)
        last_anchor_ns = now;
    else if (now - std::uint64_t(last_anchor_ns) >= anchor_interval_ns)
        return true;
    return QD_TRY_VALUE(walBytes(*this)) > anchor_wal_bytes;
}

void Node::anchorIfDue() {
    if (!anchors_itself || live_transaction || capture_batch_id || fatal_storage_error) return;
    auto due = anchorDue();
    if (!due.ok() || !due.value()) return;
    if (Status anchored = createStateAnchor(); !anchored.ok() && fatal_storage_error) {
        const std::string_view name = errorName(anchored.error());
        log::write(log::Level::error,
                   "state anchor failed: %.*s; the database answers StorageFailed until it is opened again",
                   int(name.size()), name.data());
    }
}

} // namespace quend::node
