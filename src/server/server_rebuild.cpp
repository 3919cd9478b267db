// Transport rebuild and adopting a configuration. Not built yet.
#include "server/server.h"

namespace quend::server {

void Server::rebuildTransport() {}
void Server::enterConfigurationLocked() {}
void Server::reportLeaderChangeLocked() {}

} // namespace quend::server
