// "membership" and "replace-voter": the decided registry as a client sees
// it, and the one membership change a client can ask for.
//
// Both read and change the registry, the pending operation and the log only
// under the server mutex, and write their replies after releasing it.
// "replace-voter" refuses a caller before it takes the mutex. Validation
// runs on every member, leader or not, so a follower can still answer a
// retried, completed operation "complete". After it, an endpoint that the
// peer senders could not reach (a host name, port 0) is refused: the
// registry's own rule only asks for a colon, and a decided registry naming
// such an endpoint would leave every member's transport rebuild failing.
#include "server/reply_json.h"
#include "server/server.h"

#include <algorithm>
#include <charconv>

#include "codec/encoding.h"
#include "server/replacement_error.h"

namespace quend::server {

using namespace reply;

namespace {

// Everything "membership" reports, gathered under the mutex.
struct MembershipSnapshot {
    registry::Decided decided;
    digest::Digest digest{};
    std::string_view phase;
    bool quorum = false;
    std::string_view installation_state;
    std::optional<std::uint64_t> operation_id;
    std::optional<Error> installation_error;
};

} // namespace

bool Server::authorizeAdmin(const Principal& principal, JsonBuffer& out) {
    std::string_view code;
    std::string_view message;
    if (!options.tls) {
        code = "privileged_unavailable", message = "membership operations require mutual TLS";
    } else if (principal.kind != Principal::Kind::admin) {
        code = "unauthorized", message = "membership operations require a quend-admin certificate";
    } else if (std::none_of(options.admin_principals.begin(), options.admin_principals.end(),
                            [&](std::string_view name) { return name == principal.admin.text(); })) {
        code = "unauthorized", message = "administrator is not in this server's allow-list";
    } else {
        return true;
    }
    (void)writeErrorResponse(out, code, message);
    return false;
}

Status Server::opMembership(JsonBuffer& out) {
    MembershipSnapshot s;
    {
        io::LockGuard g(mutex);
        if (!node->decided_registry)
            return writeErrorResponse(out, "no_registry",
                                      "this node keeps flag-fixed membership and no decided registry");
        s.decided = *node->decided_registry;
        s.digest = s.decided.digest();
        auto pending = QD_TRY_VALUE(node->pendingOperation());
        s.phase = QD_TRY_VALUE(membershipPhaseLocked());
        if (pending) s.operation_id = pending->operation_id;
        s.quorum = quorumAvailableLocked();
        s.installation_state = installationStateLocked();
        s.installation_error = installation_failure;
    }
    const registry::Decided& r = s.decided;
    const std::array<char, 32> database_id = node::idHex(r.database_id);
    std::array<char, 64> digest_hex{};
    encoding::hexEncode(s.digest, digest_hex);

    out.append("{\"ok\":true");
    key(out, "database_id"), out.push('"'), out.append({database_id.data(), database_id.size()}),
        out.push('"');
    key(out, "configuration_id"), appendU64(out, r.configuration_id);
    key(out, "source"), out.append("\"decided\"");
    key(out, "registry_digest"), out.push('"'), out.append({digest_hex.data(), digest_hex.size()}),
        out.push('"');
    key(out, "highest_allocated_node_id"), appendU64(out, r.highest_allocated_node_id);
    key(out, "phase"), fixedText(out, s.phase);
    key(out, "quorum_available"), out.append(s.quorum ? "true" : "false");
    key(out, "installation_state"), fixedText(out, s.installation_state);
    key(out, "operation_id"), appendOptionalU64(out, s.operation_id);
    key(out, "installation_error"), appendOptionalErrorName(out, s.installation_error);
    key(out, "nodes"), out.push('[');
    for (const registry::NodeRecord& n : r.nodeSlice()) {
        if (&n != r.nodes.data()) out.push(',');
        out.append("{\"id\":"), appendU64(out, n.id);
        key(out, "role"), fixedText(out, n.role.name());
        // The registry allows '"' and '\' in an endpoint: always escaped.
        key(out, "endpoint");
        QD_TRY(writeJsonString(out, n.endpointText()));
        out.push('}');
    }
    out.append("]}");
    return okStatus();
}

Server::ReplacementOutcome Server::replaceVoterLocked(const registry::ReplacementRequest& request) {
    using Kind = ReplacementOutcome::Kind;
    const auto rejected = [](Error e) { return ReplacementOutcome{Kind::rejected, 0, e}; };
    if (!node->decided_registry) return rejected(Error::NoDecidedRegistry);
    const registry::Decided& decided = *node->decided_registry;
    const auto disposition = decided.validateRequest(request);
    if (!disposition.ok()) return rejected(disposition.error());
    if (disposition->kind == registry::Disposition::retry)
        return {Kind::complete, disposition->result_configuration_id, Error::NoDecidedRegistry};
    if (!io::endpointAddress(request.new_endpoint).ok()) return rejected(Error::InvalidEndpoint);
    if (!node->log || !node->log->core.isLeader()) return {Kind::not_leader};

    // Taken now: a change the preparation pumps may replace the registry.
    const ReplacementOutcome proposed{Kind::proposed, decided.configuration_id + 1, Error::NoDecidedRegistry};
    const auto pending = node->pendingOperation();
    if (!pending.ok()) return rejected(pending.error());
    if (*pending) {
        const node::Node::PendingOperation& op = **pending;
        if (!op.matches(request))
            return rejected(op.operation_id == request.operation_id ? Error::OperationConflict
                                                                    : Error::OperationPending);
        if (op.phase == node::Node::PendingOperationPhase::proposed) return proposed;
    }
    if (Status prepared = node->prepareReplacement(request); !prepared.ok())
        return rejected(prepared.error());
    pump();
    return proposed;
}

Status Server::opReplaceVoter(const Request& request, const Principal& principal, JsonBuffer& out) {
    if (!authorizeAdmin(principal, out)) return okStatus();
    std::string_view missing;
    if (!request.operation)
        missing = "operation is required";
    else if (!request.expected_config)
        missing = "expected_config is required";
    else if (!request.old_node)
        missing = "old_node is required";
    else if (!request.new_node)
        missing = "new_node is required";
    else if (!request.endpoint)
        missing = "endpoint is required";
    if (!missing.empty()) return writeErrorResponse(out, "bad_request", missing);

    const registry::ReplacementRequest replacement{*request.operation, *request.expected_config,
                                                   *request.endpoint, *request.old_node, *request.new_node};
    ReplacementOutcome outcome;
    {
        io::LockGuard g(mutex);
        outcome = replaceVoterLocked(replacement);
    }
    switch (outcome.kind) {
    case ReplacementOutcome::Kind::not_leader:
        return writeNotLeader(out);
    case ReplacementOutcome::Kind::rejected: {
        const replacement_error::Response r = replacement_error::classify(outcome.error);
        return writeErrorResponse(out, r.code, r.message);
    }
    case ReplacementOutcome::Kind::complete:
    case ReplacementOutcome::Kind::proposed:
        break;
    }
    const bool complete = outcome.kind == ReplacementOutcome::Kind::complete;
    out.append("{\"ok\":true");
    key(out, "operation"), appendU64(out, replacement.operation_id);
    key(out, "phase"), out.append(complete ? "\"complete\"" : "\"proposed\"");
    key(out, complete ? "configuration_id" : "next_configuration_id"),
        appendU64(out, outcome.configuration_id);
    out.push('}');
    return okStatus();
}

} // namespace quend::server
