// State transfer and registry fetch: not served yet. A member that needs a
// snapshot asks for none, and none is advertised.
#include "server/server.h"

namespace quend::server {

bool Server::requestSnapshotSent(std::uint32_t) { return false; }
void Server::advertiseInstallationReady(PeerSender*) {}

} // namespace quend::server
