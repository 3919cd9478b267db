// "issue-enrollment-token" and the enrollment exchange: an administrator
// asks an issuer (a member holding the cluster CA's key) for a one-time
// token for a configured node; that node then presents the token with a
// certificate request on an enrollment connection and gets back a
// certificate signed for its id, with the cluster's identity.
//
// Exchange: one `enrollment_request` (kind 23, at most 56 + 16384 body
// bytes) answered by one `enrollment_response` (kind 24). Every refusal is
// the same six bytes 02 00 00 00 18 01, so an enrolling node cannot tell a
// wrong token from a used or expired one. The request's header is judged
// before anything is allocated; ids are checked against the hello, this
// cluster and the membership before the token is looked at, so a request
// that fails them leaves the token usable.
//
// The caller needs no certificate, so until its whole request has arrived
// the connection counts as one past no hello: it may be closed to make room
// or at its handshake deadline. From then on only the member works, so the
// connection holds its place under the idle deadline: the token is spent
// only once the request is in, and the answer is not cut off by a deadline
// that passed while the member waited for its mutex. Everything that can
// fail without the token's say is done before the token is consumed.
//
// Secrets: every buffer that held a token (the request body, which the
// decoded request only views, and the connection's read buffer; the issued
// secret; the hex text and the JSON reply carrying it) is wiped before it
// is released, on every path. A
// token never reaches a log line or an error text. Neither side holds the
// server mutex while it works on the token store; both take it once, before
// the token is touched, to read the node's identity, which a configuration
// move rewrites.
#include <algorithm>
#include <array>
#include <memory>

#include "codec/encoding.h"
#include "node/node.h"
#include "platform/log.h"
#include "platform/random.h"
#include "server/enrollment.h"
#include "server/server.h"
#include "transport/request_strength.h"

namespace quend::server {

namespace {

// The largest enrollment request body, one past.
inline constexpr std::size_t enrollment_body_limit = wire::enrollment_request_fixed + wire::max_csr_len + 1;
static_assert(enrollment_body_limit == 16441);

constexpr std::string_view refused_target_message =
    "target must be a non-revoked configured peer and TTL at most 24 hours";

// A buffer from the enrollment allocator, wiped and returned on every path.
struct WipedBuffer {
    configuration::Allocator allocator;
    std::uint8_t* data = nullptr;
    std::size_t size = 0;

    WipedBuffer(configuration::Allocator a, std::size_t n) : allocator(a) {
        if (n == 0) return;
        data = allocator.alloc(allocator.ctx, n);
        if (data) size = n;
    }
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    ~WipedBuffer() {
        if (!data) return;
        enrollment::wipe({data, size});
        allocator.free(allocator.ctx, data, size);
    }
    std::span<std::uint8_t> span() { return {data, size}; }
};

void appendUnsigned(JsonBuffer& out, std::uint64_t value) { out.append(std::to_string(value)); }

// A configuration move rewrites the node's identity under the server mutex
// while these run on handler threads, so it is read under the mutex too.
U128 enrollmentDatabaseId(Server& server) {
    io::LockGuard g(server.mutex);
    return server.node->identity.database_id;
}

// The cluster's identity as the node's registry holds it, for an answer,
// read in one hold of the mutex.
struct ClusterIdentity {
    U128 database_id = 0;
    std::uint64_t configuration_id = 0;
    digest::Digest registry_digest{};
};

ClusterIdentity clusterIdentity(Server& server) {
    ClusterIdentity identity;
    io::LockGuard g(server.mutex);
    identity.database_id = server.node->identity.database_id;
    if (server.node->decided_registry) {
        identity.configuration_id = server.node->decided_registry->configuration_id;
        identity.registry_digest = server.node->decided_registry->digest();
    } else {
        identity.configuration_id = server.node->identity.configuration_id;
    }
    return identity;
}

} // namespace

Status Server::opIssueEnrollmentToken(const Request& request, const Principal& principal, JsonBuffer& out) {
    // 1. Only an issuer issues.
    if (!options.enrollment_ca_key)
        return writeErrorResponse(out, "enrollment_disabled", "this node is not an enrollment issuer");
    // A token lets its holder become the node it names: only an allowed
    // administrator may mint one, never a node or an anonymous caller.
    if (!authorizeAdmin(principal, out)) return okStatus();

    // 2-3. The target and the lifetime.
    if (!request.node_id) return writeErrorResponse(out, "bad_request", "node_id is required");
    const std::uint32_t target = *request.node_id;
    const std::uint64_t ttl = request.ttl_seconds.value_or(enrollment::default_ttl_seconds);
    if (ttl < 1 || ttl > enrollment::max_ttl_seconds || !isConfiguredNode(target) ||
        target == options.node_id || peerRevoked(target))
        return writeErrorResponse(out, "bad_request", refused_target_message);

    // 4. The token file.
    const U128 database_id = enrollmentDatabaseId(*this);
    auto issued = enrollment::issueToken(io, options.directory, target, options.node_id, database_id, ttl);
    if (!issued.ok()) return writeErrorResponse(out, "enrollment_unavailable", errorName(issued.error()));

    // 5. The reply; from here on `out` carries the token.
    out.holdSecret();
    std::array<char, enrollment::secret_size * 2> token_hex{};
    encoding::hexEncode(issued->secret, token_hex);
    out.append(R"({"ok":true,"node_id":)");
    appendUnsigned(out, target);
    out.append(R"(,"issuer_node_id":)");
    appendUnsigned(out, options.node_id);
    out.append(R"(,"database_id":")");
    const auto id_hex = node::idHex(database_id);
    out.append({id_hex.data(), id_hex.size()});
    out.append(R"(","expires_unix_seconds":)");
    appendUnsigned(out, issued->expires_unix_seconds);
    out.append(R"(,"token":")");
    out.append({token_hex.data(), token_hex.size()});
    out.append(R"("})");
    enrollment::wipe({reinterpret_cast<std::uint8_t*>(token_hex.data()), token_hex.size()});
    return okStatus();
}

void Server::enrollmentExchange(int socket, wire::Reader& reader, wire::Writer& writer,
                                const wire::Hello& hello) {
    // The connection's read buffer holds a copy of the request too; nothing
    // is read after the exchange, so it is wiped on the way out.
    struct ReaderWipe {
        wire::Reader& reader;
        ~ReaderWipe() { enrollment::wipe(reader.buffer); }
    } reader_wipe{reader};

    // 1-2. The header alone decides whether a body is read at all.
    auto header = wire::readFrameHeader(reader);
    if (!header.ok() || header->kind != wire::FrameKind::enrollment_request ||
        header->body_len >= enrollment_body_limit || header->body_len == 0)
        return writeEnrollmentRefused(writer);

    // 3. The body, in a buffer wiped whatever happens next.
    WipedBuffer body(enrollment_allocator, header->body_len);
    if (!body.data || !wire::readExact(reader, body.span()).ok()) return writeEnrollmentRefused(writer);
    noteEnrollmentRequest(socket);

    // 4. Its fields view the body; nothing of the token is copied.
    auto request = wire::EnrollmentRequest::decode(body.span());
    if (!request.ok()) return writeEnrollmentRefused(writer);

    // 5. Who asks, before the token is looked at.
    const ClusterIdentity identity = clusterIdentity(*this);
    const U128 database_id = identity.database_id;
    if (request->node_id != hello.node_id || request->database_id != hello.database_id ||
        request->database_id != database_id || !isConfiguredNode(request->node_id) ||
        peerRevoked(request->node_id))
        return writeEnrollmentRefused(writer);

    // 6. A request for that node, signed by the key it carries, for a key
    // the members can use. The enrolling node hears only the refusal, so a
    // request refused for its strength names the rule in the log: nothing
    // else would tell the operator why.
    const std::string_view csr(reinterpret_cast<const char*>(request->csr.data()), request->csr.size());
    if (Status valid = tls::validateNodeCsr(csr, request->node_id); !valid.ok()) {
        const std::string_view rule = tls::requestStrengthRule(valid.error());
        const std::string_view name = errorName(valid.error());
        if (!rule.empty())
            log::write(log::Level::warning, "node %u: enrollment of node %u refused (%.*s): %.*s",
                       options.node_id, request->node_id, int(name.size()), name.data(), int(rule.size()),
                       rule.data());
        return writeEnrollmentRefused(writer);
    }

    // 7. The serial and the answer's buffer: what can fail without the
    // token's say fails while the token is still usable.
    std::array<std::uint8_t, 8> serial_bytes{};
    if (!options.tls || !options.enrollment_ca_key || !random::fill(serial_bytes).ok())
        return writeEnrollmentRefused(writer);
    std::uint64_t serial = 0;
    for (std::size_t i = 0; i < serial_bytes.size(); i++)
        serial |= std::uint64_t(serial_bytes[i]) << (8 * i);
    auto buffer = wire::allocBytes(wire::max_enrollment_response_len);
    if (!buffer.ok()) return writeEnrollmentRefused(writer);

    // 8. The token, consumed at most once.
    if (!enrollment::consumeToken(io, options.directory, request->secret, request->node_id, options.node_id,
                                  database_id)
             .ok())
        return writeEnrollmentRefused(writer);

    // 9. The certificate (the token stays consumed if this fails): signed
    // only for a token that was good, so no caller without one makes the
    // member sign anything.
    auto certificate = tls::issueNodeCertificate(csr, request->node_id, options.tls->ca_path,
                                                 *options.enrollment_ca_key, serial);
    if (!certificate.ok()) return writeEnrollmentRefused(writer);
    wire::EnrollmentResponse response;
    response.status = wire::EnrollmentStatus::ok;
    response.node_id = request->node_id;
    response.database_id = database_id;
    response.configuration_id = identity.configuration_id;
    response.registry_digest = identity.registry_digest;
    const std::string_view pem = certificate->text();
    response.certificate = {reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size()};

    // 10. One answer; a failure to build or send it ends the exchange.
    auto encoded = response.encode(buffer->span());
    if (!encoded.ok()) return;
    if (!wire::writeFrame(writer, wire::FrameKind::enrollment_response, *encoded).ok()) return;
    (void)wire::flush(writer);
}

void Server::writeEnrollmentRefused(wire::Writer& writer) {
    static constexpr std::array<std::uint8_t, 6> refused = {
        0x02,
        0x00,
        0x00,
        0x00,
        std::uint8_t(wire::FrameKind::enrollment_response),
        std::uint8_t(wire::EnrollmentStatus::refused)};
    static_assert(refused[4] == 0x18 && refused[5] == 0x01);
    if (!wire::write(writer, refused).ok()) return;
    (void)wire::flush(writer);
}

bool Server::isConfiguredNode(std::uint32_t node_id) const {
    const MemberGeneration& generation = membership();
    if (generation.member_count == 0) return node_id == options.node_id;
    const server_options::PeerAddress* member = findMember(generation, node_id);
    return member != nullptr && member->role != roles::Role::gateway;
}

} // namespace quend::server
