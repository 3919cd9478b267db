// Transport rebuild, adopting a configuration, and the leader report.
//
// The peer transport (the current generation and its senders) follows the
// node's decided registry. When they part, the tick thread rebuilds it:
// the new generation and senders are swapped in under the server mutex; the
// mutex is released while the old sender threads are stopped and joined (a
// sender may be waiting for that mutex, so joining under it could deadlock);
// it is taken again to start the new senders. Connections authenticated as
// a node that left are cut at the swap; client connections and those of
// members that stay are untouched. Generations are never freed while the
// server runs: readers hold plain pointers to the current one.
//
// A failed rebuild leaves this member without a working transport. The
// member may live inside a host application, so it never ends the process:
// the failure is logged and recorded, and the tick thread stops the member
// in order (exit status 4).
//
// A leader is reported only once it has been seen on three consecutive
// ticks, so a flapping election is not logged tick by tick.
#include <sys/socket.h>

#include "platform/failpoint.h"
#include "platform/log.h"
#include "server/server.h"

namespace quend::server {

namespace {

inline constexpr std::uint8_t leader_report_ticks = 3;

} // namespace

bool membershipMatchesRegistry(const MemberGeneration& generation, const registry::Decided& decided) {
    if (generation.member_count != decided.node_count) return false;
    // The registry read exactly as a rebuild would read it, so the two never
    // disagree about an endpoint.
    auto built = buildMemberGeneration(decided, 0, {});
    if (!built.ok()) return false;
    for (std::size_t i = 0; i < generation.member_count; i++) {
        const server_options::PeerAddress& have = generation.members[i];
        const server_options::PeerAddress& want = built.value().members[i];
        if (have.id != want.id || have.role != want.role || have.host.view() != want.host.view() ||
            have.port != want.port)
            return false;
    }
    return true;
}

void Server::rebuildTransport() {
    auto fail = [this](Error error) {
        std::string_view name = errorName(error);
        log::write(log::Level::error, "in-process transport swap failed: %.*s; restart to recover",
                   int(name.size()), name.data());
        failLocked(error);
        mutex.unlock();
    };

    mutex.lock();
    if (shutdown_flag.load() || !transportStaleLocked()) {
        mutex.unlock();
        return;
    }
    auto built = buildMemberGeneration(*node, options.memberList());
    if (!built.ok()) return fail(built.error());
    std::unique_ptr<MemberGeneration> generation(new (std::nothrow) MemberGeneration(built.value()));
    if (!generation) return fail(Error::OutOfMemory);
    SenderList fresh;
    if (Status s = buildSendersFor(generation->memberList(), fresh); !s.ok()) {
        for (auto& sender : fresh)
            sender->deinit();
        return fail(s.error());
    }
    const MemberGeneration* current = generation.get();
    member_generations.push_back(std::move(generation));

    failpoint::hit("before_transport_swap");
    SenderList old;
    {
        io::LockGuard swap(senders_mutex);
        old = std::move(senders);
        senders = std::move(fresh);
    }
    membership_.store(current);
    transport_configuration_id = current->configuration_id;
    replacement_ready_node.reset();
    replacement_ready_configuration = 0;
    {
        io::LockGuard connections(connections_mutex);
        for (const TrackedConnection& c : active_connections)
            if (c.credential_node_id && !findMember(*current, *c.credential_node_id))
                ::shutdown(c.socket, SHUT_RDWR);
    }
    mutex.unlock();

    joinSenders(old);
    awaitTransferStreams(old);
    stopSenders(old);
    failpoint::hit("after_transport_teardown");

    mutex.lock();
    if (shutdown_flag.load()) {
        mutex.unlock();
        return;
    }
    if (installation == Installation::installed) installation = Installation::active;
    if (Status s = spawnSenders(senders); !s.ok()) return fail(s.error());
    pump();
    failpoint::hit("after_transport_swap");
    log::write(log::Level::info, "node %u: transport rebuilt for configuration %llu", options.node_id,
               static_cast<unsigned long long>(current->configuration_id));
    mutex.unlock();
}

void Server::enterConfigurationLocked() {
    if (!node->decided_registry || membershipMatchesRegistry(membership(), *node->decided_registry))
        transport_configuration_id = node->identity.configuration_id;
    for (auto& sender : senders)
        sender->learned_through = 0;
    learner_leader.reset();
    learner_last_contact_tick.reset();
    later_configuration_heard = false;
    rollover_cond.broadcast();
}

void Server::reportLeaderChangeLocked() {
    const std::optional<std::uint32_t> known = knownLeaderLocked();
    if (known != leader_candidate) {
        leader_candidate = known;
        leader_candidate_ticks = 1;
        return;
    }
    if (leader_candidate_ticks < leader_report_ticks) {
        leader_candidate_ticks++;
        if (leader_candidate_ticks < leader_report_ticks) return;
    }
    if (known == reported_leader) return;
    reported_leader = known;
    const std::uint32_t self = options.node_id;
    if (!known)
        log::write(log::Level::warning, "node %u: leader lost; waiting for voter quorum", self);
    else if (*known == self)
        log::write(log::Level::info, "node %u: became leader; writes are ready", self);
    else
        log::write(log::Level::info, "node %u: leader is node %u; follower is ready", self, *known);
}

} // namespace quend::server
