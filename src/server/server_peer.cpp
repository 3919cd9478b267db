// The peer loop. Not built yet: a peer connection is closed after its hello.
#include "server/server.h"

namespace quend::server {

void Server::peerLoop(int, wire::Reader&, wire::Writer&, transport_auth::Session*, const wire::Hello&) {}
void Server::holdEnvelope(const digest::Digest&, const wire::Envelope&, std::uint32_t) {}

} // namespace quend::server
