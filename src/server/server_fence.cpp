// The read fence of a linearizable read, and the resolution of the fence and
// "wait" waiters that every pump runs.
//
// A fence proves that this member still led when the read began: it asks
// the voters of the node's configuration for their promised ballot and
// completes once a read quorum (this member included) promised exactly the
// fence's ballot and the node has applied through the fence slot. Only
// voters promise, so only they are asked and only their answers count. A
// voter that promised a higher ballot saw a newer leader: that fails the
// fence. A voter still at a lower ballot missed the election and proves
// nothing either way: its answer is ignored, as is any answer from a member
// that does not vote, so a slow learner or a lagging voter never fails a
// read.
//
// A waiter lives in its request's frame and is linked in `fences` or
// `waiters` only while the request waits; whoever resolves one unlinks it,
// and the request unlinks it on every other way out. Everything here runs
// with the server mutex held.
#include <algorithm>

#include "server/server.h"

namespace quend::server {

namespace {

inline constexpr std::uint64_t fence_limit_ms = 10000;

} // namespace

void Server::removeFence(server_waiters::FenceWaiter* fence) { std::erase(fences, fence); }

Status Server::awaitReadFence() {
    if (failed || shutdown_flag.load()) return Error::Unavailable;
    QD_ASSERT(node->log);
    const auto& core = node->log->core;
    server_waiters::FenceWaiter fence;
    fence.id = next_fence_id;
    fence.ballot = core.ballot;
    const std::uint64_t base = node->log->leaderBase();
    fence.fence_slot = std::max(node->log->decidedThrough(), base > 0 ? base - 1 : 0);
    fence.needed = core.membership.read_quorum_size;
    fence.acked[0] = options.node_id;
    fence.ack_count = 1;
    next_fence_id++;
    fences.push_back(&fence);

    const wire::FenceRequest request{fence.ballot, fence.id, fence.fence_slot};
    for (std::uint32_t voter : core.membership.idsSlice()) {
        if (voter == options.node_id) continue;
        PeerSender* sender = senderFor(voter);
        if (!sender) continue;
        auto frame = request.frame();
        if (!frame.ok()) {
            removeFence(&fence);
            return frame.error();
        }
        // A frame the sender refuses is lost like one on a broken link: the
        // other voters may still make the quorum, else the fence times out.
        (void)sender->enqueueChecked(std::move(frame.value()));
    }
    pump();

    const std::uint64_t start = tick_count;
    Status result = okStatus();
    for (;;) {
        const bool stopping = failed || shutdown_flag.load();
        if (fence.done) {
            if (fence.failed)
                result = Error::ReadFenceLeadershipChanged;
            else if (stopping)
                result = Error::Unavailable;
            break;
        }
        if (stopping) {
            result = Error::Unavailable;
            break;
        }
        if (elapsedMs(start) > fence_limit_ms) {
            result = Error::ReadFenceTimeout;
            break;
        }
        fence.cond.wait(mutex);
    }
    removeFence(&fence);
    return result;
}

Status Server::noteFenceAck(std::uint32_t from, const wire::FenceAck& ack) {
    auto found = std::find_if(fences.begin(), fences.end(),
                              [&](const server_waiters::FenceWaiter* f) { return f->id == ack.fence_id; });
    if (found == fences.end()) return okStatus();
    server_waiters::FenceWaiter& fence = **found;
    if (from == options.node_id || !node->log || !node->log->core.membership.contains(from))
        return okStatus();
    if (ack.promised > fence.ballot) {
        fence.failed = true;
        return okStatus();
    }
    if (!ack.ok || ack.promised != fence.ballot) return okStatus();
    auto acked = std::span(fence.acked).first(fence.ack_count);
    if (std::find(acked.begin(), acked.end(), from) != acked.end()) return okStatus();
    if (fence.ack_count < fence.acked.size()) fence.acked[fence.ack_count++] = from;
    return okStatus();
}

void Server::resolveFencesLocked() {
    // A retired member, or one whose log holds a chosen stop sign, leads a
    // configuration that is over: its old voters' promises prove nothing.
    const bool leads = readRefusalLocked() == std::nullopt;
    for (std::size_t i = 0; i < fences.size();) {
        server_waiters::FenceWaiter* fence = fences[i];
        if (!leads || node->log->core.ballot != fence->ballot) fence->failed = true;
        if (fence->failed || (fence->ack_count >= fence->needed && fence->fence_slot <= node->applied_slot)) {
            fence->done = true;
            fence->cond.signal();
            fences[i] = fences.back();
            fences.pop_back();
            continue;
        }
        i++;
    }
}

void Server::resolveWaitWaitersLocked() {
    const bool leader_known = node->log && node->log->currentLeader().has_value();
    for (std::size_t i = 0; i < waiters.size();) {
        server_waiters::WaitWaiter* waiter = waiters[i];
        if (node->applied_slot >= waiter->min_applied && (!waiter->need_leader || leader_known)) {
            waiter->done = true;
            waiter->cond.signal();
            waiters[i] = waiters.back();
            waiters.pop_back();
            continue;
        }
        i++;
    }
}

} // namespace quend::server
