// Commits per second of the replicated log in one process, without I/O.
//
// A group of voters runs the consensus state machine; one leader keeps its
// 2048-slot window full of small commands, every step is handled in the
// host's order (writes confirmed at once, committed entries counted,
// messages queued) and every node raises its memory floor to what it has
// delivered, as a host with an instant journal would. A commit is a slot
// delivered on the leader. The one-voter group, whose proposals commit in
// their own step, is the baseline measured in the same run.
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <vector>

#include "paxos/src/replicated_log.h"

namespace {

using namespace quend;
using replicated_log::ReplicatedLog;
using Log = ReplicatedLog::Node;
using Effects = ReplicatedLog::Effects;
using Envelope = ReplicatedLog::Envelope;

struct Group {
    std::vector<std::uint32_t> ids;
    std::vector<std::unique_ptr<Log>> logs;
    std::vector<std::unique_ptr<Effects>> fxs;
    std::deque<Envelope> net;
    std::uint64_t steps = 0;
    std::uint64_t leader_commits = 0;

    explicit Group(std::uint32_t voters) {
        for (std::uint32_t i = 1; i <= voters; i++)
            ids.push_back(i);
        auto membership = protocol::Membership::init(ids).value();
        auto empty = ReplicatedLog::DurableState::create().value();
        for (auto id : ids) {
            logs.push_back(Log::create().value());
            fxs.push_back(Effects::create().value());
            QD_ASSERT(logs.back()->restoreAt(id, 1, membership, *empty, 0, id).ok());
        }
    }

    // The host's handling of node i's last step; self messages are stepped
    // at once, the others queued.
    void handle(std::size_t i) {
        std::deque<Envelope> inbox;
        for (;;) {
            Effects& fx = *fxs[i];
            fx.confirmWritesDurable();
            if (i == 0) leader_commits += fx.committedSlice().size();
            for (const auto& e : fx.messagesSlice())
                (e.to == ids[i] ? inbox : net).push_back(e);
            QD_ASSERT(logs[i]->advanceMemoryFloor(logs[i]->decidedThrough()).ok());
            if (inbox.empty()) return;
            Envelope e = inbox.front();
            inbox.pop_front();
            QD_ASSERT(logs[i]->step(fx, e).ok());
            steps++;
        }
    }

    void drain() {
        while (!net.empty()) {
            Envelope e = net.front();
            net.pop_front();
            std::size_t to = e.to - 1;
            QD_ASSERT(logs[to]->step(*fxs[to], e).ok());
            steps++;
            handle(to);
        }
    }

    void elect() {
        QD_ASSERT(logs[0]->campaign(*fxs[0]).ok());
        handle(0);
        drain();
        QD_ASSERT(logs[0]->core.isLeader());
    }

    // Fills the leader's window, then lets the group answer; repeats until
    // `commits` slots are delivered on the leader.
    void run(std::uint64_t commits) {
        std::uint64_t n = 0;
        while (leader_commits < commits) {
            while (leader_commits < commits) {
                auto slot = logs[0]->append(*fxs[0], command::Command::ofLeaseComplete({++n}));
                steps++;
                if (!slot.ok()) {
                    QD_ASSERT(slot.error() == Error::WindowFull);
                    break;
                }
                handle(0);
            }
            drain();
        }
    }
};

struct Figure {
    double commits_per_second;
    double steps_per_commit;
};

Figure measure(std::uint32_t voters, std::uint64_t commits) {
    Group g(voters);
    g.elect();
    g.run(commits / 10); // warm up
    const std::uint64_t commits0 = g.leader_commits, steps0 = g.steps;
    auto start = std::chrono::steady_clock::now();
    g.run(commits0 + commits);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double done = static_cast<double>(g.leader_commits - commits0);
    return {done / seconds, static_cast<double>(g.steps - steps0) / done};
}

} // namespace

int main() {
    const std::uint64_t commits = 1'000'000;
    Figure one = measure(1, commits);
    Figure three = measure(3, commits);
    std::printf("paxos commit, 1 voter (baseline): %.0f commits/s, %.2f steps per commit\n",
                one.commits_per_second, one.steps_per_commit);
    std::printf("paxos commit, 3 voters, window full: %.0f commits/s, %.2f steps per commit\n",
                three.commits_per_second, three.steps_per_commit);
    std::printf("ratio 3 voters / 1 voter: %.3f\n", three.commits_per_second / one.commits_per_second);
    return 0;
}
