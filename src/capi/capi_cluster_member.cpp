// The embedded member's life: its options filled from the checked C
// options, the member thread that runs the server (or the gateway), the
// readiness wait, the stop request and the release of everything it holds.
//
// Readiness: open returns only once the member answers on its own address.
// Something else may answer there first (an earlier instance of the same
// application, a stray listener), so a probe counts only after the member
// thread has published that its own listener is bound. A member thread that
// ends first fails the open with ServerStartupFailed; a deadline that passes,
// with ServerStartupTimeout; either way the member is stopped and joined
// before open returns.
//
// The member thread records its exit code before `finished`, and the
// failure name's bytes before its length, so a caller that sees the flag or
// the length also sees what it guards. The key copy is overwritten with
// zeros before its memory goes back, on every path.
#include <strings.h>

#include <algorithm>

#include "capi/capi.h"
#include "platform/io_net.h"
#include "server/server.h"
#include "transport/net_deadline.h"

namespace quend::capi {

namespace {

constexpr std::string_view status_request = R"({"op":"status"})";

// The embedded member's start-up summary and diagnostics go nowhere.
Status discardText(void*, std::string_view) { return okStatus(); }
Status discardFlush(void*) { return okStatus(); }

void runMember(void* member) { static_cast<Embedded*>(member)->runServer(); }

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Fills the server's options as an embedded member always runs: no
// administrators, no enrollment issuer, no revocation file, the limits
// below.
void fillServeDefaults(server_options::ServeOptions& s) {
    s.listen_unix_mode = 0600;
    s.tick_ms = 25;
    s.handshake_timeout_ms = 10000;
    s.idle_timeout_ms = 300000;
    s.max_connections = 0;
    s.max_connections_per_peer = 2;
    s.max_transfer_bytes = std::uint64_t(4) << 30;
    s.max_query_rows = 10000;
    s.max_query_bytes = std::size_t(16) << 20;
    s.max_query_vm_steps = 10000000;
    s.mmap_size = 0;
    s.retention_slots = 0;
    s.journal_cap_bytes = std::uint64_t(64) << 30;
}

} // namespace

Embedded::~Embedded() {
    if (thread.running) {
        requestStop();
        thread::join(thread);
    }
    cluster.reset();
    tls_client.reset();
    if (!auth_secret.empty()) {
        // explicit_bzero: a plain memset before a free may be optimised away.
        ::explicit_bzero(auth_secret.data(), auth_secret.size());
        key_allocator.free(key_allocator.ctx, auth_secret.data(), auth_secret.size());
        auth_secret = {};
    }
}

std::optional<std::span<const std::uint8_t>> Embedded::secret() const {
    if (auth_secret.empty()) return std::nullopt;
    return std::span<const std::uint8_t>(auth_secret);
}

void Embedded::publishFailureName(Error error) {
    // The server may have published its own first failure through the same
    // buffer; that one stays.
    if (failure_name_len.load() != 0) return;
    const std::string_view name = errorName(error);
    const std::size_t n = std::min(name.size(), failure_name_buffer.size());
    std::memcpy(failure_name_buffer.data(), name.data(), n);
    failure_name_len.store(std::uint8_t(n));
}

void Embedded::runServer() {
    const diagnostic::ReportWriter discard{nullptr, discardText, discardFlush};
    Result<int> ran = gateway_mode ? gateway::serve(*rt, gateway_options, discard)
                                   : server::serve(*rt, serve_options, discard);
    std::uint8_t code = server::exit_failed;
    if (ran.ok()) {
        code = std::uint8_t(ran.value());
    } else {
        publishFailureName(ran.error());
    }
    exit_code.store(code);
    finished.store(true);
}

void Embedded::requestStop() {
    gateway_shutdown.store(true);
    if (!gateway_mode || finished.load()) return;
    gateway::wakeAccept(*rt, gateway_options);
}

Result<wire::Bytes> Embedded::call(std::string_view request, bool require_leader) {
    if (failure_name_len.load() != 0) return Error::LocalNodeFailed;
    if (finished.load()) {
        return exit_code.load() == server::exit_failed ? Error::LocalNodeFailed : Error::LocalNodeStopped;
    }
    client::CallResult answer = QD_TRY_VALUE(cluster->call(bytesOf(request), require_leader));
    return std::move(answer.body);
}

namespace {

// Copies every text the member's options borrow, and fills them.
Status fillOptions(Embedded& e, const EmbeddedOpenOptions& o) {
    e.directory.assign(o.directory);
    server_options::ServeOptions& s = e.serve_options;
    fillServeDefaults(s);
    s.directory = e.directory;
    s.node_id = o.node_id;

    std::array<std::uint32_t, registry::max_voters> voters{};
    std::size_t voter_count = 0;
    for (std::size_t i = 0; i < o.members.size(); ++i) {
        const EmbeddedMember& m = o.members[i];
        e.addresses[i].assign(m.address);
        client::Endpoint endpoint = QD_TRY_VALUE(client::Endpoint::parse(e.addresses[i]));
        endpoint.expected_node_id = m.id;
        e.endpoints[e.endpoint_count++] = endpoint;
        if (m.role.value == roles::Role::data_voter || m.role.value == roles::Role::standby ||
            m.role.value == roles::Role::read_replica) {
            e.backend_ids[e.backend_count] = m.id;
            e.backends[e.backend_count++] = endpoint;
        }
        if (m.role.capabilities().votes) {
            QD_ASSERT(voter_count < voters.size());
            voters[voter_count++] = m.id;
        }

        server_options::PeerAddress peer;
        QD_TRY(peer.host.set(endpoint.host));
        peer.id = m.id;
        peer.port = endpoint.unix_path ? 0 : endpoint.port;
        peer.role = m.role;
        QD_TRY(s.addMember(peer));

        if (m.id != o.node_id) continue;
        e.gateway_mode = m.role.value == roles::Role::gateway;
        e.self_endpoint = endpoint;
        e.self_endpoint.expected_node_id.reset();
        e.self_index = i;
        if (endpoint.unix_path) {
            s.listen_unix = endpoint.unix_path;
        } else {
            QD_TRY(s.listen_host.set(endpoint.host));
            s.listen_port = endpoint.port;
        }
    }
    s.database_id = server_options::deriveDatabaseId({voters.data(), voter_count}, o.cluster_id);
    // A gateway passes TLS through to one of the members it forwards to, so
    // its endpoint shows that member's certificate, never its own.
    for (std::size_t i = 0; i < o.members.size(); ++i) {
        if (o.members[i].role.value != roles::Role::gateway) continue;
        e.endpoints[i].expected_node_id.reset();
        e.endpoints[i].forwarded_node_ids = {e.backend_ids.data(), e.backend_count};
    }

    if (o.auth_secret) {
        std::uint8_t* key = e.key_allocator.alloc(e.key_allocator.ctx, o.auth_secret->size());
        if (key == nullptr) return Error::OutOfMemory;
        std::memcpy(key, o.auth_secret->data(), o.auth_secret->size());
        e.auth_secret = {key, o.auth_secret->size()};
        s.auth_secret = e.secret();
    }
    if (o.tls) {
        e.tls_paths[0].assign(o.tls->cert_path);
        e.tls_paths[1].assign(o.tls->key_path);
        e.tls_paths[2].assign(o.tls->ca_path);
        s.tls = tls::Config{e.tls_paths[0], e.tls_paths[1], e.tls_paths[2]};
    }
    s.shutdown_flag = &e.gateway_shutdown;
    s.failure_name_buffer = &e.failure_name_buffer;
    s.failure_name_len = &e.failure_name_len;
    s.listening = &e.listening;
    s.allow_insecure_test_tcp = o.allow_insecure_test_tcp;
    s.allow_psk_only_loopback = o.allow_psk_only_loopback;
    s.enable_failpoints = o.allow_insecure_test_tcp;

    gateway::Options& g = e.gateway_options;
    g.listen_host = e.self_endpoint.host;
    g.listen_port = e.self_endpoint.port;
    g.backends = {e.backends.data(), e.backend_count};
    g.max_connections = 128;
    g.shutdown_flag = &e.gateway_shutdown;
    g.failure_name_buffer = &e.failure_name_buffer;
    g.failure_name_len = &e.failure_name_len;
    g.listening = &e.listening;
    return okStatus();
}

// One readiness probe under the open's deadline: a gateway accepts a
// connect; a member answers a "status" request, whatever it says.
bool probeListening(Embedded& e, std::uint64_t deadline) {
    if (e.gateway_mode) {
        auto address = io::ipAddress(e.gateway_options.listen_host, e.gateway_options.listen_port);
        return address.ok() && net_deadline::connectIp(*e.rt, address.value(), deadline).ok();
    }
    auto connection =
        client::Connection::openWithTransportDeadline(*e.rt, e.self_endpoint, e.transport, deadline);
    if (!connection.ok()) return false;
    return connection.value()->callWithDeadline(bytesOf(status_request), deadline).ok();
}

Status waitUntilListening(Embedded& e, std::uint64_t timeout_ms) {
    const std::uint64_t deadline = net_deadline::after(*e.rt, timeout_ms);
    for (;;) {
        if (net_deadline::expired(*e.rt, deadline)) return Error::ServerStartupTimeout;
        if (e.finished.load()) return Error::ServerStartupFailed;
        // Whatever answers before the member's own listener is bound is
        // somebody else.
        if (e.listening.load() && probeListening(e, deadline)) return okStatus();
        const std::uint64_t now = e.rt->monotonicNanos();
        if (now >= deadline) continue;
        const std::uint64_t left_ms = (deadline - now + 999999) / 1000000;
        e.rt->sleepMillis(std::min(readiness_probe_pause_ms, left_ms));
    }
}

} // namespace

Status Embedded::open(const EmbeddedOpenOptions& options) {
    QD_TRY(fillOptions(*this, options));
    if (serve_options.tls) tls_client.emplace(QD_TRY_VALUE(tls::Context::initClient(*serve_options.tls)));
    transport.connect_timeout_ms = cluster_connect_timeout_ms;
    transport.secret = secret();
    transport.tls = tls_client ? &*tls_client : nullptr;
    // The handle's requests go to its own member first, so that a request
    // about one member ("status", "hash", "wait") sent without following the
    // leader is answered by the member whose handle sent it.
    cluster.emplace(*rt, std::span<const client::Endpoint>(endpoints.data(), endpoint_count), transport,
                    self_index);

    thread = QD_TRY_VALUE(thread::spawn(this, runMember));
    if (Status ready = waitUntilListening(*this, options.startup_timeout_ms); !ready.ok()) {
        requestStop();
        thread::join(thread);
        return ready.error();
    }
    return okStatus();
}

} // namespace quend::capi
