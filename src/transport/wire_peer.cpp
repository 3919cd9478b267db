// Peer message bodies and the receiver's acceptance rule. Not built yet:
// every encoder and decoder refuses, and every frame closes its connection.
#include "transport/wire.h"

namespace quend::wire {

Result<Bytes> envelopeFrame(std::uint64_t, const Envelope&) { return Error::Unexpected; }
Result<PeerEnvelope> decodeEnvelope(std::span<const std::uint8_t>) { return Error::InvalidFrame; }
Result<Bytes> payloadDataFrame(const digest::Digest&, std::span<const std::uint8_t>) {
    return Error::Unexpected;
}
Result<Bytes> hashFrame(FrameKind, const digest::Digest&) { return Error::Unexpected; }

Result<Bytes> FenceRequest::frame() const { return Error::Unexpected; }
Result<FenceRequest> FenceRequest::decode(std::span<const std::uint8_t>) { return Error::InvalidFrame; }
Result<Bytes> FenceAck::frame() const { return Error::Unexpected; }
Result<FenceAck> FenceAck::decode(std::span<const std::uint8_t>) { return Error::InvalidFrame; }
Result<Bytes> SnapshotRequest::frame() const { return Error::Unexpected; }
Result<SnapshotRequest> SnapshotRequest::decode(std::span<const std::uint8_t>) { return Error::InvalidFrame; }
Result<SnapshotChunk> SnapshotChunk::decode(std::span<const std::uint8_t>) { return Error::InvalidFrame; }
Result<Bytes> LearnerCommit::frame() const { return Error::Unexpected; }
Result<LearnerCommit> LearnerCommit::decode(std::span<const std::uint8_t>) { return Error::InvalidFrame; }
Result<Bytes> LearnerHeartbeat::frame() const { return Error::Unexpected; }
Result<LearnerHeartbeat> LearnerHeartbeat::decode(std::span<const std::uint8_t>) {
    return Error::InvalidFrame;
}
Result<Bytes> HistoryProbe::frame(FrameKind) const { return Error::Unexpected; }
Result<HistoryProbe> HistoryProbe::decode(std::span<const std::uint8_t>) { return Error::InvalidFrame; }
Result<Bytes> RegistryRequest::frame() const { return Error::Unexpected; }
Result<RegistryRequest> RegistryRequest::decode(std::span<const std::uint8_t>) { return Error::InvalidFrame; }
Result<Bytes> RegistryData::frame() const { return Error::Unexpected; }
Result<RegistryData> RegistryData::decode(std::span<const std::uint8_t>) { return Error::InvalidFrame; }
Result<Bytes> InstallationReady::frame() const { return Error::Unexpected; }
Result<InstallationReady> InstallationReady::decode(std::span<const std::uint8_t>) {
    return Error::InvalidFrame;
}
Result<Bytes> StateReport::frame() const { return Error::Unexpected; }
Result<StateReport> StateReport::decode(std::span<const std::uint8_t>) { return Error::InvalidFrame; }

Verdict judgePeerFrame(FrameKind, std::span<const std::uint8_t>) { return Verdict::close; }

} // namespace quend::wire
