// State transfer and registry fetch: not served yet. A member that needs a
// snapshot asks for none, none is advertised, and the frames are dropped.
#include "server/server.h"

namespace quend::server {

void Server::InstallState::reset() {
    file.reset();
    manifest.clear();
    configuration_id = 0;
    db_size = 0;
    received = 0;
}

bool Server::requestSnapshotSent(std::uint32_t) { return false; }
void Server::advertiseInstallationReady(PeerSender*) {}
bool Server::onTransferFrame(std::uint32_t, wire::FrameKind, std::span<const std::uint8_t>, InstallState&) {
    return true;
}
std::string_view Server::installationStateLocked() const { return "not-applicable"; }

} // namespace quend::server
