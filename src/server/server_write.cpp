// The write operations. Not built yet.
#include "server/server.h"

namespace quend::server {

Status Server::opExec(const Request&, JsonBuffer& out) {
    return writeErrorResponse(out, "bad_request", "unknown op");
}
Status Server::opSession(const Request&, JsonBuffer& out) {
    return writeErrorResponse(out, "bad_request", "unknown op");
}
Status Server::opEnableSearchFeature(const Request&, JsonBuffer& out) {
    return writeErrorResponse(out, "bad_request", "unknown op");
}
Status Server::opExpireSessions(const Request&, JsonBuffer& out) {
    return writeErrorResponse(out, "bad_request", "unknown op");
}
void Server::releaseWriterGate() {}
Status Server::writeWriteError(JsonBuffer& out, Error error) {
    return writeErrorResponse(out, "internal", errorName(error));
}

} // namespace quend::server

namespace quend::server_waiters {

Status WriteWaiter::awaitOutcome(server::Server&, std::uint64_t) { return Error::Ambiguous; }

} // namespace quend::server_waiters
