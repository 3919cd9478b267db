// A refusal of a write with a session tells the client that the sequence
// never ran, and the client gives it to its next write. Here member 1 of
// three leads, is cut off while members 2 and 3 elect a newer leader that
// takes the session further, and then hears nothing of it: it still takes
// itself for the leader, with an image behind the chosen log. Its session
// and SQL refusals must wait for a read fence, which the newer promise
// fails; a leader whose fence holds refuses as before.
#include <gtest/gtest.h>

#include <string>

#include "support/in_process_server.h"

namespace quend::server {
namespace session_refusal_fence {

using support::InProcessServer;
using support::PendingCall;

// 10 s of server time and one tick more, at 25 ms a tick.
constexpr std::uint64_t beyond_fence_limit = 401;

const std::string not_leader_reply = R"({"ok":false,"error":"not_leader","leader":null})";

std::string execIn(std::uint64_t session, std::uint64_t sequence, const char* sql) {
    return std::string(R"({"op":"exec","sql":")") + sql + R"(","session":)" + std::to_string(session) +
           R"(,"sequence":)" + std::to_string(sequence) + "}";
}

// True once the request opened a fence; false when it answered without one.
bool fenceOpened(InProcessServer& s, PendingCall& call) {
    for (int i = 0; i < 1000 && !call.finished.load(); i++) {
        if (s.locked([&] { return !s.server->fences.empty(); })) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// One acknowledgement of the open fence, as the peer loop feeds it and the
// pump resolves it.
void acknowledge(InProcessServer& s, std::uint32_t from, protocol::Ballot promised) {
    s.locked([&] {
        ASSERT_FALSE(s.server->fences.empty());
        const server_waiters::FenceWaiter& fence = *s.server->fences[0];
        ASSERT_TRUE(
            s.server->noteFenceAck(from, wire::FenceAck{fence.id, promised == fence.ballot, promised}).ok());
        s.server->resolveFencesLocked();
    });
}

class SessionRefusalFence : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(s.server);
        s.locked([&] {
            ASSERT_TRUE(s.leader().bootstrapSchemaIfMissing().ok());
            node::testing::deliver(s.nodes);
            ASSERT_TRUE(s.leader().exec("create table t(a)").ok());
            node::testing::deliver(s.nodes);
            auto opened = s.leader().openSession();
            ASSERT_TRUE(opened.ok()) << errorName(opened.error());
            session = opened.value();
            node::testing::deliver(s.nodes);
            ASSERT_TRUE(s.leader().execIdempotent("insert into t values (1)", session, 1).ok());
            node::testing::deliver(s.nodes);
            ASSERT_TRUE(s.leader().proposalFrontierSettled());
        });
    }
    void TearDown() override {
        s.locked([&] { EXPECT_TRUE(s.server->fences.empty()); });
    }

    InProcessServer s{3};
    std::uint64_t session = 0;
};

TEST_F(SessionRefusalFence, DeposedLeaderSendsTheClientOnInsteadOfRefusing) {
    node::Node& next = *s.nodes[1];
    std::uint64_t other_session = 0;
    protocol::Ballot newer{};
    s.locked([&] {
        // Nothing reaches member 1 or leaves it.
        const auto cut = [](const node::Envelope& e) { return e.from != 1 && e.to != 1; };
        for (int i = 0; i < 200 && !(next.log->core.isLeader() && next.proposalFrontierSettled()); i++) {
            ASSERT_TRUE(next.tickProtocol().ok());
            node::testing::deliverWhere(s.nodes, cut);
        }
        ASSERT_TRUE(next.log->core.isLeader());
        ASSERT_TRUE(next.ensureWriter().ok());
        ASSERT_TRUE(next.execIdempotent("insert into t values (2)", session, 2).ok());
        node::testing::deliverWhere(s.nodes, cut);
        ASSERT_TRUE(next.exec("create table u(a)").ok());
        node::testing::deliverWhere(s.nodes, cut);
        auto opened = next.openSession();
        ASSERT_TRUE(opened.ok()) << errorName(opened.error());
        other_session = opened.value();
        node::testing::deliverWhere(s.nodes, cut);
        ASSERT_TRUE(next.proposalFrontierSettled());
        newer = next.log->core.durable.promised;
        ASSERT_TRUE(s.leader().log->core.isLeader()) << "member 1 heard of no newer ballot";
    });

    struct Case {
        const char* name;
        std::string request;
        const char* refusal; // what member 1's image alone would answer
    };
    const std::vector<Case> cases = {
        {"the next sequence looks like a gap", execIn(session, 3, "insert into t values (3)"),
         R"({"ok":false,"error":"session","message":"SequenceGap"})"},
        {"a newer session looks unknown", execIn(other_session, 1, "insert into t values (4)"),
         R"({"ok":false,"error":"session","message":"UnknownSession"})"},
        {"a statement fails on rows long changed", execIn(session, 2, "insert into u values (5)"),
         R"({"ok":false,"error":"sql","message":"no such table: u"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PendingCall call(s, c.request);
        if (!fenceOpened(s, call)) {
            ADD_FAILURE() << "answered without a fence: " << call.join();
            continue;
        }
        acknowledge(s, 2, newer);
        const std::string reply = call.join();
        EXPECT_EQ(reply, not_leader_reply);
        EXPECT_NE(reply, c.refusal);
    }
}

TEST_F(SessionRefusalFence, LeaderWhoseFenceHoldsRefuses) {
    const protocol::Ballot ballot = s.locked([&] { return s.leader().log->core.ballot; });
    const std::string gap = execIn(session, 3, "insert into t values (3)");
    {
        PendingCall call(s, gap);
        ASSERT_TRUE(fenceOpened(s, call));
        acknowledge(s, 3, ballot);
        EXPECT_EQ(call.join(), R"({"ok":false,"error":"session","message":"SequenceGap"})");
    }
    {
        PendingCall call(s, gap);
        ASSERT_TRUE(fenceOpened(s, call));
        s.advance(beyond_fence_limit);
        EXPECT_EQ(call.join(), R"({"ok":false,"error":"timeout","message":"operation timed out"})");
    }
    // A replay reads what the image holds: chosen, so no fence is needed.
    EXPECT_EQ(s.call(execIn(session, 1, "insert into t values (1)")),
              R"({"ok":true,"changes":1,"slot":0,"replayed":true})");
    s.locked([&] { EXPECT_EQ(s.server->next_fence_id, 3u); });
}

} // namespace session_refusal_fence
} // namespace quend::server
