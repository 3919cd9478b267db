// The first frame of every connection and who is calling: the 31-byte hello,
// the principal a certificate names, the revocation list and its file, the
// pre-shared-key challenge, and the hand-over to the connection's loop.
//
// Every refusal here closes the connection without a reply: a caller that
// is not let in learns nothing about why. The hello's header is judged
// before its body is read, so a bad first frame costs five bytes.
//
// Revocation file: lines split at "\n"; everything from the first "#" is a
// comment; spaces, tabs and carriage returns are trimmed; empty lines are
// skipped; every other line is one decimal id of a current member other
// than this one, each at most once. One bad line refuses the whole file and
// the list in force stays.
#include <cerrno>
#include <cstdio>

#include "node/node.h"
#include "platform/log.h"
#include "server/server.h"

namespace quend::server {

namespace {

inline constexpr std::size_t max_revocation_file = 16384;

std::string_view trimmed(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// The whole file, relative to the current directory; longer than the limit
// is FileTooBig.
Result<std::string> readRevocationFile(std::string_view path_view) {
    std::string path(path_view);
    FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f) return io::errorFromErrno(errno);
    std::string text(max_revocation_file + 1, '\0');
    std::size_t n = std::fread(text.data(), 1, text.size(), f);
    bool read_error = std::ferror(f) != 0;
    std::fclose(f);
    if (read_error) return Error::InputOutput;
    if (n > max_revocation_file) return Error::FileTooBig;
    text.resize(n);
    return text;
}

} // namespace

std::optional<AdminName> AdminName::from(std::string_view name) {
    if (name.empty() || name.size() > max_admin_name) return std::nullopt;
    AdminName a;
    std::copy(name.begin(), name.end(), a.bytes.begin());
    a.len = std::uint8_t(name.size());
    return a;
}

Principal Principal::fromCommonName(std::string_view common_name) {
    Principal p;
    if (common_name.empty()) return p;
    if (auto id = tls::parseNodeCommonName(common_name)) {
        p.kind = Kind::node;
        p.node_id = *id;
    } else if (auto admin = tls::parseAdminCommonName(common_name)) {
        if (auto name = AdminName::from(*admin)) {
            p.kind = Kind::admin;
            p.admin = *name;
        }
    }
    return p;
}

const server_options::PeerAddress* findMember(const MemberGeneration& generation, std::uint32_t id) {
    for (const auto& m : generation.memberList())
        if (m.id == id) return &m;
    return nullptr;
}

bool Server::peerRevoked(std::uint32_t node_id) {
    io::LockGuard g(mutex);
    for (std::size_t i = 0; i < revoked_count; i++)
        if (revoked_nodes[i] == node_id) return true;
    return false;
}

Status Server::reloadRevocationsLocked() {
    if (!options.revocation_file) return okStatus();
    std::string text = QD_TRY_VALUE(readRevocationFile(*options.revocation_file));
    const MemberGeneration& generation = membership();
    std::array<std::uint32_t, registry::max_nodes> ids{};
    std::size_t count = 0;
    std::string_view rest = text;
    // Each pass consumes one line; the file is at most 16384 bytes.
    for (std::size_t guard = 0; guard <= max_revocation_file && !rest.empty(); guard++) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        line = trimmed(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        auto id = node::parseDecimal<std::uint32_t>(line);
        if (!id || *id == 0 || *id == options.node_id || !findMember(generation, *id) || count == ids.size())
            return Error::InvalidRevocationFile;
        for (std::size_t i = 0; i < count; i++)
            if (ids[i] == *id) return Error::InvalidRevocationFile;
        ids[count++] = *id;
    }
    revoked_nodes = ids;
    revoked_count = count;
    return okStatus();
}

void Server::serveConnection(int socket, wire::Reader& reader, wire::Writer& writer,
                             std::string_view common_name) {
    // 1. The hello: its header first, then exactly its 31 bytes.
    auto header = wire::readFrameHeader(reader);
    if (!header.ok() || header->kind != wire::FrameKind::hello || header->body_len != wire::hello_size)
        return;
    std::array<std::uint8_t, wire::hello_size> hello_bytes{};
    if (!wire::readExact(reader, hello_bytes).ok()) return;
    auto hello = wire::Hello::decode(hello_bytes);
    if (!hello.ok()) return;

    // 2-4. Certificates and the principal.
    if (tls_server && hello->kind != wire::ConnectionKind::enrollment && common_name.empty()) return;
    if (hello->kind == wire::ConnectionKind::enrollment && !options.enrollment_ca_key) return;
    Principal principal = Principal::fromCommonName(common_name);

    // 5. By kind.
    switch (hello->kind) {
    case wire::ConnectionKind::peer: {
        if (peerRevoked(hello->node_id)) return;
        if (!common_name.empty() && !tls::verifyPeerNode(common_name, hello->node_id).ok()) return;
        break;
    }
    case wire::ConnectionKind::client:
        if (principal.kind == Principal::Kind::node && peerRevoked(principal.node_id)) return;
        break;
    case wire::ConnectionKind::enrollment:
        enrollmentExchange(socket, reader, writer, *hello);
        return;
    }

    // 6. The pre-shared key, when one is configured.
    std::optional<transport_auth::Session> session;
    if (options.auth_secret) {
        auto accepted = transport_auth::accept(reader, writer, *options.auth_secret, hello_bytes);
        if (!accepted.ok()) return;
        session.emplace(std::move(accepted.value()));
    }

    // 7. The peer loop, its credential the node id the hello named (and,
    // with TLS, the certificate proved).
    if (hello->kind == wire::ConnectionKind::peer) {
        noteHandshakeComplete(socket, hello->node_id);
        peerLoop(socket, reader, writer, session ? &*session : nullptr, *hello);
        return;
    }

    // 8. The client loop.
    std::optional<std::uint32_t> credential;
    if (principal.kind == Principal::Kind::node) credential = principal.node_id;
    noteHandshakeComplete(socket, credential);
    clientLoop(socket, reader, writer, session ? &*session : nullptr, principal);
}

} // namespace quend::server
