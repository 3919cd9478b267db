// Member generations: the address book a set of peer senders is built from.
//
// A decided registry is the truth once the node has one: its records name
// every member with the endpoint the cluster agreed on. Before that (a fresh
// member that has not stored a registry yet) the configured members stand
// in. Endpoints come from disk or from other members, so each is split and
// checked here; one that does not split into a host and a 16-bit decimal
// port fails the whole build, and nothing partial is handed out.
#include "base/invariant.h"
#include "server/server.h"

namespace quend::server {

namespace {

Result<server_options::PeerAddress> peerOf(const registry::NodeRecord& record) {
    const io::HostPort split = QD_TRY_VALUE(io::splitHostPort(record.endpointText()));

    server_options::PeerAddress peer;
    peer.id = record.id;
    peer.role = record.role;
    peer.port = split.port;
    // An endpoint is at most 64 bytes, so its host always fits.
    Status host = peer.host.set(split.host);
    QD_ASSERT(host.ok());
    return peer;
}

} // namespace

Result<MemberGeneration> buildMemberGeneration(const std::optional<registry::Decided>& decided,
                                               std::uint64_t identity_configuration_id,
                                               std::span<const server_options::PeerAddress> configured) {
    MemberGeneration g;
    if (decided) {
        QD_ASSERT(decided->node_count <= g.members.size());
        g.configuration_id = decided->configuration_id;
        for (std::size_t i = 0; i < decided->node_count; ++i)
            g.members[g.member_count++] = QD_TRY_VALUE(peerOf(decided->nodes[i]));
        return g;
    }
    QD_ASSERT(configured.size() <= g.members.size());
    g.configuration_id = identity_configuration_id;
    for (const server_options::PeerAddress& m : configured)
        g.members[g.member_count++] = m;
    return g;
}

Result<MemberGeneration> buildMemberGeneration(const node::Node& node,
                                               std::span<const server_options::PeerAddress> configured) {
    return buildMemberGeneration(node.decided_registry, node.identity.configuration_id, configured);
}

} // namespace quend::server
