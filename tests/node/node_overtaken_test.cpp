// A leader cut off from the others while they elect a newer one, which
// still learns the slots the newer leader chose: it must not write on as a
// leader once a chosen slot reached its own proposal frontier. A batch
// proposed at an applied slot is never chosen, yet no apply would ever
// take it out of the image again.
#include "cluster_fixture.h"
#include "node_fixture.h"

namespace quend::node::testing {
namespace {

constexpr U128 overtaken_db = 0x0e27a4;

TEST_F(NodeTest, OvertakenLeaderNeitherWritesNorReplaysWhatWasNeverChosen) {
    std::vector<std::unique_ptr<Node>> owned;
    for (std::uint32_t id = 1; id <= 3; id++) {
        auto n = Node::open(
            scratch.rt, memberOptions(scratch.pathOf("n" + std::to_string(id)), id, {1, 2, 3}, overtaken_db));
        ASSERT_TRUE(n.ok()) << errorName(n.error());
        owned.push_back(std::move(n).value());
    }
    Node& old_leader = *owned[0];
    Node& next_leader = *owned[1];
    const std::vector<Node*> nodes = {owned[0].get(), owned[1].get(), owned[2].get()};
    elect(nodes);
    ASSERT_TRUE(old_leader.bootstrapSchemaIfMissing().ok());
    deliver(nodes);
    write(old_leader, "create table t(a)");
    deliver(nodes);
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

} // namespace
} // namespace quend::node::testing
