// The tick thread: server time, deadlines, the host's stop flag, the turn of
// a recorded failure into an orderly stop, and the periodic revocation
// reload. Server time is `tick_count` x `tick_ms`; every waiter is woken at
// least once per tick so that its limits are evaluated again.
//
// The thread holds the server mutex only between its sleeps, never while it
// sleeps or connects to the listener. It ends within one tick of the
// shutdown flag being set, waking the accept loop on its way out.
//
// Also here: the two status answers about the membership as this member
// sees it, quorum availability and the phase of a membership change.
#include "platform/log.h"
#include "server/server.h"

namespace quend::server {

namespace {

inline constexpr std::uint64_t revocation_reload_ticks = 40;

} // namespace

void Server::tickLoop() {
    for (;;) {
        io.sleepMillis(options.tick_ms);
        if (shutdown_flag.load()) {
            wakeAcceptLoop();
            return;
        }
        if (options.shutdown_flag && options.shutdown_flag->load()) requestShutdown(StopSource::local);
        mutex.lock();
        if (shutdown_flag.load()) {
            mutex.unlock();
            wakeAcceptLoop();
            return;
        }
        if (fatal_shutdown_requested) {
            shutdown_flag.store(true);
            wakeWaiters();
            mutex.unlock();
            wakeAcceptLoop();
            return;
        }
        tick_count++;
        wakeWaiters();
        closeExpiredConnections();
        if (failed) {
            mutex.unlock();
            continue;
        }
        if (options.revocation_file && tick_count % revocation_reload_ticks == 0) {
            if (Status reloaded = reloadRevocationsLocked(); !reloaded.ok()) {
                std::string_view name = errorName(reloaded.error());
                log::write(log::Level::warning, "revocation reload retained prior state: %.*s",
                           int(name.size()), name.data());
            }
            // Peer senders are disconnected by the replication layer's own
            // check of the list; here only the accepted side is cut.
            closeRevokedConnectionsLocked();
        }
        mutex.unlock();
    }
}

bool Server::quorumAvailableLocked() const {
    // Peer links belong to the replication layer; until they report
    // reachability the answer is this member's own vote.
    return node->capabilities.votes && !retired;
}

Result<std::string_view> Server::membershipPhaseLocked() {
    if (retired) return std::string_view("retired");
    if (node->membership_change_pending || (node->log && node->log->isReconfigured()))
        return std::string_view("chosen");
    auto pending = QD_TRY_VALUE(node->pendingOperation());
    if (pending)
        return std::string_view(pending->phase == node::Node::PendingOperationPhase::proposed ? "proposed"
                                                                                              : "prepared");
    return std::string_view("idle");
}

} // namespace quend::server
