// "membership" and "replace-voter": the decided registry as a client sees
// it, and the one membership change a client can ask for.
#include "server/server.h"

#include <algorithm>

namespace quend::server {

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

Status Server::opMembership(JsonBuffer& out) { return writeErrorResponse(out, "bad_request", "unknown op"); }

Status Server::opReplaceVoter(const Request&, const Principal&, JsonBuffer& out) {
    return writeErrorResponse(out, "bad_request", "unknown op");
}

} // namespace quend::server
