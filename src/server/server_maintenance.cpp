// The operations that wait on or inspect the node without running SQL for
// the client: "wait", "anchor", "integrity", "hash", and the test controls
// "failpoint", "test-vote-delay" and "test-storage-delay".
//
// Each takes the server mutex itself and writes exactly one reply; a "wait"
// waiter is linked in `waiters` only while its request waits and unlinked on
// every way out. "hash" on a leader first waits for the settled proposal
// frontier, so its copy never holds a write committed on the live
// connection whose batch is not chosen. "hash" and "integrity" hand the
// mutex to the node, which lets it go once its snapshot holds and scans
// without it: the slot and chain a hash reports are read before, in the
// same hold. One such scan runs at a time (`scan_mutex`, always taken
// before the server mutex). Only a storage failure met by
// "anchor" fails the server; nothing here changes the database. A scan
// refused for want of room, or stopped by a full disk, answers "disk_full"
// and leaves the member as it was. The answer
// to "test-vote-delay", a control only a member with fail points enabled
// offers, also counts the open fences and wait waiters, so that tests of
// member processes can see that every request unlinked its waiter.
#include <charconv>

#include "codec/encoding.h"
#include "platform/failpoint.h"
#include "server/reply_json.h"
#include "server/server.h"
#include "server/server_test_control.h"

namespace quend::server {

using namespace reply;

namespace {

inline constexpr std::uint64_t default_wait_ms = 10000;

// The server mutex as a scan holds it: locked on construction, unlocked on
// destruction unless the node let it go and did not take it back.
struct ScanHold {
    io::Mutex& mutex;
    bool locked = true;

    explicit ScanHold(io::Mutex& m) : mutex(m) { mutex.lock(); }
    ~ScanHold() {
        if (locked) mutex.unlock();
    }
    ScanHold(const ScanHold&) = delete;
    ScanHold& operator=(const ScanHold&) = delete;

    node::LockHandoff handoff() {
        return {this,
                [](void* c) {
                    auto* h = static_cast<ScanHold*>(c);
                    h->locked = false;
                    h->mutex.unlock();
                },
                [](void* c) {
                    auto* h = static_cast<ScanHold*>(c);
                    h->mutex.lock();
                    h->locked = true;
                }};
    }
};

void appendHash(JsonBuffer& out, const node::Hash& hash) {
    char text[64];
    encoding::hexEncode(hash, text);
    out.push('"');
    out.append({text, sizeof text});
    out.push('"');
}

} // namespace

Status Server::writeWaitResponse(JsonBuffer& out) {
    out.append("{\"ok\":true,\"applied_slot\":");
    appendU64(out, node->applied_slot);
    out.append(",\"decided_slot\":");
    appendU64(out, node->log ? node->log->decidedThrough() : 0);
    out.append(",\"leader\":");
    if (auto leader = knownLeaderLocked())
        appendU64(out, *leader);
    else
        out.append("null");
    out.append(",\"configuration_id\":");
    appendU64(out, node->identity.configuration_id);
    out.push('}');
    return okStatus();
}

Status Server::opWait(const Request& request, JsonBuffer& out) {
    server_waiters::WaitWaiter waiter;
    waiter.min_applied = request.applied.value_or(0);
    waiter.need_leader = request.leader.value_or(false);
    const std::uint64_t limit = request.timeout_ms.value_or(default_wait_ms);
    io::LockGuard g(mutex);
    auto met = [&] {
        return node->applied_slot >= waiter.min_applied &&
               (!waiter.need_leader || (node->log && node->log->currentLeader()));
    };
    if (failed || shutdown_flag.load()) return writeErrorResponse(out, "unavailable", "node unavailable");
    if (met()) return writeWaitResponse(out);
    waiters.push_back(&waiter);
    const std::uint64_t start = tick_count;
    Status result = okStatus();
    for (;;) {
        if (failed || shutdown_flag.load()) {
            result = writeErrorResponse(out, "unavailable", "node unavailable");
            break;
        }
        if (waiter.done || met()) {
            result = writeWaitResponse(out);
            break;
        }
        if (elapsedMs(start) >= limit) {
            result = writeErrorResponse(out, "timeout", "condition not reached");
            break;
        }
        waiter.cond.wait(mutex);
    }
    std::erase(waiters, &waiter);
    return result;
}

Status Server::opStateAnchor(const Request&, JsonBuffer& out) {
    io::LockGuard g(mutex);
    if (failed) return writeErrorResponse(out, "unavailable", "node failed");
    if (Status anchored = node->createStateAnchor(); !anchored.ok()) {
        if (node->fatal_storage_error) failLocked(anchored.error());
        return writeErrorResponse(out, "internal", errorName(anchored.error()));
    }
    out.append("{\"ok\":true,\"durable_state_slot\":");
    appendU64(out, node->durable_state_slot);
    out.push('}');
    return okStatus();
}

Status Server::opIntegrity(const Request&, JsonBuffer& out) {
    // The reply is written once both locks are let go; of a refusal only
    // the node's saved text needs the mutex, so it is taken inside.
    Result<node::IntegrityReport> report = Error::Unexpected;
    ScanRefusal refusal;
    {
        io::LockGuard scan(scan_mutex);
        ScanHold hold(mutex);
        report = node->integrityCheck(hold.handoff());
        if (!report.ok()) refusal = scanRefusal(report.error(), hold.locked);
    }
    if (!report.ok()) return writeErrorResponse(out, refusal.code, refusal.message);
    const node::IntegrityReport& r = report.value();
    out.append("{\"ok\":");
    appendBool(out, r.ok());
    out.append(",\"sqlite_ok\":");
    appendBool(out, r.sqlite_ok);
    out.append(",\"chain_ok\":");
    appendBool(out, r.chain_ok);
    out.append(",\"payloads_ok\":");
    appendBool(out, r.payloads_ok);
    out.push('}');
    return okStatus();
}

std::string Server::diskFullText(bool locked) const {
    if (locked && !node->savedError().empty()) return std::string(node->savedError());
    return "the disk holding " + node->directoryPath() + " is full";
}

Server::ScanRefusal Server::scanRefusal(Error error, bool locked) const {
    if (error == Error::NoSpaceLeft) return {"disk_full", diskFullText(locked)};
    return {"internal", std::string(errorName(error))};
}

Status Server::opHash(const Request&, JsonBuffer& out) {
    io::LockGuard scan(scan_mutex);
    ScanHold hold(mutex);
    if (!readRefusalLocked() && !node->proposalFrontierSettled()) {
        if (Status settled = awaitReadFrontierLocked(); !settled.ok())
            return writeErrorResponse(out, "internal", errorName(settled.error()));
    }
    // What the snapshot holds: nothing changes until the node lets go.
    const node::Hash chain = node->last_chain;
    const std::uint64_t applied = node->applied_slot;
    auto content = node->contentHash(hold.handoff());
    if (!content.ok()) {
        const ScanRefusal refusal = scanRefusal(content.error(), hold.locked);
        return writeErrorResponse(out, refusal.code, refusal.message);
    }
    out.append("{\"ok\":true,\"chain\":");
    appendHash(out, chain);
    out.append(",\"content\":");
    appendHash(out, content.value());
    out.append(",\"applied_slot\":");
    appendU64(out, applied);
    out.push('}');
    return okStatus();
}

} // namespace quend::server

namespace quend::server_test_control {

Status apply(server::Server& server, Action action, const server::Request& request, server::JsonBuffer& out) {
    if (!server.options.enable_failpoints)
        return server::writeErrorResponse(out, "bad_request",
                                          action == Action::arm_failpoint ? "failpoints disabled"
                                                                          : "test controls disabled");
    switch (action) {
    case Action::arm_failpoint:
        // Process-wide and safe to arm beside its readers: no server lock.
        failpoint::arm(request.name);
        break;
    case Action::set_storage_delay: {
        if (!request.delay_ms) return server::writeErrorResponse(out, "bad_request", "delay_ms is required");
        io::LockGuard g(server.mutex);
        server.node->test_storage_delay_ms = *request.delay_ms;
        break;
    }
    case Action::set_vote_delay: {
        if (!request.delay_ms) return server::writeErrorResponse(out, "bad_request", "delay_ms is required");
        io::LockGuard g(server.mutex);
        // The host's options stay as given while the member runs, except
        // this one test fault, which every reader reads under the mutex.
        const_cast<server_options::ServeOptions&>(server.options).test_faults.vote_delay_ms =
            *request.delay_ms;
        // What is still linked in the fence and wait lists, read in the
        // same hold: a test proves with it that every request unlinked its
        // waiter, however it ended.
        out.append("{\"ok\":true,\"open_fences\":");
        server::appendU64(out, server.fences.size());
        out.append(",\"wait_waiters\":");
        server::appendU64(out, server.waiters.size());
        out.push('}');
        return okStatus();
    }
    }
    out.append("{\"ok\":true}");
    return okStatus();
}

} // namespace quend::server_test_control
