// The read fence and the read levels on a three-member leader in one
// process whose peers answer only what the test feeds in: the fence's
// acknowledgement rule, its time-out, the settled proposal frontier that
// keeps unchosen writes out of "leader" and "linearizable" reads, and the
// refusals of a retired or sealed leader. After every case the fence and
// waiter lists are empty.
#include <gtest/gtest.h>

#include <string>

#include "support/in_process_server.h"

namespace quend::server {
namespace {

using support::InProcessServer;
using support::PendingCall;

// 10 s of server time and one tick more, at 25 ms a tick.
constexpr std::uint64_t past_limit = 401;

// What a leader read held up by the leader's own unchosen write answers.
const std::string retry_own_writes =
    R"({"ok":false,"error":"retry",)"
    R"("message":"leader is still waiting for its own proposed writes to be )"
    R"(chosen and applied"})";
const std::string not_leader = R"({"ok":false,"error":"not_leader","leader":null})";

class FenceTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(s.server);
        ASSERT_TRUE(s.leader().log->core.isLeader());
        s.locked([&] { ASSERT_TRUE(s.leader().bootstrapSchemaIfMissing().ok()); });
        s.deliver();
        s.locked([&] { ASSERT_TRUE(s.leader().exec("create table t(x)").ok()); });
        s.deliver();
        ASSERT_TRUE(s.locked([&] { return s.leader().proposalFrontierSettled(); }));
    }
    void TearDown() override {
        s.locked([&] {
            EXPECT_TRUE(s.server->fences.empty());
            EXPECT_TRUE(s.server->waiters.empty());
            EXPECT_EQ(s.server->read_frontier_waiters, 0u);
        });
    }

    protocol::Ballot ballot() {
        return s.locked([&] { return s.leader().log->core.ballot; });
    }
    bool fenceOpen() {
        return s.waitFor([&] { return !s.server->fences.empty(); });
    }
    // Feeds one acknowledgement of the open fence, as the peer loop does,
    // then resolves the fences as the pump does.
    void ack(std::uint32_t from, bool ok, protocol::Ballot promised) {
        s.locked([&] {
            ASSERT_FALSE(s.server->fences.empty());
            wire::FenceAck a{s.server->fences[0]->id, ok, promised};
            ASSERT_TRUE(s.server->noteFenceAck(from, a).ok());
            s.server->resolveFencesLocked();
        });
    }
    // The reply to a read that may open a fence no peer answers: such a
    // fence is left to time out, so a read that should not have opened one
    // fails the test instead of hanging it.
    std::string settled(std::string json) {
        PendingCall read(s, std::move(json));
        return finish(read);
    }
    std::string finish(PendingCall& read) {
        for (int i = 0; i < 1000 && !read.finished.load(); i++) {
            if (i > 0 && s.locked([&] { return !s.server->fences.empty(); })) s.advance(past_limit);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return read.join();
    }
    // A committed insert on the leader's live connection whose batch the
    // peers never see.
    void unchosenInsert() {
        s.locked([&] { ASSERT_TRUE(s.leader().exec("insert into t values (1)").ok()); });
    }

    InProcessServer s{3};
};

protocol::Ballot lower(protocol::Ballot b) { return {b.round - 1, b.priority, b.node}; }
protocol::Ballot higher(protocol::Ballot b) { return {b.round + 1, b.priority, b.node}; }

// The acknowledgement rule, on a fence that needs three of five answers so
// that a double count would show.
TEST_F(FenceTest, AcknowledgementTable) {
    struct Ack {
        std::uint32_t from;
        bool ok;
        int relation; // -1 lower, 0 equal, 1 higher than the fence's ballot
    };
    struct Case {
        const char* name;
        std::vector<Ack> acks;
        std::size_t ack_count;
        bool failed;
    };
    const std::vector<Case> cases = {
        {"a voter's equal ballot counts", {{2, true, 0}}, 2, false},
        {"a voter counts once", {{2, true, 0}, {2, true, 0}}, 2, false},
        {"the leader's own answer adds nothing", {{1, true, 0}}, 1, false},
        {"two voters", {{2, true, 0}, {3, true, 0}}, 3, false},
        {"a lower promise is ignored", {{2, false, -1}}, 1, false},
        {"a lower promise then an equal one", {{2, false, -1}, {2, true, 0}}, 2, false},
        {"a higher promise fails", {{2, false, 1}}, 1, true},
        {"a non-voter's answer is ignored", {{4, true, 0}, {4, false, 1}}, 1, false},
        {"an equal ballot without ok proves nothing", {{3, false, 0}}, 1, false},
    };
    const protocol::Ballot b = ballot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_waiters::FenceWaiter fence;
        s.locked([&] {
            fence.id = 77;
            fence.ballot = b;
            fence.needed = 3;
            fence.acked[0] = 1;
            fence.ack_count = 1;
            s.server->fences.push_back(&fence);
            for (const Ack& a : c.acks) {
                protocol::Ballot promised = a.relation < 0 ? lower(b) : a.relation > 0 ? higher(b) : b;
                ASSERT_TRUE(s.server->noteFenceAck(a.from, wire::FenceAck{77, a.ok, promised}).ok());
            }
            // An answer for another fence touches nothing.
            ASSERT_TRUE(s.server->noteFenceAck(2, wire::FenceAck{78, false, higher(b)}).ok());
            EXPECT_EQ(fence.ack_count, c.ack_count);
            EXPECT_EQ(fence.failed, c.failed);
            s.server->resolveFencesLocked();
            const bool quorum = c.ack_count >= 3;
            EXPECT_EQ(fence.done, c.failed || quorum);
            EXPECT_EQ(s.server->fences.empty(), fence.done);
            s.server->removeFence(&fence);
        });
    }
}

TEST_F(FenceTest, LinearizableReadAnswersByItsFence) {
    const protocol::Ballot b = ballot();
    {
        // A lagging voter and a learner answer first; the read still passes
        // on the first matching voter.
        PendingCall read(s, R"j({"op":"query","sql":"select count(*) from t"})j");
        ASSERT_TRUE(fenceOpen());
        ack(2, false, lower(b));
        ack(4, true, b);
        s.locked([&] { EXPECT_FALSE(s.server->fences.empty()); });
        ack(3, true, b);
        EXPECT_EQ(read.join(),
                  R"j({"ok":true,"columns":["count(*)"],"rows":[["0"]],"level":"linearizable"})j");
    }
    {
        PendingCall read(s, R"j({"op":"query","sql":"select count(*) from t"})j");
        ASSERT_TRUE(fenceOpen());
        ack(3, false, higher(b));
        EXPECT_EQ(read.join(), R"({"ok":false,"error":"retry","message":"leadership changed during fence"})");
    }
    {
        PendingCall read(s, R"j({"op":"query","sql":"select count(*) from t"})j");
        ASSERT_TRUE(fenceOpen());
        s.advance(past_limit - 1);
        s.locked([&] { EXPECT_FALSE(s.server->fences.empty()); });
        s.advance(1);
        EXPECT_EQ(read.join(), R"({"ok":false,"error":"timeout","message":"fence timed out"})");
    }
    s.locked([&] { EXPECT_EQ(s.server->next_fence_id, 4u); });
}

// A write committed on the live connection but not chosen stays out of
// "leader" reads: they wait for the settled frontier, and see the row once
// it is chosen and applied.
TEST_F(FenceTest, LeaderReadNeverShowsAnUnchosenWrite) {
    unchosenInsert();
    {
        PendingCall read(s, R"({"op":"query","sql":"select x from t","level":"leader"})");
        ASSERT_TRUE(s.waitFor([&] { return s.server->read_frontier_waiters == 1; }));
        s.advance(past_limit);
        EXPECT_EQ(read.join(), retry_own_writes);
    }
    {
        PendingCall read(s, R"({"op":"query","sql":"select x from t","level":"leader"})");
        ASSERT_TRUE(s.waitFor([&] { return s.server->read_frontier_waiters == 1; }));
        s.deliver();
        EXPECT_EQ(read.join(), R"({"ok":true,"columns":["x"],"rows":[["1"]],"level":"leader"})");
    }
}

// A write that lands while the fence waits is not seen either: the frontier
// is checked again after the fence.
TEST_F(FenceTest, LinearizableReadChecksTheFrontierAgainAfterItsFence) {
    PendingCall read(s, R"({"op":"query","sql":"select x from t"})");
    ASSERT_TRUE(fenceOpen());
    unchosenInsert();
    ack(2, true, ballot());
    ASSERT_TRUE(s.waitFor([&] { return s.server->read_frontier_waiters == 1; }));
    s.advance(past_limit);
    EXPECT_EQ(read.join(), retry_own_writes);
}

TEST_F(FenceTest, RetiredOrSealedLeaderRefusesLeaderReads) {
    struct Case {
        const char* name;
        bool retired;
        bool sealed;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"retired", true, false, not_leader},
        {"chosen stop sign", false, true,
         R"({"ok":false,"error":"retry","message":"membership change in progress"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s.locked([&] {
            s.server->retired = c.retired;
            s.leader().membership_change_pending = c.sealed;
        });
        for (const char* level : {"leader", "linearizable"})
            EXPECT_EQ(settled(std::string(R"({"op":"query","sql":"select 1","level":")") + level + "\"}"),
                      c.reply);
        EXPECT_EQ(s.call(R"({"op":"query","sql":"select 1","level":"any"})"),
                  R"({"ok":true,"columns":["1"],"rows":[["1"]],"level":"any"})");
        s.locked([&] {
            s.server->retired = false;
            s.leader().membership_change_pending = false;
        });
    }

    // Retiring while the fence waits fails the fence; the read answers as
    // a retired member.
    PendingCall read(s, R"({"op":"query","sql":"select 1"})");
    ASSERT_TRUE(fenceOpen());
    s.locked([&] {
        s.server->retired = true;
        s.server->resolveFencesLocked();
    });
    EXPECT_EQ(finish(read), not_leader);
    s.locked([&] { s.server->retired = false; });
}

// A stop sign the voters chose, as a voter replacement leaves it until the
// pump finishes the change: the core still leads the configuration that is
// over, and neither level reads through it.
TEST_F(FenceTest, ChosenStopSignRefusesLeaderReads) {
    s.locked([&] {
        node::Node& n = s.leader();
        const std::uint32_t voters[] = {1, 2, 3};
        const std::uint8_t metadata[] = {'s'};
        ASSERT_TRUE(n.log->reconfigure(*n.effects, n.identity.configuration_id + 1, voters, metadata).ok());
        ASSERT_TRUE(n.consumeEffects().ok());
    });
    s.deliver();
    ASSERT_TRUE(
        s.locked([&] { return s.leader().log->isReconfigured() && s.leader().log->core.isLeader(); }));
    for (const char* level : {"leader", "linearizable"})
        EXPECT_EQ(settled(std::string(R"({"op":"query","sql":"select 1","level":")") + level + "\"}"),
                  R"({"ok":false,"error":"retry","message":"membership change in progress"})")
            << level;
    EXPECT_EQ(s.call(R"({"op":"query","sql":"select 1","level":"any"})"),
              R"({"ok":true,"columns":["1"],"rows":[["1"]],"level":"any"})");
}

TEST_F(FenceTest, WaitAnswersWhenThePumpResolvesIt) {
    const std::uint64_t applied = s.locked([&] { return s.leader().applied_slot; });
    PendingCall wait(s, R"({"op":"wait","applied":)" + std::to_string(applied + 1) + "}");
    ASSERT_TRUE(s.waitFor([&] { return !s.server->waiters.empty(); }));
    unchosenInsert();
    s.locked([&] { node::testing::deliver(s.nodes); });
    s.locked([&] { s.server->resolveWaitWaitersLocked(); });
    const std::uint64_t configuration = s.locked([&] { return s.leader().identity.configuration_id; });
    EXPECT_EQ(wait.join(), R"({"ok":true,"applied_slot":)" + std::to_string(applied + 1) +
                               R"(,"decided_slot":)" + std::to_string(applied + 1) +
                               R"(,"leader":1,"configuration_id":)" + std::to_string(configuration) + "}");

    // The limit is reached when the elapsed time equals it.
    PendingCall late(s, R"({"op":"wait","applied":1000000,"timeout_ms":100})");
    ASSERT_TRUE(s.waitFor([&] { return !s.server->waiters.empty(); }));
    s.advance(3);
    s.locked([&] { EXPECT_FALSE(s.server->waiters.empty()); });
    s.advance(1);
    EXPECT_EQ(late.join(), R"({"ok":false,"error":"timeout","message":"condition not reached"})");
}

// A single voter fences nothing: its reads open no fence.
TEST(SingleVoterRead, OpensNoFence) {
    InProcessServer s(1);
    ASSERT_TRUE(s.server);
    EXPECT_EQ(s.call(R"({"op":"query","sql":"select 1"})"),
              R"({"ok":true,"columns":["1"],"rows":[["1"]],"level":"linearizable"})");
    s.locked([&] { EXPECT_EQ(s.server->next_fence_id, 1u); });
}

} // namespace
} // namespace quend::server
