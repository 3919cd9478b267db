// The replication pump. Not built yet: the outbox is discarded.
#include "server/server.h"

namespace quend::server {

Status Server::drainOutbox() {
    node->outbox.clear();
    return okStatus();
}
void Server::pump() {
    if (Status s = pumpFallible(); !s.ok()) failLocked(s.error());
}
Status Server::pumpFallible() { return drainOutbox(); }
Status Server::drainLearners() { return okStatus(); }
void Server::recordFrontier(const trim::Frontier&) {}

} // namespace quend::server

namespace quend::server {

Status drainPreDurableOutbox(void* context) { return static_cast<Server*>(context)->drainOutbox(); }

} // namespace quend::server
