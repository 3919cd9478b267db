// A leader cut off from the others while they elect a newer one, which
// still learns the slots the newer leader chose: it must not write on as a
// leader once a chosen slot reached its own proposal frontier. A batch
// proposed at an applied slot is never chosen, yet no apply would ever
// take it out of the image again.
//
// A leader deposed while its own write awaits its slot: from then on
// nothing tells it whether the batch will be chosen, so its image must show
// only what was chosen, and the batch, if a newer leader chooses it after
// all, still arrives like any other.
#include "cluster_fixture.h"
#include "node_fixture.h"

namespace quend::node::testing {
namespace {

constexpr U128 overtaken_db = 0x0e27a4;

// Three members of one database under `base`, node 1 elected, with the
// internal tables and "create table t(a)" applied on all three.
void openElectedWithTable(support::ScratchDir& scratch, const std::string& base,
                          std::vector<std::unique_ptr<Node>>& owned) {
    for (std::uint32_t id = 1; id <= 3; id++) {
        auto n = Node::open(scratch.rt,
                            memberOptions(base + "/n" + std::to_string(id), id, {1, 2, 3}, overtaken_db));
        ASSERT_TRUE(n.ok()) << errorName(n.error());
        owned.push_back(std::move(n).value());
    }
    const std::vector<Node*> nodes = {owned[0].get(), owned[1].get(), owned[2].get()};
    elect(nodes);
    ASSERT_TRUE(owned[0]->bootstrapSchemaIfMissing().ok());
    deliver(nodes);
    auto created = owned[0]->exec("create table t(a)");
    ASSERT_TRUE(created.ok()) << errorName(created.error());
    deliver(nodes);
}

TEST_F(NodeTest, OvertakenLeaderNeitherWritesNorReplaysWhatWasNeverChosen) {
    std::vector<std::unique_ptr<Node>> owned;
    ASSERT_NO_FATAL_FAILURE(openElectedWithTable(scratch, scratch.pathOf("overtaken"), owned));
    Node& old_leader = *owned[0];
    Node& next_leader = *owned[1];
    const std::vector<Node*> nodes = {owned[0].get(), owned[1].get(), owned[2].get()};
    auto session = old_leader.openSession();
    ASSERT_TRUE(session.ok()) << errorName(session.error());
    deliver(nodes);
    ASSERT_TRUE(old_leader.proposalFrontierSettled());

    // The cut: nothing reaches the old leader or leaves it, except the
    // newer leader's announcements of chosen slots.
    const auto cut = [](const Envelope& e) {
        return e.from != 1 && (e.to != 1 || e.message.kind == protocol::MessageKind::commit);
    };
    for (int i = 0; i < 200 && !(next_leader.log->core.isLeader() && next_leader.proposalFrontierSettled());
         i++) {
        ASSERT_TRUE(next_leader.tickProtocol().ok());
        deliverWhere(nodes, cut);
    }
    ASSERT_TRUE(next_leader.log->core.isLeader());
    write(next_leader, "insert into t values (2)");
    deliverWhere(nodes, cut);
    ASSERT_TRUE(old_leader.log->core.isLeader()) << "the old leader heard of no newer ballot";
    ASSERT_TRUE(old_leader.leaderOvertaken()) << "it applied the slot at its frontier";

    // The write and its identical resend: neither may be taken as done.
    for (int attempt = 0; attempt < 2; attempt++) {
        auto r = old_leader.execIdempotent("insert into t values (99)", *session, 1);
        if (r.ok()) {
            ADD_FAILURE() << "attempt " << attempt << " answered ok at slot " << r.value().slot
                          << (r.value().replayed ? ", replayed" : "");
            continue;
        }
        EXPECT_EQ(r.error(), Error::NotLeader) << errorName(r.error());
        EXPECT_FALSE(old_leader.pendingBatchId());
    }
    EXPECT_EQ(scalar(old_leader.db_path, "select count(*) from t where a = 99"), 0);
    EXPECT_EQ(scalar(old_leader.db_path, "select count(*) from t where a = 2"), 1);

    // The newer leader runs the resend, once.
    auto ran = next_leader.execIdempotent("insert into t values (99)", *session, 1);
    ASSERT_TRUE(ran.ok()) << errorName(ran.error());
    EXPECT_FALSE(ran.value().replayed);
}

// The rows of `sql` read through the node, as any client read is.
std::int64_t deposedReadCount(Node& n, const char* sql) {
    auto result = n.queryPreparedWithLimits(sql, {}, QueryLimits{});
    EXPECT_TRUE(result.ok()) << errorName(result.error());
    if (!result.ok() || result->rows.size() != 1 || !result->rows[0][0]) return -1;
    const std::int64_t count = std::stoll(std::string(*result->rows[0][0]));
    result->deinit();
    return count;
}

TEST_F(NodeTest, DeposedLeaderShowsOnlyWhatWasChosen) {
    struct Case {
        const char* name;
        // Whether the followers took the old leader's accept (their answers
        // lost), so that the next leader finds the batch and chooses it after
        // all.
        bool follower_accepted;
        std::int64_t rows_at_end;
    };
    const Case cases[] = {{"never chosen", false, 0}, {"chosen by the next leader", true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = scratch.pathOf(std::string(c.follower_accepted ? "chosen" : "lost"));
        std::vector<std::unique_ptr<Node>> owned;
        ASSERT_NO_FATAL_FAILURE(openElectedWithTable(scratch, base, owned));
        Node& old_leader = *owned[0];
        Node& next_leader = *owned[1];
        Node& follower = *owned[2];
        const std::vector<Node*> nodes = {owned[0].get(), owned[1].get(), owned[2].get()};

        // The write commits on the old leader's connection; no follower's
        // answer reaches it.
        write(old_leader, "insert into t values (7)");
        deliverWhere(nodes, [&](const Envelope& e) {
            if (e.message.kind == protocol::MessageKind::accepted) return false;
            return e.from != 1 || c.follower_accepted;
        });
        ASSERT_TRUE(old_leader.pendingBatchId());
        ASSERT_EQ(deposedReadCount(old_leader, "select count(*) from t where a = 7"), 1);

        // The next leader's prepare deposes it; nothing else reaches it, so
        // it cannot know what the slot of its write becomes.
        const auto prepare_only = [](const Envelope& e) {
            return e.from != 1 && (e.to != 1 || e.message.kind == protocol::MessageKind::prepare);
        };
        for (int i = 0;
             i < 200 && !(next_leader.log->core.isLeader() && next_leader.proposalFrontierSettled()); i++) {
            ASSERT_TRUE(next_leader.tickProtocol().ok());
            deliverWhere(nodes, prepare_only);
        }
        ASSERT_TRUE(next_leader.log->core.isLeader());
        ASSERT_FALSE(old_leader.log->core.isLeader());
        EXPECT_FALSE(old_leader.pendingBatchId());
        EXPECT_EQ(deposedReadCount(old_leader, "select count(*) from t where a = 7"), 0);
        if (follower.applied_slot == old_leader.applied_slot) {
            auto own = old_leader.contentHash();
            auto chosen = follower.contentHash();
            ASSERT_TRUE(own.ok() && chosen.ok());
            EXPECT_EQ(own.value(), chosen.value());
        }

        // Links heal; the next leader writes on, and the old one catches up.
        auto next = next_leader.exec("insert into t values (8)");
        ASSERT_TRUE(next.ok()) << errorName(next.error());
        for (int i = 0;
             i < 200 && (old_leader.applied_slot < next->slot || follower.applied_slot < next->slot); i++) {
            ASSERT_TRUE(next_leader.tickProtocol().ok());
            deliver(nodes);
        }
        ASSERT_EQ(old_leader.applied_slot, next->slot);
        ASSERT_EQ(follower.applied_slot, next->slot);
        EXPECT_EQ(deposedReadCount(old_leader, "select count(*) from t where a = 7"), c.rows_at_end);
        EXPECT_EQ(deposedReadCount(old_leader, "select count(*) from t where a = 8"), 1);
        auto own = old_leader.contentHash();
        auto chosen = follower.contentHash();
        ASSERT_TRUE(own.ok() && chosen.ok());
        EXPECT_EQ(own.value(), chosen.value());
    }
}

} // namespace
} // namespace quend::node::testing
