// One member from its checked options to its stop, on the host's thread:
// open the node, build the server around it, load the revocation list,
// create the TLS contexts, listen, report, start the peer senders and the
// tick thread, accept until shutdown, then wind down in one order.
//
// Exit statuses: 0 after a clean stop, 2 for a refused configuration, 4 for
// a refusal that names a file, key, identity or listener, or a run that
// recorded a failure. Once the server exists every refusal frees it, which
// closes the node; a Unix socket file this member created is removed on
// every path after it exists.
#include <unistd.h>

#include <cstdio>

#include "platform/log.h"
#include "server/diagnostic.h"
#include "server/hello_progress.h"
#include "server/server.h"
#include "server/server_open_hint.h"

namespace quend::server {

namespace {

std::string_view nameOf(Error e) { return errorName(e); }

// Client SQL runs with the server mutex held, so every other client waits
// behind it: a statement may run as long as a write or a read may wait
// (10 s), and may build no string, blob or row larger than the largest
// payload a write can commit, which also keeps every value a member stores
// within reach of a read. The host's stop request cuts a statement short,
// since the tick thread that would act on it waits for the same mutex.
node::StatementBounds memberStatementBounds(const server_options::ServeOptions& options) {
    node::StatementBounds bounds;
    bounds.max_value_bytes = int(node::max_payload_bytes);
    bounds.time_limit_ms = statement_time_limit_ms;
    bounds.stop = options.shutdown_flag;
    return bounds;
}

Result<int> refuse(const diagnostic::ReportWriter& report, std::string_view title, std::string_view message,
                   std::string_view hint, int status) {
    QD_TRY(diagnostic::write(report, title, message, hint));
    return status;
}

// Removes the Unix socket file on every path that leaves after it exists.
struct SocketFileGuard {
    std::optional<std::string> path;
    ~SocketFileGuard() {
        if (path) ::unlink(path->c_str());
    }
};

} // namespace

Server::Server(io::Runtime& rt, const server_options::ServeOptions& opts, std::unique_ptr<node::Node> n)
    : io(rt), options(opts), node(std::move(n)) {
    mutex.watchHolds();
    // Every client's SQL runs on the node's one live connection.
    if (node) node->guard.host = guard::Host::member;
}

Server::~Server() {
    QD_ASSERT(handler_count == 0);
    // Start-up may end early with senders built or running.
    stopSenders(senders);
    listener.reset();
    tls_server.reset();
    tls_client.reset();
    if (node) settleAnchorThread();
    if (node) node->close();
}

Result<int> serveChecked(io::Runtime& rt, const server_options::ServeOptions& options,
                         const StartupPlan& plan, const diagnostic::ReportWriter& report) {
    // 13. The node.
    node::OpenOptions open;
    open.database_id = options.database_id;
    open.directory = options.directory;
    auto voters = plan.voters.slice();
    open.members.assign(voters.begin(), voters.end());
    if (plan.has_records) {
        auto records = plan.recordList();
        open.registry_nodes.emplace(records.begin(), records.end());
    }
    open.test_storage_delay_ms = options.test_faults.storage_delay_ms;
    open.test_maintenance_hold = options.test_faults.maintenance_hold;
    open.test_free_space_bytes = options.test_faults.free_space_bytes;
    open.mmap_size = options.mmap_size;
    open.retention_slots = options.retention_slots;
    open.journal_cap_bytes = options.journal_cap_bytes;
    open.node_id = options.node_id;
    open.leader_priority = options.node_id;
    open.role = plan.role;
    open.statement_bounds = memberStatementBounds(options);
    auto opened = node::Node::open(rt, open);
    if (!opened.ok())
        return refuse(report, "node open failed", nameOf(opened.error()),
                      server_open_hint::forError(opened.error()), exit_failed);

    // 14-15. The first generation and the server around the node.
    auto generation = buildMemberGeneration(*opened.value(), options.memberList());
    if (!generation.ok())
        return refuse(report, "member registry invalid", nameOf(generation.error()),
                      "Check the decided registry endpoints before retrying.", exit_failed);
    auto first = std::unique_ptr<MemberGeneration>(new (std::nothrow) MemberGeneration(generation.value()));
    auto server = std::unique_ptr<Server>(new (std::nothrow) Server(rt, options, std::move(opened.value())));
    if (!server || !first) return Error::OutOfMemory;
    server->transport_configuration_id = first->configuration_id;
    server->membership_.store(first.get());
    server->member_generations.push_back(std::move(first));
    // Room for the limit and for connections closed for room whose handlers
    // have not ended yet (admission never waits for them).
    server->active_connections.reserve(server->connectionLimit() + closing_room);

    // 16. Revocations.
    {
        io::LockGuard g(server->mutex);
        if (Status loaded = server->reloadRevocationsLocked(); !loaded.ok())
            return refuse(report, "revocation file invalid", nameOf(loaded.error()),
                          "Use one configured non-zero node ID per line; comments start with #.",
                          exit_failed);
    }

    // 17. TLS contexts.
    if (options.tls) {
        tls::Config config = *options.tls;
        auto s = options.enrollment_ca_key ? tls::Context::initEnrollmentServer(config)
                                           : tls::Context::initServer(config);
        Result<tls::Context> c = s.ok() ? tls::Context::initClient(config) : Result<tls::Context>(s.error());
        if (!c.ok())
            return refuse(
                report, "tls identity failed", nameOf(c.error()),
                "Check that --tls-cert, --tls-key, and --tls-ca name readable PEM files and that the key "
                "matches the certificate.",
                exit_failed);
        server->tls_server.emplace(std::move(s.value()));
        server->tls_client.emplace(std::move(c.value()));
    }

    // 18. Listen.
    SocketFileGuard socket_file;
    if (options.listen_unix) {
        auto l = listenUnixSocket(rt, *options.listen_unix, options.listen_unix_mode);
        if (!l.ok())
            return refuse(report, "unix socket listen failed", nameOf(l.error()),
                          "Remove a stale socket path only after confirming no server owns it, and check the "
                          "directory's permissions.",
                          exit_failed);
        server->listener.emplace(std::move(l.value()));
        socket_file.path = std::string(*options.listen_unix);
    } else {
        auto address = io::ipAddress(options.listen_host.view(), options.listen_port);
        if (!address.ok())
            return refuse(report, "invalid listen address", options.listen_host.view(),
                          "Use a numeric loopback or network address and a valid port.", exit_refused);
        auto l = io::listenSocket(rt, address.value(), listen_backlog);
        if (!l.ok())
            return refuse(report, "listen failed", nameOf(l.error()),
                          "Check address ownership, port availability, and permissions.", exit_failed);
        server->listener.emplace(std::move(l.value()));
    }
    // Only now is the address this member's own: a host waiting for it to
    // answer ignores whatever else answered there before.
    if (options.listening != nullptr) options.listening->store(true);

    // 19. The summary.
    StartupSummary summary;
    summary.node_id = options.node_id;
    summary.role = plan.role;
    summary.directory = options.directory;
    summary.listen_unix = options.listen_unix;
    summary.listen_host = options.listen_host.view();
    summary.listen_port = options.listen_port;
    summary.transport = transportKind(options);
    summary.member_count = std::max<std::size_t>(options.member_count, 1);
    summary.configuration_id = server->node->identity.configuration_id;
    QD_TRY(writeStartupSummary(summary, report));

    // 20. The peer senders of the first generation, the outbox hook, the
    // sender threads, then the tick thread and the heartbeat thread. A failure here stops what was
    // started: the server's destructor joins every sender thread.
    QD_TRY(server->buildSendersFor(server->membership().memberList(), server->senders));
    server->node->setPreDurableOutboxHook({server.get(), drainPreDurableOutbox});
    if (Status spawned = server->spawnSenders(server->senders); !spawned.ok()) {
        server->shutdown();
        return spawned.error();
    }
    auto tick = thread::spawn(server.get(), [](void* s) { static_cast<Server*>(s)->tickLoop(); });
    if (!tick.ok()) {
        server->shutdown();
        return tick.error();
    }
    thread::Thread tick_thread = tick.value();
    auto beat = thread::spawn(server.get(), [](void* s) { static_cast<Server*>(s)->heartbeatLoop(); });
    if (!beat.ok()) {
        server->shutdown();
        thread::join(tick_thread);
        return beat.error();
    }
    thread::Thread heartbeat_thread = beat.value();

    // 21. Accept until shutdown, then the stop sequence. The tick and
    // heartbeat threads are gone before the senders are joined, so no rebuild swaps them
    // meanwhile; they are freed only once no handler can still hold one.
    server->acceptLoop();
    log::write(log::Level::info, "node %u: shutting down", options.node_id);
    server->listener.reset();
    server->shutdown();
    thread::join(tick_thread);
    thread::join(heartbeat_thread);
    server->joinSenders(server->senders);
    server->waitForHandlers();
    server->stopSenders(server->senders);
    bool failed = false;
    std::optional<Error> failure;
    {
        io::LockGuard g(server->mutex);
        failed = server->failed;
        failure = server->first_failure;
    }
    if (failed && failure) {
        std::string_view hint =
            *failure == Error::TrimRegression
                ? "Inspect the TRIM file and the journal trim anchors; a diverged history at one slot needs "
                  "replacement (QDN 0008)."
                : "Read this node's log for the first failure; restart after the durable files are repaired.";
        Status written = diagnostic::write(report, "node failed", nameOf(*failure), hint);
        (void)written; // the stop goes on: the status already says it failed
    }
    log::write(log::Level::info, "node %u: stopped", options.node_id);
    return failed ? exit_failed : exit_clean;
}

Result<int> serve(io::Runtime& rt, const server_options::ServeOptions& options,
                  const diagnostic::ReportWriter& report) {
    StartupCheck check = QD_TRY_VALUE(checkStartup(rt, options, report));
    if (check.refused()) return int(check.refusal_status);
    return serveChecked(rt, options, check.plan, report);
}

} // namespace quend::server
