// The campaign hold of a joining data voter (also a fresh one, whose
// identity reads configuration 1 until its registry arrives): "JOIN" goes
// only once a state is durable, a failed delete keeps the hold, and
// campaigning comes back only once a slot is applied.
#include <cerrno>
#include <cstring>

#include "node_fixture.h"
#include "support/files.h"

namespace quend::node::testing {
namespace {

constexpr U128 campaign_database_id = 0x70;

// Fails the first rename away from "JOIN" (the durable delete's first step).
struct FailJoinRename {
    bool fired = false;
    static io::FaultDecision hook(void* ctx, const io::FileOpCall& call) {
        auto* self = static_cast<FailJoinRename*>(ctx);
        if (call.done || self->fired || call.op != io::FileOp::rename || !call.name ||
            std::strcmp(call.name, join_name) != 0)
            return {};
        self->fired = true;
        return {EIO, SIZE_MAX};
    }
};

class CampaignHoldTest : public NodeTest {
  protected:
    // Member 1 of {1, 2} entering configuration 2 through a "JOIN", with
    // nothing applied yet.
    std::unique_ptr<Node> openJoiner() {
        std::filesystem::create_directories(path);
        support::writeFile(path + "/identity",
                           identityText(Identity{campaign_database_id, 2, 1, roles::Role::data_voter}));
        const auto hex = idHex(campaign_database_id);
        support::writeFile(path + "/JOIN",
                           "format=1\ndatabase_id=" + std::string(hex.data(), hex.size()) +
                               "\nconfiguration_id=2\nregistry_digest=" + std::string(64, 'a') + "\n");
        OpenOptions o = localOptions();
        o.members = {1, 2};
        auto n = Node::open(scratch.rt, o);
        EXPECT_TRUE(n.ok()) << errorName(n.error());
        return n.ok() ? std::move(n).value() : nullptr;
    }

    bool joinOnDisk() const { return support::fileExists(path + "/JOIN"); }
};

// Started from its "JOIN" alone, before its registry came: it must not
// campaign among the members it was started with.
TEST_F(CampaignHoldTest, AFreshJoinerHoldsItsCampaignBeforeItsRegistryArrives) {
    std::filesystem::create_directories(path);
    const auto hex = idHex(campaign_database_id);
    support::writeFile(path + "/JOIN", "format=1\ndatabase_id=" + std::string(hex.data(), hex.size()) +
                                           "\nconfiguration_id=2\nregistry_digest=" + std::string(64, 'a') +
                                           "\n");
    OpenOptions o = localOptions();
    o.database_id = std::nullopt;
    o.members = {1, 2, 3};
    auto opened = Node::open(scratch.rt, o);
    ASSERT_TRUE(opened.ok()) << errorName(opened.error());
    auto n = std::move(opened).value();
    ASSERT_EQ(n->identity.configuration_id, 1u);
    EXPECT_TRUE(n->join_campaign_hold);
    EXPECT_FALSE(n->log->core.campaign_enabled);
    for (int i = 0; i < 50; i++)
        ASSERT_TRUE(n->tickProtocol().ok());
    EXPECT_FALSE(n->log->currentLeader());
    EXPECT_TRUE(n->outbox.empty());
}

TEST_F(CampaignHoldTest, JoinGoesOnlyOnceAStateIsDurableAndTheHoldOnceASlotIsApplied) {
    auto n = openJoiner();
    ASSERT_TRUE(n);
    ASSERT_TRUE(n->join_campaign_hold);
    ASSERT_TRUE(n->join_descriptor);
    EXPECT_FALSE(n->log->core.campaign_enabled);

    // No durable state yet: a crash now must reopen as a joiner.
    ASSERT_TRUE(n->releaseCampaignHold().ok());
    EXPECT_TRUE(joinOnDisk());
    EXPECT_TRUE(n->join_descriptor);
    EXPECT_TRUE(n->join_campaign_hold);

    // A state installed (what a transfer leaves) but nothing applied since:
    // "JOIN" goes, the hold stays.
    n->durable_state_slot = 40;
    FailJoinRename fault;
    scratch.rt.setFaultHook({&fault, &FailJoinRename::hook});
    auto failed = n->releaseCampaignHold();
    scratch.rt.setFaultHook({});
    ASSERT_TRUE(fault.fired);
    EXPECT_FALSE(failed.ok());
    EXPECT_TRUE(joinOnDisk());
    EXPECT_TRUE(n->join_descriptor);
    EXPECT_TRUE(n->join_campaign_hold);
    EXPECT_FALSE(n->log->core.campaign_enabled);

    ASSERT_TRUE(n->releaseCampaignHold().ok());
    EXPECT_FALSE(joinOnDisk());
    EXPECT_FALSE(support::fileExists(path + "/.QD-DELETED"));
    EXPECT_FALSE(n->join_descriptor);
    EXPECT_TRUE(n->join_campaign_hold);
    EXPECT_FALSE(n->log->core.campaign_enabled);

    n->applied_slot = 40;
    ASSERT_TRUE(n->releaseCampaignHold().ok());
    EXPECT_FALSE(n->join_campaign_hold);
    EXPECT_TRUE(n->log->core.campaign_enabled);
}

// A member that joined with a state already applied (it holds the hold
// without a descriptor, as a restart on the new configuration leaves it)
// drops it at once; without a hold nothing is touched.
TEST_F(CampaignHoldTest, WithoutADescriptorOnlyTheAppliedSlotCounts) {
    auto n = openJoiner();
    ASSERT_TRUE(n);
    n->join_descriptor.reset();
    ASSERT_TRUE(n->releaseCampaignHold().ok());
    EXPECT_TRUE(n->join_campaign_hold);
    n->applied_slot = 1;
    ASSERT_TRUE(n->releaseCampaignHold().ok());
    EXPECT_FALSE(n->join_campaign_hold);
    EXPECT_TRUE(n->log->core.campaign_enabled);

    n->log->setCampaignEnabled(false);
    ASSERT_TRUE(n->releaseCampaignHold().ok());
    EXPECT_FALSE(n->log->core.campaign_enabled);
}

} // namespace
} // namespace quend::node::testing
