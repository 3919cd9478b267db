// Which batch was chosen at a recent slot, for the server's commit waiters.
//
// A write's waiter knows the slot its batch was proposed at; once the node
// has applied that slot the waiter asks which batch landed there: its own
// (committed) or another leader's (the write lost its slot). The answer is
// kept in a ring of the last 64 batch slots, filled as each batch is
// applied in the log's order. A slot that the ring no longer holds, or that
// held no batch, has no answer; the waiter then treats its write as lost,
// which is never wrong, only less precise. Rebuilding the image from the
// journal does not fill the ring: a rebuild drops any pending capture, so
// no waiter can be owed a "committed" from the slots it replays.
#include "node/node.h"

namespace quend::node {

void Node::noteRecentBatch(std::uint64_t slot, U128 batch_id) {
    QD_ASSERT(slot != 0);
    recent_batches[slot % recent_batch_count] = RecentBatch{batch_id, slot};
}

std::optional<U128> Node::batchAtSlot(std::uint64_t slot) const {
    if (slot == 0) return std::nullopt;
    const RecentBatch& recent = recent_batches[slot % recent_batch_count];
    if (recent.slot != slot) return std::nullopt;
    return recent.batch_id;
}

std::uint64_t Node::leaderBase() const { return log ? log->leaderBase() : 1; }

} // namespace quend::node
