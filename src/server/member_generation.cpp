// The member address book of one transport configuration, built from the
// node's decided registry when it has one (each endpoint split at its last
// colon into a host text and a decimal port) and otherwise from the members
// the host configured. A generation is never changed once built; the server
// keeps every one it built until it is freed, so a reader holding the
// current one never sees it go away.
#include "node/node.h"
#include "server/server.h"

namespace quend::server {

const server_options::PeerAddress* MemberGeneration::find(std::uint32_t id) const {
    for (const auto& m : members)
        if (m.id == id) return &m;
    return nullptr;
}

Result<std::unique_ptr<MemberGeneration>> buildMemberGeneration(const node::Node& node,
                                                                const server_options::ServeOptions& options) {
    auto generation = std::unique_ptr<MemberGeneration>(new (std::nothrow) MemberGeneration);
    if (!generation) return Error::OutOfMemory;
    if (!node.decided_registry) {
        generation->configuration_id = node.identity.configuration_id;
        auto configured = options.memberList();
        generation->members.assign(configured.begin(), configured.end());
        return generation;
    }
    const registry::Decided& decided = *node.decided_registry;
    generation->configuration_id = decided.configuration_id;
    generation->members.reserve(decided.node_count);
    for (std::size_t i = 0; i < decided.node_count; i++) {
        const registry::NodeRecord& record = decided.nodes[i];
        std::string_view endpoint = record.endpointText();
        std::size_t colon = endpoint.rfind(':');
        if (colon == std::string_view::npos || colon == 0 || colon + 1 == endpoint.size())
            return Error::InvalidEndpoint;
        auto port = node::parseDecimal<std::uint16_t>(endpoint.substr(colon + 1));
        if (!port) return Error::InvalidEndpoint;
        server_options::PeerAddress address;
        QD_TRY(address.host.set(endpoint.substr(0, colon)));
        address.id = record.id;
        address.port = *port;
        address.role = record.role;
        generation->members.push_back(std::move(address));
    }
    return generation;
}

} // namespace quend::server
