// "issue-enrollment-token" and the enrollment exchange: not served yet; an
// enrollment connection is closed after its hello.
#include "server/server.h"

namespace quend::server {

Status Server::opIssueEnrollmentToken(const Request&, const Principal&, JsonBuffer& out) {
    return writeErrorResponse(out, "bad_request", "unknown op");
}

void Server::enrollmentExchange(int socket, wire::Reader&, wire::Writer&, const wire::Hello&) {
    noteHandshakeComplete(socket, std::nullopt);
}

void Server::writeEnrollmentRefused(wire::Writer&) {}

bool Server::isConfiguredNode(std::uint32_t) const { return false; }

} // namespace quend::server
