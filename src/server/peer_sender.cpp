// Outgoing peer links. Not built yet: a sender drops every frame offered.
#include "server/server.h"

namespace quend::server {

bool PeerSender::enqueueLocked(wire::Bytes) { return false; }
bool PeerSender::enqueueChecked(wire::Bytes frame) {
    io::LockGuard g(mutex);
    return enqueueLocked(std::move(frame));
}
void PeerSender::enqueue(wire::Bytes frame) { (void)enqueueChecked(std::move(frame)); }
bool PeerSender::enqueueBackpressure(wire::Bytes frame) { return enqueueChecked(std::move(frame)); }
bool PeerSender::gatePayload(wire::Bytes, const digest::Digest&) { return false; }
bool PeerSender::hasPayloadAck(const digest::Digest&) { return false; }
void PeerSender::ackPayload(const digest::Digest&) {}
bool PeerSender::isConnected() {
    io::LockGuard g(mutex);
    return connected;
}
void PeerSender::disconnect() {}
void PeerSender::requestStop() { stopped.store(true); }
void PeerSender::deinit() {}
void PeerSender::run() {}

Status Server::buildSendersFor(std::span<const server_options::PeerAddress>, SenderList&) {
    return okStatus();
}
Status Server::spawnSenders(SenderList&) { return okStatus(); }
void Server::stopSenders(SenderList& list) { list.clear(); }
PeerSender* Server::senderFor(std::uint32_t node_id) {
    for (auto& s : senders)
        if (s->peer.id == node_id) return s.get();
    return nullptr;
}

} // namespace quend::server
