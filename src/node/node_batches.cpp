// Batches for the server's waiters. Not built yet: no ring of recent
// batches is kept.
#include "node/node.h"

namespace quend::node {

std::optional<U128> Node::batchAtSlot(std::uint64_t) const { return std::nullopt; }
std::uint64_t Node::leaderBase() const { return log ? log->leaderBase() : 1; }

} // namespace quend::node
