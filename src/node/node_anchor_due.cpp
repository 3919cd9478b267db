// When a node takes a state anchor of its own accord.
//
// A member's pump and a local handle use the same measures, so that a
// local database stays as bounded as a member's: without anchors the WAL,
// the journal and the payload store keep every write, since only an anchor
// lets a trim drop them. The WAL's length comes from the frames its last
// commit counted, so a local write pays no system call for it; only a
// connection that has committed nothing since it opened reads the file.
//
// A local handle anchors on the caller's thread right after a write, never
// inside a transaction of the caller's (the anchor refuses one, and a
// statement inside it is no write of its own). The write has been answered
// by then in all but the return: its journal record is synced, so nothing
// here can undo it, and the answer stays the write's.
#include "node/node.h"
#include "platform/log.h"
#include "sqlite/wal_file.h"

namespace quend::node {

Result<bool> Node::anchorDue() {
    if (!capabilities.materializes || last_data_slot <= durable_data_slot) return false;
    if (durable_state_slot == 0 && applied_slot != 0) return true;
    if (applied_slot >= durable_state_slot + anchor_slot_distance) return true;
    const std::uint64_t now = io->monotonicNanos();
    if (last_anchor_ns == 0)
        last_anchor_ns = now;
    else if (now - std::uint64_t(last_anchor_ns) >= anchor_interval_ns)
        return true;
    // The WAL's length: from the frames its last commit counted, while the
    // connection has committed since it opened.
    std::uint64_t wal_bytes = 0;
    if (db_open && committed_frames != 0)
        wal_bytes = sqlite::wal_file::header_size +
                    std::uint64_t(committed_frames) * (sqlite::wal_file::frame_header_size + page_size);
    else
        wal_bytes = QD_TRY_VALUE(bytesIfPresent(image_wal_name));
    return wal_bytes > anchor_wal_bytes;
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
